// Fuzz target: PCM data compressed and restored by the library, one-shot
// and streaming.
//
// Input layout: the last kOptionBytes bytes choose the settings and flags,
// everything before them is the PCM data (any length, also not a multiple
// of four):
//   tail[0]     encoder 1..3
//   tail[1]     predictor 1..6
//   tail[2]     K history size 1..256
//   tail[3]     bit 0: no stereo transform; bit 1: the streaming encoder
//               is not told the length; bit 2: TOLVO_FLAG_REWIND (with the
//               length told); bit 3: TOLVO_FLAG_STATISTICS; bit 4:
//               TOLVO_FLAG_BASELINE_KERNELS; bit 5: the decoders keep to
//               their portable loops
//   tail[4..7]  frame size (little-endian), mapped to 64 and above
// The piece sizes of the streaming runs come from the whole input.
//
// Checks:
//  - tolvo_compress, asked with no room, gives the size it needs, and
//    with that room writes an image equal byte for byte to what the
//    reference encoder of tests/reference writes;
//  - the streaming encoder, with one coding thread and with two, gives
//    the same image (after the header is written over when the length was
//    not told) and the same statuses, and counts what it took and gave;
//  - the one-shot decoder and the streaming one, with one thread and
//    with two, restore the PCM data exactly and take the whole image.
#include <tolvo/tolvo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "reference/ref_codec.h"

#ifndef TOLVO_FUZZ_ENTRY
#define TOLVO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_round_trip_detail {

using tolvo_fuzz::Bytes;

constexpr size_t kOptionBytes = 8;

struct Options {
    tolvo_settings settings{};
    bool known_length = true;  // of the streaming encoder
    unsigned encoder_flags = 0;
    unsigned decoder_flags = 0;
};

// Frame sizes from 64 up, most of them near the sizes where the coding
// changes: a frame of up to 8192 values is coded in one piece, a longer one
// in pieces (and in the per-frame mode chosen from all of it first, or
// taken twice with TOLVO_FLAG_REWIND), and a frame longer than the data is
// cut to the data length.
uint32_t frame_size_of(uint32_t raw) {
    switch (raw >> 30) {
        case 0: return 64 + raw % 1024;
        case 1: return 64 + raw % 20000;
        case 2: return 8192 + raw % 64;
        default: return std::max<uint32_t>(64, raw & 0x7FFFFFFF);
    }
}

Options options_of(const uint8_t* tail) {
    Options o;
    o.settings.encoder = 1 + tail[0] % 3;
    o.settings.predictor = 1 + tail[1] % 6;
    o.settings.k_history_size = 1u + tail[2];
    o.settings.stereo = (tail[3] & 1) ? TOLVO_STEREO_NONE : TOLVO_STEREO_MID_AVE;
    o.settings.frame_size = frame_size_of(tolvo_fuzz::get32(tail + 4));
    o.known_length = (tail[3] & 2) == 0;
    if (o.known_length && (tail[3] & 4)) o.encoder_flags |= TOLVO_FLAG_REWIND;
    if (tail[3] & 8) {
        o.encoder_flags |= TOLVO_FLAG_STATISTICS;
        o.decoder_flags |= TOLVO_FLAG_STATISTICS;
    }
    if (tail[3] & 16) o.encoder_flags |= TOLVO_FLAG_BASELINE_KERNELS;
    if (tail[3] & 32) o.decoder_flags |= TOLVO_FLAG_PORTABLE_LOOPS;
    return o;
}

ref::Settings reference_settings(const tolvo_settings& s) {
    ref::Settings r;
    r.encoder = s.encoder;
    r.predictor_mode = s.predictor;
    r.k_history_size = static_cast<int>(s.k_history_size);
    r.frame_size = s.frame_size;
    r.use_stereo = s.stereo == TOLVO_STEREO_MID_AVE;
    return r;
}

Bytes compress_once(const Bytes& pcm, const tolvo_settings& settings) {
    uint8_t none = 0;
    size_t needed = 0;
    const tolvo_status asked = tolvo_compress(&none, 0, &needed, tolvo_fuzz::data_of(pcm), pcm.size(), &settings);
    FUZZ_CHECK(asked == TOLVO_ERROR_OUTPUT_TOO_SMALL && needed >= TOLVO_HEADER_BYTES + 4,
               "compressing into no room: %s, %zu bytes needed", tolvo_fuzz::status_text(asked).c_str(), needed);
    Bytes tvo(needed);
    size_t written = 0;
    const tolvo_status st = tolvo_compress(tvo.data(), tvo.size(), &written, tolvo_fuzz::data_of(pcm), pcm.size(),
                                           &settings);
    FUZZ_CHECK(st == TOLVO_OK && written == needed, "compressing into the %zu bytes asked for: %s, %zu written",
               needed, tolvo_fuzz::status_text(st).c_str(), written);
    return tvo;
}

void check(const uint8_t* data, size_t size) {
    uint8_t tail[kOptionBytes] = {};
    const size_t pcm_size = size > kOptionBytes ? size - kOptionBytes : 0;
    std::copy(data + pcm_size, data + size, tail);
    const Options opt = options_of(tail);
    const Bytes pcm(data, data + pcm_size);
    const uint64_t seed = tolvo_fuzz::seed_of(data, size);

    const Bytes tvo = compress_once(pcm, opt.settings);
    FUZZ_CHECK(tvo == ref::encode(pcm, reference_settings(opt.settings)),
               "the image (%zu bytes) differs from the reference encoder's", tvo.size());

    tolvo_fuzz::Streamed streamed = tolvo_fuzz::encode_both_ways(pcm, opt.settings, opt.known_length,
                                                                 opt.encoder_flags, seed);
    FUZZ_CHECK(streamed.status == TOLVO_END, "the streaming encoder stops with %s",
               tolvo_fuzz::status_text(streamed.status).c_str());
    FUZZ_CHECK(streamed.taken == pcm.size() && streamed.statistics.pcm_bytes == pcm.size(),
               "the streaming encoder takes %llu PCM bytes and counts %llu of %zu",
               static_cast<unsigned long long>(streamed.taken),
               static_cast<unsigned long long>(streamed.statistics.pcm_bytes), pcm.size());
    FUZZ_CHECK(streamed.statistics.stream_bytes == streamed.out.size(),
               "the streaming encoder counts %llu bytes of the %zu it gave",
               static_cast<unsigned long long>(streamed.statistics.stream_bytes), streamed.out.size());
    FUZZ_CHECK(streamed.header_status == TOLVO_OK && streamed.out.size() >= TOLVO_HEADER_BYTES,
               "no header from the streaming encoder: %s", tolvo_fuzz::status_text(streamed.header_status).c_str());
    if (!opt.known_length)
        FUZZ_CHECK(tolvo_fuzz::get32(&streamed.out[12]) == 0xFFFFFFFFu,
                   "the streamed header of an untold length says %u bytes", tolvo_fuzz::get32(&streamed.out[12]));
    std::memcpy(streamed.out.data(), streamed.final_header, TOLVO_HEADER_BYTES);
    FUZZ_CHECK(streamed.out == tvo, "the streaming encoder (%s length, flags %u) gives %zu bytes, one-shot %zu",
               opt.known_length ? "told the" : "an untold", opt.encoder_flags, streamed.out.size(), tvo.size());

    Bytes restored(pcm.size());
    size_t written = 0;
    const tolvo_status st =
        tolvo_decompress(tolvo_fuzz::data_of(restored), restored.size(), &written, tvo.data(), tvo.size());
    FUZZ_CHECK(st == TOLVO_OK && written == pcm.size() && restored == pcm,
               "one-shot decoding gives %s and %zu bytes that differ from the %zu coded",
               tolvo_fuzz::status_text(st).c_str(), written, pcm.size());

    const tolvo_fuzz::Streamed decoded = tolvo_fuzz::decode_both_ways(tvo, opt.decoder_flags, seed, pcm.size());
    FUZZ_CHECK(decoded.status == TOLVO_END && decoded.out == pcm,
               "streaming decoding gives %s and %zu bytes that differ from the %zu coded",
               tolvo_fuzz::status_text(decoded.status).c_str(), decoded.out.size(), pcm.size());
    FUZZ_CHECK(decoded.taken == tvo.size(), "streaming decoding takes %llu bytes of the image's %zu",
               static_cast<unsigned long long>(decoded.taken), tvo.size());
}

}  // namespace fuzz_round_trip_detail

extern "C" int TOLVO_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    fuzz_round_trip_detail::check(data, size);
    return 0;
}
