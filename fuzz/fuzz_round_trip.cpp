// Fuzz target: PCM data compressed and restored.
//
// Input layout: the last kOptionBytes bytes choose the options, everything
// before them is the PCM data (any length, also not a multiple of four):
//   tail[0]     encoder 1..3
//   tail[1]     predictor mode 1..6 (-pr 0..5)
//   tail[2]     K history size 1..256
//   tail[3]     bit 0: -ns; bit 1: -d on the second run; bit 2: -v on the
//               second run; bits 3..4: the WAV layout (canonical, extensible
//               fmt, extra chunks with an odd one before the data, the
//               0xFFFFFFFF data length marker)
//   tail[4..7]  frame size (little-endian), mapped to 64 and above
//
// The WAV file is compressed twice in a private directory; both .tvo files
// must be identical and equal byte for byte to what the reference encoder
// of tests/reference writes. The .tvo is then decoded in memory and must
// give back the canonical header and the input's PCM data exactly. With -d the WAV must be gone afterwards, without it
// untouched; no temporary file may remain.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "reference/ref_codec.h"

#ifndef TOLVO_FUZZ_ENTRY
#define TOLVO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_round_trip_detail {

using tolvo_fuzz::Bytes;

constexpr size_t kOptionBytes = 8;

enum class Layout { canonical, extensible, extra_chunks, length_marker };

struct Options {
    tolvo_fuzz::CompressOptions compress;
    bool delete_second = false;
    bool verbose_second = false;
    Layout layout = Layout::canonical;
};

// Frame sizes from 64 up, most of them near the sizes where the coding
// changes: a frame of up to 8192 values is coded in one piece, a longer one
// in pieces (and in mode 6 with a second pass), and a frame longer than
// the data is cut to the data length.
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
    o.compress.encoder = static_cast<uint16_t>(1 + tail[0] % 3);
    o.compress.predictor = static_cast<uint16_t>(1 + tail[1] % 6);
    o.compress.k_history_size = 1 + tail[2];
    o.compress.use_stereo = (tail[3] & 1) ? 0 : 1;
    o.delete_second = (tail[3] & 2) != 0;
    o.verbose_second = (tail[3] & 4) != 0;
    o.layout = static_cast<Layout>((tail[3] >> 3) & 3);
    o.compress.frame_size = frame_size_of(tolvo_fuzz::get32(tail + 4));
    return o;
}

void put_fmt(Bytes& w, bool extensible) {
    tolvo_fuzz::put_id(w, "fmt ");
    tolvo_fuzz::put32(w, extensible ? 40 : 16);
    tolvo_fuzz::put16(w, extensible ? 0xFFFE : 1);
    tolvo_fuzz::put16(w, 2);
    tolvo_fuzz::put32(w, 44100);
    tolvo_fuzz::put32(w, 176400);
    tolvo_fuzz::put16(w, 4);
    tolvo_fuzz::put16(w, 16);
    if (extensible) {
        tolvo_fuzz::put16(w, 22);  // cbSize
        tolvo_fuzz::put16(w, 16);  // valid bits
        tolvo_fuzz::put32(w, 3);   // front left and right
        static const uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        w.insert(w.end(), kPcmGuid, kPcmGuid + 16);
    }
}

Bytes wav_file(const Bytes& pcm, Layout layout) {
    Bytes w;
    tolvo_fuzz::put_id(w, "RIFF");
    tolvo_fuzz::put32(w, 0);  // filled in below
    tolvo_fuzz::put_id(w, "WAVE");
    if (layout == Layout::extra_chunks) {
        tolvo_fuzz::put_id(w, "LIST");
        tolvo_fuzz::put32(w, 4);
        tolvo_fuzz::put_id(w, "INFO");
    }
    put_fmt(w, layout == Layout::extensible);
    if (layout == Layout::extra_chunks) {
        tolvo_fuzz::put_id(w, "junk");
        tolvo_fuzz::put32(w, 3);
        w.insert(w.end(), {0x11, 0x22, 0x33, 0x00});  // three bytes and the pad byte
    }
    tolvo_fuzz::put_id(w, "data");
    tolvo_fuzz::put32(w, layout == Layout::length_marker ? 0xFFFFFFFFu : static_cast<uint32_t>(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    const uint32_t riff = static_cast<uint32_t>(w.size() - 8);
    for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return w;
}

void check_directory(const tolvo_fuzz::ScratchDir& dir, std::vector<std::string> expected) {
    std::vector<std::string> names = tolvo_fuzz::directory_names(dir.path());
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    std::string listing;
    for (const std::string& n : names) listing += " " + n;
    FUZZ_CHECK(names == expected, "the directory holds:%s", listing.c_str());
}

void check(const uint8_t* data, size_t size) {
    uint8_t tail[kOptionBytes] = {};
    const size_t pcm_size = size > kOptionBytes ? size - kOptionBytes : 0;
    std::copy(data + pcm_size, data + size, tail);
    const Options opt = options_of(tail);
    const Bytes pcm(data, data + pcm_size);

    const tolvo_fuzz::ScratchDir& dir = tolvo_fuzz::scratch();
    dir.clear();
    const std::string wav_path = dir / "x.wav";
    const std::string tvo_path = dir / "x.tvo";
    const Bytes wav = wav_file(pcm, opt.layout);
    tolvo_fuzz::write_file(wav_path, wav);

    const tolvo_fuzz::Compressed first = tolvo_fuzz::compress_file(wav_path, opt.compress);
    if (pcm.empty()) {
        FUZZ_CHECK(!first.ok && first.status == kExitFileFailed &&
                       first.message == "WAV file contains NO PCM data!",
                   "an empty data chunk gave \"%s\"", first.message.c_str());
        check_directory(dir, {"x.wav"});
        return;
    }
    FUZZ_CHECK(first.ok && first.status == 0, "compression failed: %s", first.message.c_str());
    check_directory(dir, {"x.wav", "x.tvo"});
    const Bytes tvo = tolvo_fuzz::read_file(tvo_path);

    ref::Settings settings;
    settings.encoder = opt.compress.encoder;
    settings.predictor_mode = opt.compress.predictor;
    settings.k_history_size = opt.compress.k_history_size;
    settings.frame_size = opt.compress.frame_size;
    settings.use_stereo = opt.compress.use_stereo == 1;
    FUZZ_CHECK(tvo == ref::encode(pcm, settings),
               "the .tvo (%zu bytes) differs from the reference encoder's", tvo.size());
    FUZZ_CHECK(tolvo_fuzz::get32(&tvo[16]) == first.frame_size,
               "the header's frame size %u is not the one used, %u", tolvo_fuzz::get32(&tvo[16]),
               first.frame_size);

    tolvo_fuzz::CompressOptions again = opt.compress;
    again.delete_input = opt.delete_second;
    again.verbose = opt.verbose_second;
    const tolvo_fuzz::Compressed second = tolvo_fuzz::compress_file(wav_path, again);
    FUZZ_CHECK(second.ok && second.status == 0, "the second compression failed: %s",
               second.message.c_str());
    FUZZ_CHECK(tolvo_fuzz::read_file(tvo_path) == tvo, "the second compression wrote other bytes");
    if (opt.delete_second) {
        check_directory(dir, {"x.tvo"});
    } else {
        check_directory(dir, {"x.wav", "x.tvo"});
        FUZZ_CHECK(tolvo_fuzz::read_file(wav_path) == wav, "the WAV file was changed");
    }

    const tolvo_fuzz::Decoded restored = tolvo_fuzz::decode_in_memory(tvo);
    FUZZ_CHECK(restored.ok, "extraction failed: %s", restored.message.c_str());
    Bytes expected = tolvo_fuzz::canonical_wav_header(static_cast<uint32_t>(pcm.size()));
    expected.insert(expected.end(), pcm.begin(), pcm.end());
    FUZZ_CHECK(restored.output == expected, "extraction gave %zu bytes that differ from the %zu expected",
               restored.output.size(), expected.size());
}

}  // namespace fuzz_round_trip_detail

extern "C" int TOLVO_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    fuzz_round_trip_detail::check(data, size);
    return 0;
}
