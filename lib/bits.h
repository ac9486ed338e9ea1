// The bit packer and the bit reader. The compressed stream is one string of
// bits cut into 32-bit words, each filled from its top bit down and stored
// least significant byte first; the string ends with a closing word that
// holds the remaining bits at its top (all zero when there are none).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// ---- packer ------------------------------------------------------------------

// Words collect at `words`: in the writer's own storage until the caller
// drains them, or straight in a caller's buffer. The storage grows when a
// run of codes fills it; a caller's buffer that fills is left with its
// `capacity` words, and the words go on in the storage.
struct BitWriter {
    std::vector<uint32_t> storage;
    uint32_t* words = nullptr;
    uint32_t capacity = 0;
    uint32_t word_count = 0;   // complete words at `words`
    uint32_t accumulator = 0;  // partial word, filled from the top
    int32_t bitCounter = 0;    // bits in the accumulator
    uint32_t filled_words = 0; // words left in a caller's buffer that filled
};

// Where the next words go: the writer's storage, or a caller's buffer of
// `capacity` words (at least one).
void use_storage(BitWriter* w);
void use_buffer(BitWriter* w, uint32_t* buffer, uint32_t capacity);
// Makes room for more words (the sink found the buffer full).
void grow_words(BitWriter* w);
// Appends the low `length` bits of value, 1..32; another length is a
// parameter error.
void push_bits(BitWriter* w, uint32_t value, int length);
// Appends the closing word: the accumulator, also when it holds no bits.
void cleanup_bits(BitWriter* w);

// The packer's state held in locals for a run of codes. Bits collect in the
// low end of a 64-bit accumulator; a word leaves as soon as 32 are there.
struct BitSink {
    BitWriter* w;
    uint32_t* buffer;
    uint32_t capacity;
    uint32_t count;
    uint64_t bits;
    int pending;  // bits in `bits` not yet in a word, 0..31

    explicit BitSink(BitWriter* writer)
        : w(writer), buffer(writer->words), capacity(writer->capacity), count(writer->word_count),
          bits(writer->bitCounter ? writer->accumulator >> (32 - writer->bitCounter) : 0),
          pending(writer->bitCounter) {}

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
            // Out of line, so that the sink itself never escapes and its
            // fields stay in registers.
            w->word_count = count;
            grow_words(w);
            buffer = w->words;
            capacity = w->capacity;
            count = w->word_count;
        }
    }

    // Writes the locals back into the packer's record.
    void store() {
        w->word_count = count;
        w->bitCounter = pending;
        w->accumulator = pending ? static_cast<uint32_t>(bits << (32 - pending)) : 0;
    }
};

// ---- reader ------------------------------------------------------------------

// The caller's input of the current call, taken a whole word at a time.
struct WordFeed {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool last = false;  // no input after this
    uint8_t partial[4] = {};
    int partial_bytes = 0;  // bytes of a word not yet complete

    bool exhausted() const { return pos == size; }
};

// The words of the stream from some point on. read_index and
// read_bit_count are the reader's position; a step of the decoder that may
// have to go back keeps the words from keep_from on (when `keep` is set).
struct BitReader;
// Where a reader whose words are not its own buffer's gets more: it makes
// more words readable at `words` or throws (NeedInput, CodecError).
struct WordSource {
    virtual void refill(BitReader* r) = 0;

  protected:
    ~WordSource() = default;
};

struct BitReader {
    std::vector<uint32_t> word_buffer;  // its size is the capacity; never reallocated
    // The words read: word_buffer's, or (with a source) another buffer's.
    const uint32_t* words = nullptr;
    WordSource* source = nullptr;
    uint32_t read_index = 0;
    int32_t read_bit_count = 0;  // bits taken from the word at read_index
    uint32_t words_loaded = 0;
    bool keep = false;
    uint32_t keep_from = 0;
    uint64_t words_taken = 0;  // words moved in from the feed, ever
    WordFeed feed;
};

// Moves whole words from the feed in behind the loaded ones, as far as
// there is room; returns how many came.
uint32_t append_words(BitReader* r);
// Moves the words from `from` on to the front of the buffer, and the
// positions with them; returns the shift.
uint32_t compact_words(BitReader* r, uint32_t from);
// The reader has used up every word loaded: take more from the feed. With
// none left, the stream is truncated when the feed is the last input, and
// otherwise the step must wait for input (NeedInput).
void refill_words(BitReader* r);
// The next n bits (1..32), first bit most significant.
uint32_t bit_suck(BitReader* r, int n);

// The reader's position held in locals. index and used mirror read_index and
// read_bit_count; as soon as the last loaded word is used up, more words are
// loaded, exactly where a reader taking one field at a time would load them.
struct BitSource {
    BitReader* r;
    const uint32_t* buffer;
    uint32_t index;
    int used;  // bits taken from buffer[index], 0..31
    uint32_t loaded;
    uint32_t refills = 0;  // loads since the source was made

    explicit BitSource(BitReader* reader)
        : r(reader), buffer(reader->words), index(reader->read_index), used(reader->read_bit_count),
          loaded(reader->words_loaded) {}

    void store() {
        r->read_index = index;
        r->read_bit_count = used;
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
        refill_words(r);
        buffer = r->words;
        index = r->read_index;
        loaded = r->words_loaded;
    }
};
