// The encoding loops: the K of every residual, then the codes packed into
// words, a piece at a time.
#include "bits.h"
#include "k_rules.h"
#include "rice.h"

namespace {

// Appends the code of one residual: sign, unary quotient, K low bits.
[[gnu::always_inline]] inline int put_code(BitSink& sink, int32_t residual, int k) {
    const uint32_t sign = residual >= 0;
    const uint32_t m = magnitude(residual);
    uint32_t q = m >> k;
    const uint32_t low = m & ((1u << k) - 1);
    const uint32_t length = q + static_cast<uint32_t>(k) + 2;
    if (length <= 32) {
        // The q zeros lie between the sign and the stop bit.
        sink.put(sign << (length - 1) | 1u << k | low, static_cast<int>(length));
    } else {
        sink.put(sign, 1);
        for (; q >= 32; q -= 32) sink.put(0, 32);
        if (q) sink.put(0, static_cast<int>(q));
        sink.put(1u << k | low, k + 1);
    }
    return new_k(m);
}

// K for each residual of one channel under encoder 3: the rounded-up mean of
// the last k_history_size estimates. `window` holds, oldest first, the
// estimates already in the ring and then this piece's; the mean before
// residual i is over window[i .. i + size - 1].
// Two residuals a step, the sum moved on by both changes at once, so that
// its chain from one step to the next is a single add.
template <typename K>
inline void window_ks(const int32_t* window, uint32_t n, int32_t size, const uint8_t* mean_of, int32_t* sum, K* ks) {
    int32_t s = *sum;
    uint32_t i = 0;
    for (; i + 1 < n; i += 2) {
        const int32_t first = window[size + i] - window[i];
        int32_t both = first + window[size + i + 1] - window[i + 1];
        // Keeps the compiler from folding the changes into the sum one by one.
        asm("" : "+r"(both));
        ks[i] = mean_of[s];
        ks[i + 1] = mean_of[s + first];
        s += both;
    }
    if (i < n) {
        ks[i] = mean_of[s];
        s += window[size + i] - window[i];
    }
    *sum = s;
}

// The code of one residual as a single field (the q zeros between the sign
// and the stop bit), or a length above 32 for a code that must be written
// piecewise. Written without branches so that the loop vectorizes.
template <typename K>
inline void make_codes(const int32_t* res, const K* ks, uint32_t n, uint32_t* values, uint32_t* lengths) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t m = magnitude(res[i]);
        const uint32_t k = static_cast<uint32_t>(ks[i]);
        const uint32_t length = (m >> k) + k + 2;
        const uint32_t sign = res[i] >= 0;
        values[i] = sign << ((length - 1) & 31) | 1u << k | (m & ((1u << k) - 1));
        lengths[i] = length;
    }
}

// The K each residual of a piece of at most kEncodePiece pairs is coded
// with: the K estimates of every residual, then the K from them (the only
// step that runs from one residual to the next). Bytes for a coder that
// hands them on (encoder 3 alone).
constexpr uint32_t kEncodePiece = 512;
template <int Encoder, bool Stats, typename K = int32_t>
[[gnu::always_inline]] inline void piece_ks(KState* ks, const KTables* kt, Statistics* stats, const int32_t* mr,
                                            const int32_t* ar, uint32_t n, K* k_mid, K* k_ave) {
    const int32_t size = kt->size;
    // Estimates of each channel, behind room for the ring's contents.
    int32_t nk_mid[kHistoryEntries + kEncodePiece], nk_ave[kHistoryEntries + kEncodePiece];
    int32_t* const est_mid = nk_mid + kHistoryEntries;
    int32_t* const est_ave = nk_ave + kHistoryEntries;
    for (uint32_t i = 0; i < n; ++i) {
        est_mid[i] = new_k_by_exponent(magnitude(mr[i]));
        est_ave[i] = new_k_by_exponent(magnitude(ar[i]));
    }
    if constexpr (Encoder == 3) {
        int32_t* ring_mid = ks->mid;
        int32_t* ring_ave = ks->ave;
        int32_t* win_mid = est_mid - size;
        int32_t* win_ave = est_ave - size;
        ring_to_window(ring_mid, size, ks->pos, win_mid);
        ring_to_window(ring_ave, size, ks->pos, win_ave);
        window_ks(win_mid, n, size, kt->mean_of, &ks->window_sum_mid, k_mid);
        window_ks(win_ave, n, size, kt->mean_of, &ks->window_sum_ave, k_ave);
        // The ring takes the newest estimates; each pair moves the
        // position on by one.
        const int32_t pos = static_cast<int32_t>((ks->pos + n) % static_cast<uint32_t>(size));
        window_to_ring(win_mid + n, size, pos, ring_mid);
        window_to_ring(win_ave + n, size, pos, ring_ave);
        ks->pos = pos;
    } else {
        // Encoder 2 moves one K per channel; encoder 1 one K for both,
        // so each channel starts from what the other left.
        int32_t km = ks->mid[0], ka = Encoder == 2 ? ks->ave[0] : 0;
        for (uint32_t i = 0; i < n; ++i) {
            k_mid[i] = km;
            km = halfway(km, est_mid[i]);
            if constexpr (Encoder == 1) ka = km;
            k_ave[i] = ka;
            ka = halfway(ka, est_ave[i]);
            if constexpr (Encoder == 1) km = ka;
        }
        ks->mid[0] = km;
        if constexpr (Encoder == 2) ks->ave[0] = ka;
    }
    if constexpr (Stats) {
        for (uint32_t i = 0; i < n; ++i) {
            collect_K_stats(stats, est_mid[i], 0, static_cast<::Encoder>(Encoder));
            collect_K_stats(stats, est_ave[i], 1, static_cast<::Encoder>(Encoder));
        }
    }
}

// Codes a piece of at most kEncodePiece pairs with the K of each residual:
// the codes, then their packing into words.
template <typename K>
[[gnu::always_inline]] inline void piece_codes(BitSink& sink, const int32_t* mr, const int32_t* ar, const K* k_mid,
                                               const K* k_ave, uint32_t n) {
    uint32_t value_mid[kEncodePiece], value_ave[kEncodePiece], length_mid[kEncodePiece], length_ave[kEncodePiece];
    make_codes(mr, k_mid, n, value_mid, length_mid);
    make_codes(ar, k_ave, n, value_ave, length_ave);
    for (uint32_t i = 0; i < n; ++i) {
        // Most pairs fit one field of up to 32 bits.
        const uint32_t both = length_mid[i] + length_ave[i];
        if (both <= 32) [[likely]] {
            sink.put(value_mid[i] << length_ave[i] | value_ave[i], static_cast<int>(both));
            continue;
        }
        if (length_mid[i] > 32)
            put_code(sink, mr[i], k_mid[i]);
        else
            sink.put(value_mid[i], static_cast<int>(length_mid[i]));
        if (length_ave[i] > 32)
            put_code(sink, ar[i], k_ave[i]);
        else
            sink.put(value_ave[i], static_cast<int>(length_ave[i]));
    }
}

// Codes a block in passes over pieces of it (piece_ks, piece_codes).
template <int Encoder, bool Stats>
void encode_pairs(BitWriter* w, KState* ks, const KTables* kt, Statistics* stats, const int32_t* mid_res,
                  const int32_t* ave_res, uint32_t pairs) {
    int32_t k_mid[kEncodePiece], k_ave[kEncodePiece];
    BitSink sink(w);
    for (uint32_t done = 0; done < pairs; done += kEncodePiece) {
        const uint32_t n = pairs - done < kEncodePiece ? pairs - done : kEncodePiece;
        piece_ks<Encoder, Stats>(ks, kt, stats, mid_res + done, ave_res + done, n, k_mid, k_ave);
        piece_codes(sink, mid_res + done, ave_res + done, k_mid, k_ave, n);
    }
    sink.store();
}

TOLVO_KERNEL
void window_ks_body(KState* ks, const KTables* kt, const int32_t* mid_res, const int32_t* ave_res, uint32_t pairs,
                    uint8_t* k_mid, uint8_t* k_ave) {
    for (uint32_t done = 0; done < pairs; done += kEncodePiece) {
        const uint32_t n = pairs - done < kEncodePiece ? pairs - done : kEncodePiece;
        piece_ks<3, false>(ks, kt, nullptr, mid_res + done, ave_res + done, n, k_mid + done, k_ave + done);
    }
}

TOLVO_KERNEL
void encode_given_ks_body(BitWriter* w, const int32_t* mid_res, const int32_t* ave_res, const uint8_t* k_mid,
                          const uint8_t* k_ave, uint32_t pairs) {
    BitSink sink(w);
    for (uint32_t done = 0; done < pairs; done += kEncodePiece) {
        const uint32_t n = pairs - done < kEncodePiece ? pairs - done : kEncodePiece;
        piece_codes(sink, mid_res + done, ave_res + done, k_mid + done, k_ave + done, n);
    }
    sink.store();
}

TOLVO_KERNEL
void encode_pairs_body(BitWriter* w, KState* ks, const KTables* kt, Statistics* stats, const int32_t* mid_res,
                       const int32_t* ave_res, uint32_t pairs) {
    switch (kt->encoder) {
        case Encoder::single_k:
            return stats ? encode_pairs<1, true>(w, ks, kt, stats, mid_res, ave_res, pairs)
                         : encode_pairs<1, false>(w, ks, kt, stats, mid_res, ave_res, pairs);
        case Encoder::dual_k:
            return stats ? encode_pairs<2, true>(w, ks, kt, stats, mid_res, ave_res, pairs)
                         : encode_pairs<2, false>(w, ks, kt, stats, mid_res, ave_res, pairs);
        default:
            return stats ? encode_pairs<3, true>(w, ks, kt, stats, mid_res, ave_res, pairs)
                         : encode_pairs<3, false>(w, ks, kt, stats, mid_res, ave_res, pairs);
    }
}

}  // namespace

void rice_encode_pairs(BitWriter* w, KState* ks, const KTables* kt, Statistics* stats, const int32_t* mid_res,
                       const int32_t* ave_res, uint32_t pairs, bool v3) {
    Kernel<encode_pairs_body>::run(v3, w, ks, kt, stats, mid_res, ave_res, pairs);
}

void rice_window_ks(KState* ks, const KTables* kt, const int32_t* mid_res, const int32_t* ave_res, uint32_t pairs,
                    uint8_t* k_mid, uint8_t* k_ave, bool v3) {
    Kernel<window_ks_body>::run(v3, ks, kt, mid_res, ave_res, pairs, k_mid, k_ave);
}

void rice_encode_given_ks(BitWriter* w, const int32_t* mid_res, const int32_t* ave_res, const uint8_t* k_mid,
                          const uint8_t* k_ave, uint32_t pairs, bool v3) {
    Kernel<encode_given_ks_body>::run(v3, w, mid_res, ave_res, k_mid, k_ave, pairs);
}

void skip_window(KState* ks, const KTables* kt, const int32_t* last_mid, const int32_t* last_ave, uint32_t pairs) {
    const auto size = static_cast<uint32_t>(kt->size);
    const uint32_t last = pairs < size ? pairs : size;
    auto pos = static_cast<uint32_t>((static_cast<uint64_t>(ks->pos) + pairs - last) % size);
    for (uint32_t i = 0; i < last; ++i) {
        const int32_t nk_mid = new_k_by_exponent(magnitude(last_mid[i]));
        const int32_t nk_ave = new_k_by_exponent(magnitude(last_ave[i]));
        ks->window_sum_mid += nk_mid - ks->mid[pos];
        ks->window_sum_ave += nk_ave - ks->ave[pos];
        ks->mid[pos] = nk_mid;
        ks->ave[pos] = nk_ave;
        pos = pos + 1 == size ? 0 : pos + 1;
    }
    ks->pos = static_cast<int32_t>(pos);
}
