// Fuzz target: arbitrary bytes as a .tvo image, decoded by the library's
// streaming decoder in pieces whose sizes come from the input itself, with
// one coding thread and with two, and held against the one-shot decoder on
// the whole image.
//
// The data length field (bytes 12..15) is reduced modulo 1 MiB + 1, as in
// fuzz_extract, so that no input asks for more output than that.
//
// Checks, for every input:
//  - two threads give what one gives: the same status, the same PCM bytes
//    up to the same point (also before an error), the same input taken;
//  - the streaming decoder ends with the one-shot decoder's status and,
//    when both finish, the same PCM data, of the header's length;
//  - every call makes progress: it asks for input only once it has taken
//    all it was given, and for room only once it has filled the room;
//  - the header it reports is the one tolvo_read_header reads, and its
//    statistics count the bytes it took and delivered.
#include <tolvo/tolvo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

#ifndef TOLVO_FUZZ_ENTRY
#define TOLVO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_stream_decode_detail {

using tolvo_fuzz::Bytes;

constexpr uint32_t kMaxDataLength = 1u << 20;

void check(const uint8_t* data, size_t size) {
    Bytes tvo(data, data + size);
    const uint64_t seed = tolvo_fuzz::seed_of(data, size);
    if (tvo.size() >= 16) {
        const uint32_t length = tolvo_fuzz::get32(&tvo[12]) % (kMaxDataLength + 1);
        for (int i = 0; i < 4; ++i) tvo[12 + i] = static_cast<uint8_t>(length >> (8 * i));
    }

    tolvo_header_info info{};
    const tolvo_status head = tolvo_read_header(tolvo_fuzz::data_of(tvo), tvo.size(), &info);
    Bytes once(head == TOLVO_OK ? info.pcm_bytes : 0);
    size_t once_size = 0;
    const tolvo_status once_status = tolvo_decompress(tolvo_fuzz::data_of(once), once.size(), &once_size,
                                                      tolvo_fuzz::data_of(tvo), tvo.size());

    // The decoder's own choices, which must not change a byte.
    unsigned flags = 0;
    if (seed & 1) flags |= TOLVO_FLAG_PORTABLE_LOOPS;
    if (seed & 2) flags |= TOLVO_FLAG_BASELINE_KERNELS;
    if (seed & 4) flags |= TOLVO_FLAG_STATISTICS;
    const tolvo_fuzz::Streamed got = tolvo_fuzz::decode_both_ways(tvo, flags, seed, kMaxDataLength);

    FUZZ_CHECK((got.status == TOLVO_END ? TOLVO_OK : got.status) == once_status,
               "pieces end with status %s, whole with %s", tolvo_fuzz::status_text(got.status).c_str(),
               tolvo_fuzz::status_text(once_status).c_str());
    if (head != TOLVO_OK && tvo.size() >= TOLVO_HEADER_BYTES)
        FUZZ_CHECK(got.header_status == head, "header status %s, read alone %s",
                   tolvo_fuzz::status_text(got.header_status).c_str(), tolvo_fuzz::status_text(head).c_str());
    if (got.header_status == TOLVO_OK)
        FUZZ_CHECK(got.statistics.pcm_bytes == got.out.size(), "statistics count %llu PCM bytes of %zu delivered",
                   static_cast<unsigned long long>(got.statistics.pcm_bytes), got.out.size());
    if (got.status == TOLVO_END) {
        FUZZ_CHECK(got.header_status == TOLVO_OK && got.header.pcm_bytes == info.pcm_bytes &&
                       got.header.frame_size == info.frame_size,
                   "the header reported differs");
        FUZZ_CHECK(got.out.size() == info.pcm_bytes, "%zu bytes of PCM for a length of %u", got.out.size(),
                   info.pcm_bytes);
        FUZZ_CHECK(once_size == got.out.size() && std::equal(got.out.begin(), got.out.end(), once.begin()),
                   "the PCM data differs from the one-shot decoder's");
        FUZZ_CHECK(got.statistics.stream_bytes == got.taken, "statistics count %llu bytes taken of %llu",
                   static_cast<unsigned long long>(got.statistics.stream_bytes),
                   static_cast<unsigned long long>(got.taken));
    }
}

}  // namespace fuzz_stream_decode_detail

extern "C" int TOLVO_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    fuzz_stream_decode_detail::check(data, size);
    return 0;
}
