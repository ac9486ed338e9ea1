// Fuzz target: arbitrary bytes as a whole .tvo image, restored by the
// library's one-shot decoder and checked against the bit-at-a-time
// reference decoder of tests/reference.
//
// Decompression-bomb guard: a header may claim up to 4 GiB of PCM data. The
// decoder stops as soon as the stream runs out (every pair takes at least
// four bits), so the work is bounded by the input size anyway; on top of that
// the data length field (bytes 12..15) is reduced modulo kMaxDataLength + 1
// before decoding, so no input can make either decoder produce more than
// 1 MiB of output.
//
// Checks, for every input:
//  - a damaged image is refused with one of the statuses a decoder gives
//    for its data, with a text; a header tolvo_read_header refuses is
//    refused for the same reason, with the field named when it is one;
//  - a restored image gives exactly the header's data length, and a
//    destination one byte short is refused before decoding, with the
//    length needed;
//  - the library agrees with the reference decoder: same PCM when both
//    finish, and neither finishes when the reference cannot. The one
//    allowed difference is the library's read-ahead: it loads the next
//    word as soon as the last one is used up, so a stream whose last
//    needed bit is the last bit of the image (no closing word) is refused
//    as truncated. A stream that the reference decodes without its last
//    word must therefore decode in the library too.
#include <tolvo/tolvo.h>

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
// library's where the count of 16-bit values restored first reaches
// each multiple of the frame size, so that 65 gives frames of 33 and 32
// pairs in turn; the reference after every frame_size / 2 pairs), so the
// comparison leaves them out.
bool reference_comparable(const Bytes& tvo) {
    if (tvo.size() < 24) return true;
    const uint16_t predictor = tolvo_fuzz::get16(&tvo[8]);
    const uint32_t frame_size = tolvo_fuzz::get32(&tvo[16]);
    return !(predictor == 6 && frame_size >= 64 && frame_size % 2 == 1);
}

// What tolvo_decompress may answer for an image, given room for all of
// its data.
bool decoding_status(tolvo_status st) {
    return st == TOLVO_OK || st == TOLVO_ERROR_NOT_TVO || st == TOLVO_ERROR_HEADER || st == TOLVO_ERROR_CORRUPT ||
           st == TOLVO_ERROR_TRUNCATED;
}

void check(const uint8_t* data, size_t size) {
    Bytes tvo(data, data + size);
    if (tvo.size() >= 16) {
        const uint32_t data_length = tolvo_fuzz::get32(&tvo[12]) % (kMaxDataLength + 1);
        for (int i = 0; i < 4; ++i) tvo[12 + i] = static_cast<uint8_t>(data_length >> (8 * i));
    }

    tolvo_header_info info{};
    const tolvo_status head = tolvo_read_header(tolvo_fuzz::data_of(tvo), tvo.size(), &info);
    FUZZ_CHECK((head == TOLVO_ERROR_HEADER) == (info.bad_field != TOLVO_FIELD_NONE),
               "header status %s with bad field %d", tolvo_fuzz::status_text(head).c_str(),
               static_cast<int>(info.bad_field));
    if (tvo.size() < TOLVO_HEADER_BYTES)
        FUZZ_CHECK(head == TOLVO_ERROR_TRUNCATED, "a header of %zu bytes read with %s", tvo.size(),
                   tolvo_fuzz::status_text(head).c_str());

    Bytes pcm(head == TOLVO_OK ? info.pcm_bytes : 0);
    size_t written = 0;
    const tolvo_status st =
        tolvo_decompress(tolvo_fuzz::data_of(pcm), pcm.size(), &written, tolvo_fuzz::data_of(tvo), tvo.size());
    const std::string text = tolvo_status_string(st);
    FUZZ_CHECK(decoding_status(st) && !text.empty(), "decoding answers %s",
               tolvo_fuzz::status_text(st).c_str());
    if (head != TOLVO_OK)
        FUZZ_CHECK(st == head, "decoding answers %s for a header read with %s", tolvo_fuzz::status_text(st).c_str(),
                   tolvo_fuzz::status_text(head).c_str());
    const bool ok = st == TOLVO_OK;
    if (ok) {
        FUZZ_CHECK(written == info.pcm_bytes, "restored %zu bytes for a data length of %u", written,
                   info.pcm_bytes);
        if (!pcm.empty()) {
            size_t needed = 0;
            const tolvo_status small = tolvo_decompress(pcm.data(), pcm.size() - 1, &needed, tvo.data(), tvo.size());
            FUZZ_CHECK(small == TOLVO_ERROR_OUTPUT_TOO_SMALL && needed == pcm.size(),
                       "one byte short of room: %s, %zu bytes needed", tolvo_fuzz::status_text(small).c_str(),
                       needed);
        }
    }

    if (reference_comparable(tvo)) {
        const ref::Decoded full = ref::decode(tvo);
        if (!full.ok) {
            FUZZ_CHECK(!ok, "decoded an image the reference refuses (%s)", full.error.c_str());
        }
        if (ok) {
            FUZZ_CHECK(full.ok && full.pcm == pcm, "the PCM data differs from the reference's");
        }
        if (tvo.size() >= 28) {
            const size_t words = (tvo.size() - 24) / 4;
            const Bytes shorter(tvo.begin(), tvo.begin() + 24 + 4 * static_cast<std::ptrdiff_t>(words - 1));
            if (ref::decode(shorter).ok) {
                FUZZ_CHECK(ok, "refused (%s) a stream that decodes without its last word",
                           tolvo_fuzz::status_text(st).c_str());
            }
        }
        if (full.ok && !ok) {
            FUZZ_CHECK(st == TOLVO_ERROR_TRUNCATED, "refused a stream the reference decodes: %s",
                       tolvo_fuzz::status_text(st).c_str());
        }
    }
}

}  // namespace fuzz_extract_detail

extern "C" int TOLVO_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    fuzz_extract_detail::check(data, size);
    return 0;
}
