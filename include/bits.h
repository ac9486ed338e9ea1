// The bit packer and the bit reader. The compressed stream is one string of
// bits cut into 32-bit words, each filled from its top bit down and stored
// least significant byte first; the string ends with a closing word that
// holds the remaining bits at its top (all zero when there are none).
#pragma once

#include <bit>
#include <cstdint>

#include "records.h"

void push_bits(CodecState* cs, uint32_t value, int length, RunContext* ctx, PcmBlock* block);
void cleanup_bits(CodecState* cs, RunContext* ctx, PcmBlock* block);
uint32_t bit_suck(CodecState* cs, int n, PcmBlock* block, RunContext* ctx);

// Hands a full word buffer to the stream writer and empties it.
void hand_over_words(CodecState* cs, RunContext* ctx, PcmBlock* block);
// Reads up to word_buffer.size() words from ctx->in_file into the buffer;
// returns how many arrived.
uint32_t load_words(CodecState* cs, RunContext* ctx);
// The reader has used up every word loaded: load more, or end the file with
// "In Error reading from ..." when the input has none left.
void refill_words(CodecState* cs, RunContext* ctx);

// The packer's state held in locals for a run of codes. Bits collect in the
// low end of a 64-bit accumulator; a word leaves as soon as 32 are there.
struct BitSink {
    CodecState* cs;
    RunContext* ctx;
    PcmBlock* block;
    uint32_t* buffer;
    uint32_t capacity;
    uint32_t count;
    uint64_t bits;
    int pending;  // bits in `bits` not yet in a word, 0..31

    BitSink(CodecState* c, RunContext* x, PcmBlock* b)
        : cs(c), ctx(x), block(b), buffer(c->word_buffer.data()),
          capacity(static_cast<uint32_t>(c->word_buffer.size())), count(c->word_count),
          bits(c->bitCounter ? c->accumulator >> (32 - c->bitCounter) : 0),
          pending(c->bitCounter) {}

    // Appends the low `length` bits of value (1..32, value < 2^length).
    // Whether a word completes is data-dependent, so the word is stored
    // every time and the count moves on only when it is complete.
    void put(uint32_t value, int length) {
        bits = (bits << length) | value;
        pending += length;
        const int complete = pending >> 5;
        pending &= 31;
        buffer[count] = static_cast<uint32_t>(bits >> pending);
        count += static_cast<uint32_t>(complete);
        if (count == capacity) [[unlikely]] {
            // Written out in place so that the sink itself never escapes and
            // its fields stay in registers.
            cs->word_count = count;
            hand_over_words(cs, ctx, block);
            count = 0;
        }
    }

    // Writes the locals back into the packer's record.
    void store() {
        cs->word_count = count;
        cs->bitCounter = pending;
        cs->accumulator = pending ? static_cast<uint32_t>(bits << (32 - pending)) : 0;
    }
};

// The reader's position held in locals. index and used mirror read_index and
// read_bit_count; as soon as the last loaded word is used up, more words are
// loaded, exactly where a reader taking one field at a time would load them.
struct BitSource {
    CodecState* cs;
    RunContext* ctx;
    const uint32_t* buffer;
    uint32_t index;
    int used;  // bits taken from buffer[index], 0..31
    uint32_t loaded;
    uint32_t refills = 0;  // loads since the source was made

    BitSource(CodecState* c, RunContext* x)
        : cs(c), ctx(x), buffer(c->word_buffer.data()), index(c->read_index),
          used(c->read_bit_count), loaded(c->words_loaded) {}

    void store() {
        cs->read_index = index;
        cs->read_bit_count = used;
    }

    // Moves on by n bits, at most to the end of the current word.
    void advance(int n) {
        used += n;
        if (used == 32) {
            used = 0;
            if (++index == loaded) refill();
        }
    }

    // The next n bits (1..32), first bit most significant.
    uint32_t take(int n) {
        const int avail = 32 - used;
        const uint32_t word = buffer[index];
        if (n <= avail) {
            const uint32_t v = (word << used) >> (32 - n);
            advance(n);
            return v;
        }
        const uint32_t high = word & (0xFFFFFFFFu >> used);
        advance(avail);
        const int rest = n - avail;
        const uint32_t v = (high << rest) | (buffer[index] >> (32 - rest));
        advance(rest);
        return v;
    }

    // Counts zero bits up to the next one bit and takes them all, the one
    // included. Gives up once the count passes `limit` (a corrupt stream).
    uint32_t unary(uint32_t limit) {
        uint32_t q = 0;
        for (;;) {
            const int avail = 32 - used;
            const int zeros = std::countl_zero(buffer[index] << used);
            if (zeros < avail) {
                advance(zeros + 1);
                return q + static_cast<uint32_t>(zeros);
            }
            q += static_cast<uint32_t>(avail);
            advance(avail);
            if (q > limit) return q;
        }
    }

    void refill() {
        ++refills;
        store();
        refill_words(cs, ctx);
        buffer = cs->word_buffer.data();
        index = cs->read_index;
        loaded = cs->words_loaded;
    }
};
