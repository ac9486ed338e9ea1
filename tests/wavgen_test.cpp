// Checks on the WAV synthesis helpers that other tests build their inputs
// with. A wrong byte here would make reader and round-trip tests pass or
// fail for the wrong reason, so the layouts are pinned against literals.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/wavgen.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wavgen::WavBuilder;

// Reads a little-endian 32-bit field. There is no bounds check, so callers must first make sure
// that at + 3 lies inside the buffer.
uint32_t u32_at(const Bytes& b, size_t at) {
    // The bytes promote to int before shifting. Only the top byte needs the cast, because a value
    // of 0x80 or more shifted by 24 would not fit in a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(WavgenTest, CanonicalHeaderBytes) {
    const Bytes data(1000, 0x5A);
    const Bytes wav = wavgen::canonical_wav(data);
    const Bytes expected_header = {
        'R', 'I', 'F', 'F', 0x0C, 0x04, 0x00, 0x00,  // riff_length 1036
        'W', 'A', 'V', 'E',
        'f', 'm', 't', ' ', 0x10, 0x00, 0x00, 0x00,  // fmt length 16
        0x01, 0x00,                                  // PCM
        0x02, 0x00,                                  // 2 channels
        0x44, 0xAC, 0x00, 0x00,                      // 44100 Hz
        0x10, 0xB1, 0x02, 0x00,                      // 176400 bytes/s
        0x04, 0x00,                                  // block align 4
        0x10, 0x00,                                  // 16 bits
        'd', 'a', 't', 'a', 0xE8, 0x03, 0x00, 0x00,  // data length 1000
    };
    // ASSERT rather than EXPECT: the slices below step 44 bytes past begin(), which is only valid
    // once the size is known.
    ASSERT_EQ(wav.size(), 1044u);
    EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 44), expected_header);
    EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), data);
}

TEST(WavgenTest, CanonicalOddAndPartialFrameLengths) {
    // Apart from 0, none of these lengths is a multiple of the 4-byte frame, and 1, 3, 5 and 1001
    // are odd as well.
    for (size_t n : {0u, 1u, 2u, 3u, 5u, 1001u}) {
        SCOPED_TRACE(n);
        Bytes data(n);
        // The pattern runs 1, 8, 15 and so on, wrapping modulo 256. Neighbouring bytes always
        // differ, so a shifted or repeated byte shows up in the comparison.
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        const Bytes wav = wavgen::canonical_wav(data);
        ASSERT_EQ(wav.size(), 44 + n);  // no pad byte appended
        // Both length fields count the exact bytes, without rounding: n = 5 gives 41 here and 5 at
        // offset 40.
        EXPECT_EQ(u32_at(wav, 4), n + 36);
        EXPECT_EQ(u32_at(wav, 40), n);
        EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), data);
    }
}

TEST(WavgenTest, BuilderPadAndTruncation) {
    const Bytes odd = {0xA1, 0xA2, 0xA3};
    struct Case {
        const char* name;
        // Held by value: the chained calls return a reference to a temporary, which is copied in
        // here before it goes away.
        WavBuilder builder;
        Bytes expected;  // whole file
    };
    // In the first case riff_length is 4 (form type) + 8 (chunk header) + 3 (body) + 1 (pad) = 16,
    // while the chunk's own length stays 3 because it leaves the pad out.
    const Case cases[] = {
        {"odd chunk padded", WavBuilder().chunk("abcd", odd),
         {'R', 'I', 'F', 'F', 16, 0, 0, 0, 'W', 'A', 'V', 'E',
          'a', 'b', 'c', 'd', 3, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0x00}},
        {"odd chunk unpadded", WavBuilder().chunk("abcd", odd, WavBuilder::Pad::no),
         {'R', 'I', 'F', 'F', 15, 0, 0, 0, 'W', 'A', 'V', 'E',
          'a', 'b', 'c', 'd', 3, 0, 0, 0, 0xA1, 0xA2, 0xA3}},
        {"even chunk never padded", WavBuilder().chunk("abcd", {0xB1, 0xB2}),
         {'R', 'I', 'F', 'F', 14, 0, 0, 0, 'W', 'A', 'V', 'E',
          'a', 'b', 'c', 'd', 2, 0, 0, 0, 0xB1, 0xB2}},
        {"declared data length, pad follows real body",
         WavBuilder().data(odd, 0xFFFFFFFF),
         {'R', 'I', 'F', 'F', 16, 0, 0, 0, 'W', 'A', 'V', 'E',
          'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 0xA2, 0xA3, 0x00}},
        {"truncated inside chunk header; riff_length still full",
         WavBuilder().chunk("abcd", odd).truncate(14),
         {'R', 'I', 'F', 'F', 16, 0, 0, 0, 'W', 'A', 'V', 'E', 'a', 'b'}},
        {"truncated to nothing", WavBuilder().chunk("abcd", odd).truncate(0), {}},
        {"truncation past the end is a no-op", WavBuilder().truncate(100),
         {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT lets the remaining cases run after a mismatch, and the trace names the one that
        // failed.
        EXPECT_EQ(c.builder.bytes(), c.expected);
    }
}

TEST(WavgenTest, BuilderExtensibleFmtLayout) {
    const Bytes wav = WavBuilder().fmt(wavgen::FmtChunk::extensible()).bytes();
    const Bytes expected_chunk = {
        'f', 'm', 't', ' ', 40, 0, 0, 0,
        0xFE, 0xFF, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00,  // tag, channels, rate
        0x10, 0xB1, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00,  // byte rate, align, bits
        22, 0, 16, 0, 0x03, 0x00, 0x00, 0x00,            // cb_size, valid bits, mask
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,  // PCM sub-format GUID
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
    };
    // 12 bytes of RIFF header, then an 8-byte chunk header and the 40-byte body, 60 in all.
    ASSERT_EQ(wav.size(), 12 + expected_chunk.size());
    EXPECT_EQ(Bytes(wav.begin() + 12, wav.end()), expected_chunk);
}

}  // namespace
