// Fuzz target: arbitrary bytes as a .tvo image, decoded by the library's
// streaming decoder in pieces whose sizes come from the input itself, and
// held against the one-shot decoder on the whole image.
//
// The data length field (bytes 12..15) is reduced modulo 1 MiB + 1, as in
// fuzz_extract, so that no input asks for more output than that.
//
// Checks, for every input:
//  - the streaming decoder ends with the one-shot decoder's status and,
//    when both finish, the same PCM data, of the header's length;
//  - every call makes progress: it asks for input only once it has taken
//    all it was given, and for room only once it has filled the room;
//  - the header it reports is the one tolvo_read_header reads.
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

// Piece sizes from a generator seeded by the input: mostly tiny, some
// large, so that pieces end inside headers, words and codes.
struct PieceSizes {
    uint64_t state;
    size_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto r = static_cast<uint32_t>(state >> 33);
        return r % 4 == 0 ? 1 + r % 70000 : 1 + r % 9;
    }
};

void check(const uint8_t* data, size_t size) {
    Bytes tvo(data, data + size);
    uint64_t seed = size;
    for (size_t i = 0; i < size; i += 97) seed = seed * 31 + data[i];
    if (tvo.size() >= 16) {
        const uint32_t length = tolvo_fuzz::get32(&tvo[12]) % (kMaxDataLength + 1);
        for (int i = 0; i < 4; ++i) tvo[12 + i] = static_cast<uint8_t>(length >> (8 * i));
    }

    tolvo_header_info info{};
    const tolvo_status head = tolvo_read_header(tvo.data(), tvo.size(), &info);
    Bytes once(head == TOLVO_OK ? info.pcm_bytes : 0);
    size_t once_size = 0;
    const tolvo_status once_status = tolvo_decompress(once.data(), once.size(), &once_size, tvo.data(), tvo.size());

    tolvo_decoder* d = tolvo_decoder_create();
    FUZZ_CHECK(d != nullptr, "no decoder");
    tolvo_decoder_begin(d, (seed & 1) ? TOLVO_FLAG_PORTABLE_LOOPS : 0);
    PieceSizes in_sizes{seed}, out_sizes{seed ^ 0x9E3779B97F4A7C15ull};
    Bytes pcm, room(70000);
    size_t fed = 0;
    tolvo_in_buffer in{tvo.data(), 0, 0};
    tolvo_status st;
    for (;;) {
        if (in.pos == in.size && fed < tvo.size()) {
            const size_t n = std::min(in_sizes.next(), tvo.size() - fed);
            in = {tvo.data() + fed, n, 0};
            fed += n;
        }
        tolvo_out_buffer out{room.data(), out_sizes.next(), 0};
        const bool end = fed == tvo.size();
        st = tolvo_decoder_decompress(d, &out, &in, end);
        pcm.insert(pcm.end(), room.data(), room.data() + out.pos);
        if (st == TOLVO_NEED_INPUT) {
            FUZZ_CHECK(in.pos == in.size, "wants input with %zu bytes of it left", in.size - in.pos);
            FUZZ_CHECK(!end, "wants input after the last of it");
        } else if (st == TOLVO_NEED_OUTPUT) {
            FUZZ_CHECK(out.pos == out.size, "wants room with %zu bytes of it left", out.size - out.pos);
        } else {
            break;
        }
        FUZZ_CHECK(pcm.size() <= kMaxDataLength, "more output than the header's length");
    }
    tolvo_header_info seen{};
    const tolvo_status seen_status = tolvo_decoder_header(d, &seen);
    tolvo_decoder_free(d);

    FUZZ_CHECK((st == TOLVO_END ? TOLVO_OK : st) == once_status, "pieces end with status %d, whole with %d", st,
               once_status);
    if (head != TOLVO_OK && tvo.size() >= TOLVO_HEADER_BYTES)
        FUZZ_CHECK(seen_status == head, "header status %d, read alone %d", seen_status, head);
    if (st == TOLVO_END) {
        FUZZ_CHECK(seen_status == TOLVO_OK && seen.pcm_bytes == info.pcm_bytes, "the header reported differs");
        FUZZ_CHECK(pcm.size() == info.pcm_bytes, "%zu bytes of PCM for a length of %u", pcm.size(), info.pcm_bytes);
        FUZZ_CHECK(once_size == pcm.size() && std::equal(pcm.begin(), pcm.end(), once.begin()),
                   "the PCM data differs from the one-shot decoder's");
    }
}

}  // namespace fuzz_stream_decode_detail

extern "C" int TOLVO_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    fuzz_stream_decode_detail::check(data, size);
    return 0;
}
