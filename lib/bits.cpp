// Bit packer and bit reader.
#include "bits.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec_error.h"

void use_storage(BitWriter* w) {
    if (w->storage.empty()) w->storage.resize(1024);
    w->words = w->storage.data();
    w->capacity = static_cast<uint32_t>(w->storage.size());
}

void use_buffer(BitWriter* w, uint32_t* buffer, uint32_t capacity) {
    w->words = buffer;
    w->capacity = capacity;
}

void grow_words(BitWriter* w) {
    if (w->words != w->storage.data() || w->storage.empty()) {
        // A caller's buffer is full: it keeps its words.
        w->filled_words = w->capacity;
        w->word_count = 0;
        use_storage(w);
        return;
    }
    // The word being filled is stored ahead of its completion, so the
    // buffer keeps one word of room behind the complete ones.
    w->storage.resize(2 * w->storage.size());
    use_storage(w);
}

void push_bits(BitWriter* w, uint32_t value, int length) {
    if (length > 32 || length < 1) codec_fail(TOLVO_ERROR_PARAMETER);
    BitSink sink(w);
    sink.put(length == 32 ? value : value & ((1u << length) - 1), length);
    sink.store();
}

void cleanup_bits(BitWriter* w) {
    // The sink grows the buffer the moment it fills, so there is room.
    w->words[w->word_count++] = w->accumulator;
    w->accumulator = 0;
    w->bitCounter = 0;
}

namespace {

uint32_t word_of(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

}  // namespace

uint32_t append_words(BitReader* r) {
    WordFeed& f = r->feed;
    uint32_t* words = r->word_buffer.data();
    r->words = words;
    const auto capacity = static_cast<uint32_t>(r->word_buffer.size());
    const uint32_t before = r->words_loaded;
    uint32_t n = before;
    if (f.partial_bytes > 0 && n < capacity) {
        while (f.partial_bytes < 4 && f.pos < f.size) f.partial[f.partial_bytes++] = f.data[f.pos++];
        if (f.partial_bytes < 4) return 0;
        words[n++] = word_of(f.partial);
        f.partial_bytes = 0;
    }
    const auto whole = static_cast<uint32_t>(std::min<size_t>((f.size - f.pos) / 4, capacity - n));
    if (whole > 0) {
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(words + n, f.data + f.pos, 4 * static_cast<size_t>(whole));
        else
            for (uint32_t i = 0; i < whole; ++i) words[n + i] = word_of(f.data + f.pos + 4 * i);
    }
    n += whole;
    f.pos += 4 * static_cast<size_t>(whole);
    // Bytes of a last word that is not complete yet wait beside the words.
    if (n < capacity && f.size - f.pos < 4) {
        while (f.pos < f.size) f.partial[f.partial_bytes++] = f.data[f.pos++];
    }
    r->words_loaded = n;
    r->words_taken += n - before;
    return n - before;
}

uint32_t compact_words(BitReader* r, uint32_t from) {
    r->words = r->word_buffer.data();
    if (from == 0) return 0;
    uint32_t* words = r->word_buffer.data();
    std::memmove(words, words + from, 4 * static_cast<size_t>(r->words_loaded - from));
    r->words_loaded -= from;
    r->read_index -= from;
    r->keep_from -= std::min(r->keep_from, from);
    return from;
}

void refill_words(BitReader* r) {
    if (r->source) return r->source->refill(r);
    // Nothing before the position is needed again unless the step may go
    // back; the words loaded are all used up.
    if (r->keep)
        compact_words(r, r->keep_from);
    else
        r->words_loaded = r->read_index = 0;
    append_words(r);
    if (r->read_index < r->words_loaded) return;
    if (r->feed.last && r->feed.exhausted()) codec_fail(TOLVO_ERROR_TRUNCATED);
    throw NeedInput{};
}

uint32_t bit_suck(BitReader* r, int n) {
    BitSource source(r);
    const uint32_t v = source.take(n);
    source.store();
    return v;
}
