// The work of the decoding runs of encoder 3 (a window of 18 or more),
// which the portable loop in rice_decode.cpp and the hand-written x86-64 loop in
// rice_x86_64.cpp share, and the cache of stream bits they start from.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kstate.h"

// Encoder 3 with a window of at least 18 entries: one estimate (at most 18)
// moves the rounded-up mean by at most one, so the K after a window sum P
// and one more estimate is mean(P), plus one when the estimate reaches a
// threshold; estimates grow with the magnitude, so that is a compare with
// the magnitude itself. K then waits on the last magnitude alone instead
// of on its estimate, a sum and a second load.
struct KStep {
    uint32_t limit;  // largest magnitude that leaves the mean at mean(P)
    uint32_t mean;   // mean(P)
};
struct KSteps {
    int32_t size = 0;
    // Beside the steps so that one register reaches both.
    uint8_t new_k_of[4096];
    KStep of[18 * kHistoryEntries + 1];
};

// What the encoder-3 runs read and write from pair to pair, in one place
// so that one register reaches all of it: the reader's copy of the words
// (first, so that the work's address is the copy's), the K steps, the
// window of estimates, mid and ave interleaved, oldest first as the
// encoder keeps it (written back to the rings after each piece), and what
// the scan below writes: magnitudes, what their signs come from, and its
// state beyond the registers.
constexpr uint32_t kSwapWords = 512;
constexpr uint32_t kWorkPairs = 1024;
struct Encoder3Work {
    uint32_t swapped[kSwapWords];
    KSteps steps;
    uint32_t win[2 * (kHistoryEntries + kWorkPairs)];
    alignas(8) uint32_t res[2 * kWorkPairs];  // mid, then ave
    uint64_t sign[2 * kWorkPairs];  // mid: the code's bits; ave: the mid length less one
    uint64_t slots[1];          // the end of the run

    // For b bits at hand before a top-up, the bytes it moves on.
    uint8_t topup_bytes[64];
};

// The 64 stream bits from bit `at` of the copy, first bit on top; the
// first 57 are always the stream's.
[[gnu::always_inline]] inline uint64_t bits_at(const uint8_t* bytes, uint64_t at) {
    uint64_t v;
    std::memcpy(&v, bytes + (at >> 3), 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v << (at & 7);
}

// A cache over the copy for the fast runs: `avail` bits on top of `cache`
// are the stream's from the position on, and they end at byte `bp` of the
// copy. A top-up loads the 8 bytes at bp, whose address was known one pair
// before, so the load stays off the chain from one pair to the next.
struct PairCache {
    uint64_t cache;
    uint64_t bp;
    uint32_t avail;

    [[gnu::always_inline]] PairCache(const uint8_t* bytes, uint64_t at)
        : cache(bits_at(bytes, at)), bp((at >> 3) + 7), avail(56 - static_cast<uint32_t>(at & 7)) {}

    // At least 56 bits on top afterwards. The bits below the counted ones
    // are the stream's or zeros, so ORing the stream's bits in is right.
    [[gnu::always_inline]] void top_up(const uint8_t* bytes) {
        uint64_t v;
        std::memcpy(&v, bytes + bp, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        cache |= v >> avail;
        bp += (63 - avail) >> 3;
        avail |= 56;
    }

    [[gnu::always_inline]] void take(uint32_t length) {
        cache <<= length;
        avail -= length;
    }

    uint64_t at() const { return 8 * bp - avail; }
};

#ifdef TOLVO_SCAN
// Whether the processor runs the hand-written loop (BMI2, LZCNT, MOVBE).
bool scan_supported();
// Pairs i to stop of a piece through the hand-written loop, while they fit
// its step; returns where it stopped. See rice_x86_64.cpp.
size_t scan_run3(Encoder3Work* w, uint32_t* fresh, size_t i, size_t stop, PairCache& pc, uint32_t& p_mid_ref,
                 uint32_t& p_ave_ref, uint32_t& k_mid_ref, uint32_t& k_ave_ref);
#endif
