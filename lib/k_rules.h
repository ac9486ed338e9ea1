// The rules that set K, the parameter of each code, from the magnitudes
// already coded: shared by the encoding and the decoding loops, which must
// follow them to the bit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "kstate.h"

// K estimate of one magnitude: 0 for 0, 1 and 2, else floor(log2(m - 1)),
// so a power of two 2^n gives n - 1.
constexpr int new_k(uint32_t m) {
    // (m - 1) | 1 maps 1 and 2 to 1, and m - (m != 0) maps 0 to 0 first, so
    // the scan never sees zero.
    return 31 - std::countl_zero((m - (m != 0)) | 1u);
}

// Encoders 1 and 2 move K halfway toward each new estimate, rounding up.
inline int halfway(int k, int new_estimate) { return (k + new_estimate + 1) >> 1; }

// newK of the small magnitudes that make up most of a stream, one load away.
struct SmallNewK {
    uint8_t of[4096];
    constexpr SmallNewK() : of() {
        for (uint32_t m = 0; m < 4096; ++m) of[m] = static_cast<uint8_t>(new_k(m));
    }
};
inline constexpr SmallNewK kSmallNewK;

inline int new_k_fast(uint32_t m) { return m < 4096 ? kSmallNewK.of[m] : new_k(m); }

inline uint32_t magnitude(int32_t r) {
    return r < 0 ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r);
}

// newK through the exponent of a float: exact, since every magnitude of a
// valid residual is far below 2^24; written so that the loop vectorizes.
inline int32_t new_k_by_exponent(uint32_t m) {
    const float f = static_cast<float>(static_cast<int32_t>((m - (m != 0)) | 1u));
    // __builtin_bit_cast: the C++ library of some toolchains (emscripten's)
    // lacks std::bit_cast; every compiler here has the builtin.
    return static_cast<int32_t>((__builtin_bit_cast(uint32_t, f) >> 23) - 127);
}

// The K history rings, oldest entry first from the write position, as one
// array (a window), and back.
inline void ring_to_window(const int32_t* ring, int32_t size, int32_t pos, int32_t* window) {
    std::memcpy(window, ring + pos, sizeof(int32_t) * static_cast<size_t>(size - pos));
    std::memcpy(window + (size - pos), ring, sizeof(int32_t) * static_cast<size_t>(pos));
}
inline void window_to_ring(const int32_t* window, int32_t size, int32_t pos, int32_t* ring) {
    std::memcpy(ring + pos, window, sizeof(int32_t) * static_cast<size_t>(size - pos));
    std::memcpy(ring, window + (size - pos), sizeof(int32_t) * static_cast<size_t>(pos));
}

// The K of a channel's next code (channel 0 mid, 1 ave).
int get_K(const KState* ks, const KTables* kt, int channel);
