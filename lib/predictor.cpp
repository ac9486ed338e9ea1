// Fixed-order, per-value and frame-adaptive polynomial predictors.
#include "predictor.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// The stereo transform: the difference and the average (the halving
// truncates toward zero), or left and right as they are.
inline void to_channels(Stereo stereo, int32_t l, int32_t r, int32_t* mid, int32_t* ave) {
    if (stereo == Stereo::mid_ave) {
        *mid = l - r;
        *ave = r + *mid / 2;
    } else {
        *mid = l;
        *ave = r;
    }
}

// Mode 5 on four history values (h1 newest): the prediction of the order
// that would have predicted h1 best from the values before it; ties keep
// the lower order.
inline int32_t per_value_prediction(int32_t h1, int32_t h2, int32_t h3, int32_t h4) {
    const int32_t a0 = std::abs(h1), a1 = std::abs(h2 - h1), a2 = std::abs(2 * h2 - h3 - h1),
                  a3 = std::abs(3 * (h2 - h3) + h4 - h1);
    // Each later order wins when it beats all lower ones (a tie keeps the
    // lower order); the comparisons run side by side, and the selects are
    // not branches, since the choice changes from value to value.
    auto pick = [](bool c, int32_t a, int32_t b) {
        const int32_t mask = -static_cast<int32_t>(c);
        return (a & mask) | (b & ~mask);
    };
    const int32_t min01 = std::min(a0, a1), min012 = std::min(min01, a2);
    int32_t p = pick(a1 < a0, h1, 0);
    p = pick(a2 < min01, 2 * h1 - h2, p);
    return pick(a3 < min012, 3 * (h1 - h2) + h3, p);
}

// Mode 5 residuals of one channel laid out behind its four values of
// history.
void per_value_residuals(const int32_t* __restrict x, uint32_t n, int32_t* __restrict res) {
    for (uint32_t i = 4; i < n + 4; ++i)
        res[i - 4] = per_value_prediction(x[i - 1], x[i - 2], x[i - 3], x[i - 4]) - x[i];
}

// Residuals of one channel laid out behind its three values of history.
void residuals(int order, const int32_t* x, uint32_t n, int32_t* res) {
    switch (order) {
        case 0:
            for (uint32_t i = 3; i < n + 3; ++i) res[i - 3] = -x[i];
            break;
        case 1:
            for (uint32_t i = 3; i < n + 3; ++i) res[i - 3] = x[i - 1] - x[i];
            break;
        case 2:
            for (uint32_t i = 3; i < n + 3; ++i) res[i - 3] = 2 * x[i - 1] - x[i - 2] - x[i];
            break;
        default:
            for (uint32_t i = 3; i < n + 3; ++i)
                res[i - 3] = 3 * (x[i - 1] - x[i - 2]) + x[i - 3] - x[i];
            break;
    }
}

// Fixed orders restore as prefix sums: order k sums the negated residuals
// k times over, each sum starting from the matching backward difference of
// the history. The arithmetic wraps (in a corrupt stream the values can
// run far outside the audio range before the block is refused, and must
// not overflow on the way), so the sums equal the value-by-value
// recurrence bit for bit. The sums run on vectors of four values of mid
// beside four of ave: each half of a vector sums by itself, and moving
// lanes within a half costs far less than across the halves.
// The helpers take and give vectors by reference: by value they would
// pass differently in the two builds of a kernel.
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef int32_t I32x8 __attribute__((vector_size(32)));
typedef uint64_t U64x4 __attribute__((vector_size(32)));
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef int32_t I32x4 __attribute__((vector_size(16)));

// Lanes of each half where a mask says so become their running sums: the
// sums of two lanes (a shift within 64 bits, no lane moves), then the
// second lane added to the two after it.
inline void running_sum(U32x8& u, const U32x8& mask) {
    // Each even lane goes into the odd lane after it, the high half of the
    // 64 bits on a little-endian host and the low half on a big-endian one.
    const U64x4 pairs = reinterpret_cast<U64x4>(u);
    u += reinterpret_cast<U32x8>(std::endian::native == std::endian::little ? pairs << 32 : pairs >> 32) & mask;
    // A shuffle of u alone and a mask: with zeros in the shuffle GCC moves
    // lanes across the halves.
    const U32x8 upper = mask & U32x8{0, 0, ~0u, ~0u, 0, 0, ~0u, ~0u};
    u += __builtin_shufflevector(u, u, 1, 1, 1, 1, 5, 5, 5, 5) & upper;
}

// Mid and ave of orders MidOrder and AveOrder: one sum of the lanes per
// order of the higher one; the channel of the lower order joins only the
// last of them (its earlier sums keep the lanes as they are).
template <int MidOrder, int AveOrder>
struct FixedPair {
    static constexpr int kSums = MidOrder > AveOrder ? MidOrder : AveOrder;
    // Carries of the sums, innermost first: the last value of each half.
    U32x8 carry[kSums > 0 ? kSums : 1];

    // The halves that take part in sum k.
    static void take_part(int k, U32x8& mask) {
        const uint32_t m = k >= kSums - MidOrder ? ~0u : 0u, a = k >= kSums - AveOrder ? ~0u : 0u;
        mask = U32x8{m, m, m, m, a, a, a, a};
    }

    FixedPair(const int32_t* mh, const int32_t* ah) {
        // The newest value, then its backward differences.
        const auto diffs = [](const int32_t* h, uint32_t* d) {
            const auto h0 = static_cast<uint32_t>(h[0]), h1 = static_cast<uint32_t>(h[1]),
                       h2 = static_cast<uint32_t>(h[2]);
            d[0] = h0, d[1] = h0 - h1, d[2] = h0 - 2 * h1 + h2;
        };
        uint32_t md[3], ad[3];
        diffs(mh, md), diffs(ah, ad);
        for (int k = 0; k < kSums; ++k) {
            // The last sum starts from the newest value, the one before
            // from its difference, and so on.
            const int d = kSums - 1 - k;
            const uint32_t m = k >= kSums - MidOrder ? md[d] : 0, a = k >= kSums - AveOrder ? ad[d] : 0;
            carry[k] = U32x8{m, m, m, m, a, a, a, a};
        }
    }

    // Turns four residuals of each channel into the next four values.
    void next(U32x8& u) {
        if constexpr (kSums == 0) {
            u = -u;
        } else {
            U32x8 mask;
            take_part(0, mask);
            running_sum(u, mask);
            u = carry[0] - u;
            carry[0] = __builtin_shufflevector(u, u, 3, 3, 3, 3, 7, 7, 7, 7) & mask;
            for (int k = 1; k < kSums; ++k) {
                take_part(k, mask);
                running_sum(u, mask);
                u += carry[k];
                carry[k] = __builtin_shufflevector(u, u, 3, 3, 3, 3, 7, 7, 7, 7) & mask;
            }
        }
    }
};

// Four residuals of mid, then four of ave.
inline void load_halves(U32x8& v, const int32_t* mid, const int32_t* ave) {
    U32x4 m, a;
    std::memcpy(&m, mid, sizeof m);
    std::memcpy(&a, ave, sizeof a);
    v = __builtin_shufflevector(m, a, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Undoes the transform on eight pairs, stores the first n (left first in
// memory) and adds the bits that show a sample outside 16 bits to bad.
template <bool Stereo>
inline void store_pairs(const U32x8& mid, const U32x8& ave, int16_t* out, uint32_t n, U32x8& bad) {
    U32x8 l = mid, r = ave;
    if constexpr (Stereo) {
        // The halving truncates toward zero.
        const U32x8 half = reinterpret_cast<U32x8>(reinterpret_cast<I32x8>(mid + (mid >> 31)) >> 1);
        r = ave - half;
        l = mid + r;
    }
    bad |= ((l + 32768u) | (r + 32768u)) >> 16;
    const U32x8 pairs = std::endian::native == std::endian::little ? (l & 0xFFFFu) | r << 16
                                                                   : (r & 0xFFFFu) | l << 16;
    std::memcpy(out, &pairs, 4 * n);
}

// Restores a run of pairs with fixed orders: both channels, the stereo
// transform undone, samples stored. Returns false when a sample falls
// outside 16 bits, which no encoder produces (for the transform: a value
// pair (mid, ave) restores to 16-bit samples exactly when it came from some
// pair of 16-bit samples). The check waits for the run's end: a failing
// run's samples go nowhere.
template <int MidOrder, int AveOrder, bool Stereo>
bool restore_fixed(PredictorHistory* ps, const int32_t* mid_res, const int32_t* ave_res, uint32_t pairs,
                   int16_t* out) {
    if (pairs == 0) {
        ps->mid_out = ps->mid[0];
        ps->ave_out = ps->ave[0];
        return true;
    }
    FixedPair<MidOrder, AveOrder> fp(ps->mid, ps->ave);
    // The newest values restored, kept for the history: the last eight and
    // the eight before, which start as the old history, oldest first.
    U32x8 mid_before{0, 0, 0, 0}, ave_before{0, 0, 0, 0};
    for (int j = 0; j < 4; ++j) {
        mid_before[4 + j] = static_cast<uint32_t>(ps->mid[3 - j]);
        ave_before[4 + j] = static_cast<uint32_t>(ps->ave[3 - j]);
    }
    // Eight pairs at a time, as two vectors of four pairs, regrouped into
    // eight values of each channel for the transform.
    const auto restore8 = [&fp](const int32_t* mr, const int32_t* ar, U32x8& mid, U32x8& ave) {
        U32x8 a, b;
        load_halves(a, mr, ar);
        load_halves(b, mr + 4, ar + 4);
        fp.next(a);
        fp.next(b);
        mid = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
        ave = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    };
    U32x8 bad{}, mid_last = mid_before, ave_last = ave_before;
    const uint32_t full = pairs / 8;
    for (uint32_t v = 0; v < full; ++v) {
        mid_before = mid_last, ave_before = ave_last;
        restore8(mid_res + 8 * v, ave_res + 8 * v, mid_last, ave_last);
        store_pairs<Stereo>(mid_last, ave_last, out + 16 * v, 8, bad);
    }
    // A last part of fewer than eight: residuals past the run are zero, and
    // what they restore to is neither stored nor checked.
    uint32_t n = pairs - 8 * full;
    if (n > 0) {
        int32_t mr[8] = {}, ar[8] = {};
        std::memcpy(mr, mid_res + 8 * full, 4 * n);
        std::memcpy(ar, ave_res + 8 * full, 4 * n);
        U32x8 last_bad{};
        mid_before = mid_last, ave_before = ave_last;
        restore8(mr, ar, mid_last, ave_last);
        store_pairs<Stereo>(mid_last, ave_last, out + 16 * full, n, last_bad);
        const U32x8 lane{0, 1, 2, 3, 4, 5, 6, 7};
        bad |= last_bad & reinterpret_cast<U32x8>(lane < n);
    } else {
        n = 8;
    }
    uint32_t mv[16], av[16];
    std::memcpy(mv, &mid_before, 32), std::memcpy(mv + 8, &mid_last, 32);
    std::memcpy(av, &ave_before, 32), std::memcpy(av + 8, &ave_last, 32);
    for (int j = 0; j < 4; ++j) {
        ps->mid[j] = static_cast<int32_t>(mv[7 + n - j]);
        ps->ave[j] = static_cast<int32_t>(av[7 + n - j]);
    }
    ps->mid_out = ps->mid[0];
    ps->ave_out = ps->ave[0];
    uint32_t any = 0;
    for (int j = 0; j < 8; ++j) any |= bad[j];
    return any == 0;
}

// Mode 5 on both channels at once, mid in lane 0 and ave in lane 1 of a
// vector: each new value is one of the four predictions less the residual,
// chosen by the errors the orders made on the value before. The errors of
// the newest value are the value less each order's prediction of it; the
// choice runs as two pairwise contests and a final, ties to the lower
// order, which is the lowest order of least error.
// The magnitudes compare as signed numbers: they differ from the unsigned
// ones only for an error of at least 2^31, which needs a value outside the
// audio range before it, and such a value fails the block anyway. The
// arithmetic wraps, as in restore_fixed.
struct PerValuePair {
    U32x4 p1, p2, p3;  // the predictions of orders 1 to 3 of the newest value
    U32x4 newest;

    PerValuePair(const int32_t* mh, const int32_t* ah) {
        const auto u = [](int32_t a, int32_t b) { return U32x4{static_cast<uint32_t>(a), static_cast<uint32_t>(b), 0, 0}; };
        const U32x4 h1 = u(mh[1], ah[1]), h2 = u(mh[2], ah[2]), h3 = u(mh[3], ah[3]);
        newest = u(mh[0], ah[0]);
        p1 = h1, p2 = 2 * h1 - h2, p3 = 3 * (h1 - h2) + h3;
    }

    static I32x4 magnitude(U32x4 v) {
        const I32x4 s = reinterpret_cast<I32x4>(v);
        return s < 0 ? -s : s;
    }

    // The next value from its residual. The residual comes off each
    // candidate before the choice, which then is the last step. The
    // compares and the selects stay in one expression: GCC compares a mask
    // kept apart with zero before it selects.
    U32x4 next(U32x4 res) {
        const U32x4 v = newest;
        const U32x4 e1 = v - p1, e2 = v - p2, e3 = v - p3;
        const I32x4 a0 = magnitude(v), a1 = magnitude(e1), a2 = magnitude(e2), a3 = magnitude(e3);
        p1 = v, p2 = v + e1, p3 = p2 + e2;
        const I32x4 b01 = a1 < a0 ? a1 : a0, b23 = a3 < a2 ? a3 : a2;
        newest = b23 < b01 ? (a3 < a2 ? p3 : p2) - res : (p1 & reinterpret_cast<U32x4>(a1 < a0)) - res;
        return newest;
    }
};

// Restores pairs from the values of both channels, interleaved (mid
// first) and readable up to the next multiple of eight pairs; adds the
// bits that show a sample outside 16 bits to bad.
template <bool Stereo>
void store_interleaved(const uint32_t* values, uint32_t pairs, int16_t* out, U32x8& bad) {
    const auto split = [values](uint32_t i, U32x8& mid, U32x8& ave) {
        U32x8 a, b;
        std::memcpy(&a, values + 2 * i, sizeof a);
        std::memcpy(&b, values + 2 * i + 8, sizeof b);
        mid = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        ave = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    };
    U32x8 mid, ave;
    uint32_t i = 0;
    // Whole groups of eight with a store of fixed length.
    for (; i + 8 <= pairs; i += 8) {
        split(i, mid, ave);
        store_pairs<Stereo>(mid, ave, out + 2 * i, 8, bad);
    }
    if (i < pairs) {
        U32x8 part_bad{};
        const uint32_t n = pairs - i;
        split(i, mid, ave);
        store_pairs<Stereo>(mid, ave, out + 2 * i, n, part_bad);
        const U32x8 lane{0, 1, 2, 3, 4, 5, 6, 7};
        bad |= part_bad & reinterpret_cast<U32x8>(lane < n);
    }
}

template <bool Stereo>
bool restore_per_value(PredictorHistory* ps, const int32_t* mid_res, const int32_t* ave_res, uint32_t pairs,
                       int16_t* out) {
    PerValuePair pv(ps->mid, ps->ave);
    // Values a piece at a time behind the four newest before it, oldest
    // first, pairs interleaved; the transform and the check follow each piece.
    constexpr uint32_t kPiece = 64;
    uint32_t values[2 * (4 + kPiece + 8)] = {};
    for (int j = 0; j < 4; ++j) {
        values[2 * j] = static_cast<uint32_t>(ps->mid[3 - j]);
        values[2 * j + 1] = static_cast<uint32_t>(ps->ave[3 - j]);
    }
    U32x8 bad{};
    for (uint32_t done = 0; done < pairs;) {
        const uint32_t n = std::min(pairs - done, kPiece);
        // The residuals interleaved too, each pair one load.
        uint32_t res[2 * kPiece + 2];
        const int32_t *mr = mid_res + done, *ar = ave_res + done;
        for (uint32_t i = 0; i < n; ++i) {
            res[2 * i] = static_cast<uint32_t>(mr[i]);
            res[2 * i + 1] = static_cast<uint32_t>(ar[i]);
        }
        res[2 * n] = res[2 * n + 1] = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Lanes 2 and 3 take the next pair's residuals and go unused.
            U32x4 r;
            std::memcpy(&r, res + 2 * i, sizeof r);
            const U32x4 v = pv.next(r);
            std::memcpy(values + 8 + 2 * i, &v, 8);
        }
        store_interleaved<Stereo>(values + 8, n, out + 2 * done, bad);
        // The newest four pairs to the front, through a register (the
        // two places overlap when the piece is short).
        U32x8 newest;
        std::memcpy(&newest, values + 2 * n, sizeof newest);
        std::memcpy(values, &newest, sizeof newest);
        done += n;
    }
    for (int j = 0; j < 4; ++j) {
        ps->mid[j] = static_cast<int32_t>(values[2 * (3 - j)]);
        ps->ave[j] = static_cast<int32_t>(values[2 * (3 - j) + 1]);
    }
    ps->mid_out = ps->mid[0];
    ps->ave_out = ps->ave[0];
    uint32_t any = 0;
    for (int j = 0; j < 8; ++j) any |= bad[j];
    return any == 0;
}

template <int MidOrder, bool Stereo>
bool restore_fixed_ave(int ave_order, PredictorHistory* ps, const int32_t* mid_res, const int32_t* ave_res,
                       uint32_t pairs, int16_t* out) {
    switch (ave_order) {
        case 0: return restore_fixed<MidOrder, 0, Stereo>(ps, mid_res, ave_res, pairs, out);
        case 1: return restore_fixed<MidOrder, 1, Stereo>(ps, mid_res, ave_res, pairs, out);
        case 2: return restore_fixed<MidOrder, 2, Stereo>(ps, mid_res, ave_res, pairs, out);
        default: return restore_fixed<MidOrder, 3, Stereo>(ps, mid_res, ave_res, pairs, out);
    }
}

template <bool Stereo>
bool restore_fixed_orders(int mid_order, int ave_order, PredictorHistory* ps, const int32_t* mid_res,
                          const int32_t* ave_res, uint32_t pairs, int16_t* out) {
    switch (mid_order) {
        case 0: return restore_fixed_ave<0, Stereo>(ave_order, ps, mid_res, ave_res, pairs, out);
        case 1: return restore_fixed_ave<1, Stereo>(ave_order, ps, mid_res, ave_res, pairs, out);
        case 2: return restore_fixed_ave<2, Stereo>(ave_order, ps, mid_res, ave_res, pairs, out);
        default: return restore_fixed_ave<3, Stereo>(ave_order, ps, mid_res, ave_res, pairs, out);
    }
}

TOLVO_KERNEL
void accumulate_order_sums_body(OrderSums* sums, int32_t trial_mid[3], int32_t trial_ave[3],
                                const int16_t* samples, uint32_t pairs) {
    // Pieces short enough that a 32-bit sum of differences (each at most
    // 524280) cannot overflow; each piece is laid out as one array per
    // channel behind its three values of history, so the loops vectorize.
    constexpr uint32_t kPiece = 1024;
    int32_t mid[kPiece + 3], ave[kPiece + 3];
    mid[0] = trial_mid[2], mid[1] = trial_mid[1], mid[2] = trial_mid[0];
    ave[0] = trial_ave[2], ave[1] = trial_ave[1], ave[2] = trial_ave[0];
    for (uint32_t done = 0; done < pairs;) {
        const uint32_t n = std::min(pairs - done, kPiece);
        const int16_t* s = samples + 2 * done;
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t d = s[2 * i] - s[2 * i + 1];
            mid[i + 3] = d;
            ave[i + 3] = s[2 * i + 1] + d / 2;
        }
        for (const auto& [x, out] : {std::pair{mid, sums->mid}, std::pair{ave, sums->ave}}) {
            int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (uint32_t i = 3; i < n + 3; ++i) {
                s0 += std::abs(x[i]);
                s1 += std::abs(x[i - 1] - x[i]);
                s2 += std::abs(2 * x[i - 1] - x[i - 2] - x[i]);
                s3 += std::abs(3 * (x[i - 1] - x[i - 2]) + x[i - 3] - x[i]);
            }
            out[0] += s0, out[1] += s1, out[2] += s2, out[3] += s3;
        }
        for (int j = 0; j < 3; ++j) mid[j] = mid[n + j], ave[j] = ave[n + j];
        done += n;
    }
    trial_mid[0] = mid[2], trial_mid[1] = mid[1], trial_mid[2] = mid[0];
    trial_ave[0] = ave[2], trial_ave[1] = ave[1], trial_ave[2] = ave[0];
}

}  // namespace

void accumulate_order_sums(OrderSums* sums, int32_t trial_mid[3], int32_t trial_ave[3], const int16_t* samples,
                           uint32_t pairs, bool v3) {
    Kernel<accumulate_order_sums_body>::run(v3, sums, trial_mid, trial_ave, samples, pairs);
}

int choose_order(const int64_t sums[4]) {
    int best = 0;
    for (int o = 1; o < 4; ++o)
        if (sums[o] < sums[best]) best = o;  // strictly smaller: ties keep the lower order
    return best;
}

void precompute_predictor(const PredictorHistory* ps, const int16_t* samples, uint32_t pairs,
                          int32_t* ave_code, int32_t* mid_code, bool v3) {
    int32_t trial_mid[3] = {ps->mid[0], ps->mid[1], ps->mid[2]};
    int32_t trial_ave[3] = {ps->ave[0], ps->ave[1], ps->ave[2]};
    OrderSums sums;
    accumulate_order_sums(&sums, trial_mid, trial_ave, samples, pairs, v3);
    *ave_code = choose_order(sums.ave) + 1;
    *mid_code = choose_order(sums.mid) + 1;
}

namespace {

TOLVO_KERNEL
void predict_block_body(PredictorHistory* ps, BlockOrders orders, Stereo stereo, const int16_t* samples,
                        uint32_t pairs, int32_t* mid_res, int32_t* ave_res) {
    const bool per_frame = orders.mode == PredictorMode::per_frame;
    const int mid_order = per_frame ? orders.mid_order : fixed_order(orders.mode);
    const int ave_order = per_frame ? orders.ave_order : fixed_order(orders.mode);
    constexpr uint32_t kPiece = 1024;
    // Each channel as one array behind its four values of history, oldest
    // first, so that the loops vectorize.
    int32_t mid[kPiece + 4], ave[kPiece + 4];
    for (uint32_t done = 0; done < pairs;) {
        const uint32_t n = std::min(pairs - done, kPiece);
        const int16_t* s = samples + 2 * done;
        for (int j = 0; j < 4; ++j) mid[j] = ps->mid[3 - j], ave[j] = ps->ave[3 - j];
        for (uint32_t i = 0; i < n; ++i)
            to_channels(stereo, s[2 * i], s[2 * i + 1], &mid[i + 4], &ave[i + 4]);
        if (orders.mode == PredictorMode::per_value) {
            per_value_residuals(mid, n, mid_res + done);
            per_value_residuals(ave, n, ave_res + done);
        } else {
            residuals(mid_order, mid + 1, n, mid_res + done);
            residuals(ave_order, ave + 1, n, ave_res + done);
        }
        // The newest four values end the arrays.
        for (int j = 0; j < 4; ++j) {
            ps->mid[j] = mid[n + 3 - j];
            ps->ave[j] = ave[n + 3 - j];
        }
        done += n;
    }
    if (pairs) {
        ps->mid_out = mid_res[pairs - 1];
        ps->ave_out = ave_res[pairs - 1];
    }
}

TOLVO_KERNEL
bool restore_block_body(PredictorHistory* ps, BlockOrders orders, Stereo transform, const int32_t* mid_res,
                        const int32_t* ave_res, uint32_t pairs, int16_t* samples) {
    const bool stereo = transform == Stereo::mid_ave;
    if (orders.mode != PredictorMode::per_value) {
        const bool per_frame = orders.mode == PredictorMode::per_frame;
        const int mid_order = per_frame ? orders.mid_order : fixed_order(orders.mode);
        const int ave_order = per_frame ? orders.ave_order : fixed_order(orders.mode);
        return stereo ? restore_fixed_orders<true>(mid_order, ave_order, ps, mid_res, ave_res, pairs, samples)
                      : restore_fixed_orders<false>(mid_order, ave_order, ps, mid_res, ave_res, pairs, samples);
    }
    // Per-value choice. A value out of range makes the block fail; the
    // samples then go nowhere, so the check waits for the block's end.
    return stereo ? restore_per_value<true>(ps, mid_res, ave_res, pairs, samples)
                  : restore_per_value<false>(ps, mid_res, ave_res, pairs, samples);
}

}  // namespace

void predict_block(PredictorHistory* ps, BlockOrders orders, Stereo stereo, const int16_t* samples,
                   uint32_t pairs, int32_t* mid_res, int32_t* ave_res, bool v3) {
    Kernel<predict_block_body>::run(v3, ps, orders, stereo, samples, pairs, mid_res, ave_res);
}

bool restore_block(PredictorHistory* ps, BlockOrders orders, Stereo stereo, const int32_t* mid_res,
                   const int32_t* ave_res, uint32_t pairs, int16_t* samples, bool v3) {
    return Kernel<restore_block_body>::run(v3, ps, orders, stereo, mid_res, ave_res, pairs, samples);
}
