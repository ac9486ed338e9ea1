// Bit packer and bit reader.
#include "bits.h"

#include <bit>
#include <cstring>

#include "encode.h"
#include "tolvo.h"

// write_tolvoblock leaves word_count as it was, so it is cleared here; otherwise the next
// hand-over would write the same words again.
void hand_over_words(CodecState* cs, RunContext* ctx, PcmBlock* block) {
    write_tolvoblock(ctx, cs, block);
    cs->word_count = 0;
}

// Accepts 1 to 32 bits per call; a length of 0 is reported as an error too, not taken as an empty
// push.
void push_bits(CodecState* cs, uint32_t value, int length, RunContext* ctx, PcmBlock* block) {
    if (length > 32 || length < 1) {
        std::fprintf(console(ctx), "\nbitCounter: %d  length: %ld\n", cs->bitCounter,
                     static_cast<long>(length));
        ctx->error_message = "Bit Overflow in push_bits!";
        handle_error(ctx);
    }
    BitSink sink(cs, ctx, block);
    sink.put(value, length);
    sink.store();
}

void cleanup_bits(CodecState* cs, RunContext* ctx, PcmBlock* block) {
    // The closing word always goes out, even when it holds no bits; a full
    // buffer was handed over the moment it filled, so there is room.
    cs->word_buffer[cs->word_count++] = cs->accumulator;
    // When no words went out earlier, as with empty PCM data, this call also creates the output
    // file and writes its header.
    write_tolvoblock(ctx, cs, block);
}

uint32_t bit_suck(CodecState* cs, int n, PcmBlock* /*block*/, RunContext* ctx) {
    BitSource source(cs, ctx);
    const uint32_t v = source.take(n);
    source.store();
    return v;
}

uint32_t load_words(CodecState* cs, RunContext* ctx) {
    uint32_t* words = cs->word_buffer.data();
    // Counts whole words: 10 bytes left in the file give 2 words, and the odd 2 bytes are dropped.
    const size_t n = std::fread(words, 4, cs->word_buffer.size(), ctx->in_file);
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < n; ++i) words[i] = __builtin_bswap32(words[i]);
    }
    // A short count alone is just the end of the file.
    if (n < cs->word_buffer.size() && std::ferror(ctx->in_file))
        fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
    cs->words_loaded = static_cast<uint32_t>(n);
    cs->read_index = 0;
    return cs->words_loaded;
}

// Here the end of the file is an error too, whereas load_words just returns 0 and leaves the
// decision to its caller.
void refill_words(CodecState* cs, RunContext* ctx) {
    if (load_words(cs, ctx) == 0) fail(ctx, "In Error reading from %s!", ctx->in_name.c_str());
}
