// Helpers shared by the fuzz targets: the failure hook, little-endian
// fields, and the library's streaming coders driven in pieces whose sizes
// come from the input, with one coding thread and with two.
//
// Everything here goes through <tolvo/tolvo.h>; only fuzz_wav_header looks
// at the program (its WAV reader).
//
// The targets are also compiled into the test suite (tests/fuzz_replay_test.cpp),
// which defines TOLVO_FUZZ_THROW so that a failed check becomes an exception
// the test reports instead of an abort.
#pragma once

#include <tolvo/tolvo.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvo_fuzz {

using Bytes = std::vector<uint8_t>;

// A check failed: the input shows a fault. Under libFuzzer the abort is the
// crash report; in the replay test it is an exception.
[[noreturn]] inline void check_failed(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline void check_failed(const char* file, int line, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
#ifdef TOLVO_FUZZ_THROW
    throw std::runtime_error(std::string(file) + ":" + std::to_string(line) + ": " + text);
#else
    std::fprintf(stderr, "\n%s:%d: fuzz check failed: %s\n", file, line, text);
    std::fflush(stderr);
    std::abort();
#endif
}

#define FUZZ_CHECK(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) ::tolvo_fuzz::check_failed(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline Bytes read_file(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// The library refuses null pointers also with a length of 0; an empty
// vector may have none.
inline const uint8_t* data_of(const Bytes& b) {
    static const uint8_t none = 0;
    return b.empty() ? &none : b.data();
}
inline uint8_t* data_of(Bytes& b) {
    static uint8_t none = 0;
    return b.empty() ? &none : b.data();
}

// "-4 (corrupt stream)", for messages.
inline std::string status_text(tolvo_status st) {
    return std::to_string(static_cast<int>(st)) + " (" + tolvo_status_string(st) + ")";
}

// A seed for the piece sizes, from the input, so that an input replays the
// same pieces.
inline uint64_t seed_of(const uint8_t* data, size_t size) {
    uint64_t seed = size;
    for (size_t i = 0; i < size; i += 97) seed = seed * 31 + data[i];
    return seed;
}

// Piece sizes from a generator seeded by the input: mostly tiny, some
// large, so that pieces end inside headers, words, codes and frames.
struct PieceSizes {
    uint64_t state;
    size_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto r = static_cast<uint32_t>(state >> 33);
        return r % 4 == 0 ? 1 + r % 70000 : 1 + r % 9;
    }
};

// One streaming run: what it ended with and everything it delivered.
struct Streamed {
    tolvo_status status = TOLVO_OK;  // TOLVO_END, or the error that stopped it
    Bytes out;                       // every byte delivered, also those before an error
    uint64_t taken = 0;              // input bytes taken when it stopped
    int rewinds = 0;                 // encoder: TOLVO_REWIND answers
    tolvo_status header_status = TOLVO_OK;
    tolvo_header_info header{};      // decoder: the header it reports at the end
    uint8_t final_header[TOLVO_HEADER_BYTES] = {};  // encoder: tolvo_encoder_header at the end
    tolvo_statistics statistics{};
};

using Encoder = std::unique_ptr<tolvo_encoder, decltype(&tolvo_encoder_free)>;
using Decoder = std::unique_ptr<tolvo_decoder, decltype(&tolvo_decoder_free)>;

inline Encoder new_encoder() {
    Encoder e(tolvo_encoder_create(), tolvo_encoder_free);
    FUZZ_CHECK(e != nullptr, "no encoder");
    return e;
}
inline Decoder new_decoder() {
    Decoder d(tolvo_decoder_create(), tolvo_decoder_free);
    FUZZ_CHECK(d != nullptr, "no decoder");
    return d;
}

// Feeds `input` to `step` (a decoder's or encoder's call) in pieces and
// collects its output, checking that every call makes progress: it asks for
// input only once it has taken all it was given, and for room only once it
// has filled the room. A rewind starts the input again where the encoder
// says. Stops at TOLVO_END or an error, or with a failed check past
// `max_out` bytes of output.
template <class Step, class Restart>
void run_in_pieces(const Bytes& input, uint64_t seed, size_t max_out, Streamed* r, Step step, Restart restart) {
    PieceSizes in_sizes{seed}, out_sizes{seed ^ 0x9E3779B97F4A7C15ull};
    Bytes room(70000);
    const uint8_t* base = data_of(input);
    size_t fed = 0;
    tolvo_in_buffer in{base, 0, 0};
    for (;;) {
        if (in.pos == in.size && fed < input.size()) {
            const size_t n = std::min(in_sizes.next(), input.size() - fed);
            in = {base + fed, n, 0};
            fed += n;
        }
        tolvo_out_buffer out{room.data(), out_sizes.next(), 0};
        const bool end = fed == input.size();
        const tolvo_status st = step(&out, &in, end);
        r->out.insert(r->out.end(), room.data(), room.data() + out.pos);
        r->taken = static_cast<uint64_t>(static_cast<const uint8_t*>(in.src) - base) + in.pos;
        FUZZ_CHECK(r->out.size() <= max_out, "%zu bytes of output, more than the %zu there can be", r->out.size(),
                   max_out);
        if (st == TOLVO_NEED_INPUT) {
            FUZZ_CHECK(in.pos == in.size, "wants input with %zu bytes of it left", in.size - in.pos);
            FUZZ_CHECK(!end, "wants input after the last of it");
        } else if (st == TOLVO_NEED_OUTPUT) {
            FUZZ_CHECK(out.pos == out.size, "wants room with %zu bytes of it left", out.size - out.pos);
        } else if (st == TOLVO_REWIND) {
            const uint64_t from = restart();
            FUZZ_CHECK(from <= r->taken, "rewinds to byte %llu, ahead of the %llu taken",
                       static_cast<unsigned long long>(from), static_cast<unsigned long long>(r->taken));
            ++r->rewinds;
            fed = static_cast<size_t>(from);
            in = {base + fed, 0, 0};
        } else {
            r->status = st;
            return;
        }
    }
}

// Decodes a .tvo image in pieces with a decoder begun with `flags`.
inline Streamed decode_in_pieces(tolvo_decoder* d, const Bytes& tvo, unsigned flags, uint64_t seed,
                                 size_t max_out) {
    Streamed r;
    const tolvo_status begun = tolvo_decoder_begin(d, flags);
    FUZZ_CHECK(begun == TOLVO_OK, "decoder begin with flags %u: %s", flags, status_text(begun).c_str());
    run_in_pieces(
        tvo, seed, max_out, &r,
        [d](tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
            return tolvo_decoder_decompress(d, out, in, end);
        },
        []() -> uint64_t {
            FUZZ_CHECK(false, "the decoder asks to rewind");
            return 0;
        });
    r.header_status = tolvo_decoder_header(d, &r.header);
    tolvo_decoder_statistics(d, &r.statistics);
    return r;
}

// Encodes PCM data in pieces, with its length given to begin or not.
inline Streamed encode_in_pieces(tolvo_encoder* e, const Bytes& pcm, const tolvo_settings& settings,
                                 bool known_length, unsigned flags, uint64_t seed) {
    Streamed r;
    const tolvo_status begun =
        tolvo_encoder_begin(e, &settings, known_length ? pcm.size() : TOLVO_UNKNOWN_LENGTH, flags);
    FUZZ_CHECK(begun == TOLVO_OK, "encoder begin with flags %u: %s", flags, status_text(begun).c_str());
    run_in_pieces(
        pcm, seed, tolvo_compress_bound(pcm.size()), &r,
        [e](tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
            return tolvo_encoder_compress(e, out, in, end);
        },
        [e, flags]() -> uint64_t {
            FUZZ_CHECK(flags & TOLVO_FLAG_REWIND, "a rewind without TOLVO_FLAG_REWIND");
            tolvo_statistics s{};
            tolvo_encoder_statistics(e, &s);
            return s.pcm_bytes;
        });
    r.header_status = tolvo_encoder_header(e, r.final_header);
    tolvo_encoder_statistics(e, &r.statistics);
    return r;
}

// Two threads must give what one gives: the same status, the same bytes
// up to the same point, the same input taken.
inline void check_same_as_one_thread(const Streamed& one, const Streamed& two, const char* what) {
    FUZZ_CHECK(two.status == one.status, "%s: two threads end with %s, one with %s", what,
               status_text(two.status).c_str(), status_text(one.status).c_str());
    if (two.out != one.out) {
        const size_t common = std::min(one.out.size(), two.out.size());
        const size_t at = static_cast<size_t>(
            std::mismatch(one.out.begin(), one.out.begin() + static_cast<std::ptrdiff_t>(common), two.out.begin())
                .first -
            one.out.begin());
        FUZZ_CHECK(false, "%s: two threads deliver %zu bytes, one %zu; they differ from byte %zu", what,
                   two.out.size(), one.out.size(), at);
    }
    FUZZ_CHECK(two.taken == one.taken, "%s: two threads take %llu bytes of input, one %llu", what,
               static_cast<unsigned long long>(two.taken), static_cast<unsigned long long>(one.taken));
    FUZZ_CHECK(two.rewinds == one.rewinds, "%s: two threads rewind %d times, one %d", what, two.rewinds,
               one.rewinds);
    FUZZ_CHECK(two.header_status == one.header_status &&
                   std::memcmp(two.final_header, one.final_header, TOLVO_HEADER_BYTES) == 0,
               "%s: the header differs with two threads", what);
}

// The same run with one coding thread and with two, on one object: the
// second begin also ends the first run (and joins its thread). The seed
// picks which goes first. Returns the one-thread run.
inline Streamed decode_both_ways(const Bytes& tvo, unsigned flags, uint64_t seed, size_t max_out) {
    Decoder d = new_decoder();
    const bool two_first = (seed >> 7) & 1;
    Streamed two;
    if (two_first) two = decode_in_pieces(d.get(), tvo, flags | TOLVO_FLAG_TWO_THREADS, seed, max_out);
    Streamed one = decode_in_pieces(d.get(), tvo, flags, seed, max_out);
    if (!two_first) two = decode_in_pieces(d.get(), tvo, flags | TOLVO_FLAG_TWO_THREADS, seed, max_out);
    check_same_as_one_thread(one, two, "decoding");
    FUZZ_CHECK(two.header_status == one.header_status && (one.header_status != TOLVO_OK ||
                                                          (two.header.pcm_bytes == one.header.pcm_bytes &&
                                                           two.header.frame_size == one.header.frame_size)),
               "the decoder reports another header with two threads");
    return one;
}

inline Streamed encode_both_ways(const Bytes& pcm, const tolvo_settings& settings, bool known_length, unsigned flags,
                                 uint64_t seed) {
    Encoder e = new_encoder();
    const bool two_first = (seed >> 7) & 1;
    Streamed two;
    if (two_first) two = encode_in_pieces(e.get(), pcm, settings, known_length, flags | TOLVO_FLAG_TWO_THREADS, seed);
    Streamed one = encode_in_pieces(e.get(), pcm, settings, known_length, flags, seed);
    if (!two_first) two = encode_in_pieces(e.get(), pcm, settings, known_length, flags | TOLVO_FLAG_TWO_THREADS, seed);
    check_same_as_one_thread(one, two, "encoding");
    return one;
}

}  // namespace tolvo_fuzz
