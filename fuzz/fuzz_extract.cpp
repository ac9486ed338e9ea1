// Fuzz target: arbitrary bytes as a whole .tvo file, decoded in memory as
// `tolvo -s` would, and checked against the bit-at-a-time reference decoder
// of tests/reference.
//
// Decompression-bomb guard: a header may claim up to 4 GiB of PCM data. The
// decoder stops as soon as the stream runs out (every pair takes at least
// four bits), so the work is bounded by the input size anyway; on top of that
// the data length field (bytes 12..15) is reduced modulo kMaxDataLength + 1
// before decoding, so no input can make either decoder produce more than
// 1 MiB of output.
//
// Checks, for every input:
//  - a refused file has exit status 1 and a message;
//  - a decoded file is a canonical 44-byte WAV header plus exactly
//    data_length bytes;
//  - the production decoder agrees with the reference decoder: same PCM when
//    both finish, and neither finishes when the reference cannot. The one
//    allowed difference is the production reader's read-ahead: it loads the
//    next word as soon as the last one is used up, so a stream whose last
//    needed bit is the last bit of the file (no closing word) is refused
//    with "In Error reading from ...". A stream that the reference decodes
//    without its last word must therefore decode in production too;
//  - the -d check (decoding against the original data) accepts the decoded
//    data and refuses it with one byte changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "reference/ref_codec.h"

#ifndef TOLVO_FUZZ_ENTRY
#define TOLVO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_extract_detail {

using tolvo_fuzz::Bytes;

constexpr uint32_t kMaxDataLength = 1u << 20;

// Odd frame sizes in the frame-adaptive mode are never written by the
// encoder; the two decoders place those frame boundaries differently (the
// production one where the count of 16-bit values restored first reaches
// each multiple of the frame size, so that 65 gives frames of 33 and 32
// pairs in turn; the reference after every frame_size / 2 pairs), so the
// comparison leaves them out.
bool reference_comparable(const Bytes& tvo) {
    if (tvo.size() < 24) return true;
    const uint16_t predictor = tolvo_fuzz::get16(&tvo[8]);
    const uint32_t frame_size = tolvo_fuzz::get32(&tvo[16]);
    return !(predictor == 6 && frame_size >= 64 && frame_size % 2 == 1);
}

void check(const uint8_t* data, size_t size) {
    Bytes tvo(data, data + size);
    uint32_t data_length = 0;
    if (tvo.size() >= 16) {
        data_length = tolvo_fuzz::get32(&tvo[12]) % (kMaxDataLength + 1);
        for (int i = 0; i < 4; ++i) tvo[12 + i] = static_cast<uint8_t>(data_length >> (8 * i));
    }

    const tolvo_fuzz::Decoded got = tolvo_fuzz::decode_in_memory(tvo);
    Bytes pcm;
    if (got.ok) {
        FUZZ_CHECK(got.output.size() == 44 + static_cast<size_t>(data_length),
                   "decoded %zu bytes for a data length of %u", got.output.size(), data_length);
        const Bytes header = tolvo_fuzz::canonical_wav_header(data_length);
        FUZZ_CHECK(std::equal(header.begin(), header.end(), got.output.begin()),
                   "the WAV header written is not the canonical one");
        pcm.assign(got.output.begin() + 44, got.output.end());
    } else {
        FUZZ_CHECK(got.status == kExitFileFailed, "refused with status %d", got.status);
        FUZZ_CHECK(!got.message.empty(), "refused without a message");
    }

    if (reference_comparable(tvo)) {
        const ref::Decoded full = ref::decode(tvo);
        if (!full.ok) {
            FUZZ_CHECK(!got.ok, "decoded a file the reference refuses (%s)", full.error.c_str());
        }
        if (got.ok) {
            FUZZ_CHECK(full.ok && full.pcm == pcm, "the PCM data differs from the reference's");
        }
        if (tvo.size() >= 28) {
            const size_t words = (tvo.size() - 24) / 4;
            const Bytes shorter(tvo.begin(), tvo.begin() + 24 + 4 * static_cast<std::ptrdiff_t>(words - 1));
            if (ref::decode(shorter).ok) {
                FUZZ_CHECK(got.ok, "refused (%s) a stream that decodes without its last word",
                           got.message.c_str());
            }
        }
        if (full.ok && !got.ok) {
            FUZZ_CHECK(got.message == "In Error reading from fuzz.tvo!",
                       "refused a stream the reference decodes: %s", got.message.c_str());
        }
    }

    if (got.ok) {
        const tolvo_fuzz::Decoded same = tolvo_fuzz::decode_in_memory(tvo, &pcm);
        FUZZ_CHECK(same.ok, "the -d check refuses the decoded data: %s", same.message.c_str());
        FUZZ_CHECK(same.output.empty(), "the -d check wrote %zu bytes", same.output.size());
        if (!pcm.empty()) {
            Bytes changed = pcm;
            changed[size % changed.size()] ^= 0x01;
            const tolvo_fuzz::Decoded differs = tolvo_fuzz::decode_in_memory(tvo, &changed);
            FUZZ_CHECK(!differs.ok && differs.message ==
                                          "fuzz.tvo does not restore the PCM data exactly!",
                       "the -d check accepts changed data (%s)", differs.message.c_str());
        }
    }
}

}  // namespace fuzz_extract_detail

extern "C" int TOLVO_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    fuzz_extract_detail::check(data, size);
    return 0;
}
