/*
 * Codes residuals one at a time and turns pairs into residuals and back, with state that encoder
 * and decoder move in step. Each Rice call reads K before the code and moves it on afterwards by
 * the estimate of the magnitude just coded, so both sides derive the same K without it being
 * stored. A pair's mid residual must go before its ave one, since the window slot they share
 * advances on ave.
 */
#include "reference/one_value.h"

#include <cstdlib>

#include "codec_error.h"
#include "rice.h"

namespace ref {

namespace {

// Negating as unsigned keeps the lowest int32_t value from overflowing.
uint32_t magnitude_of(int32_t r) { return r < 0 ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r); }

void shift_in(int32_t* h, int32_t value) {
    h[3] = h[2];
    h[2] = h[1];
    h[1] = h[0];
    h[0] = value;
}

// Mode 5: the order that would have predicted the newest value best from
// the values before it; ties keep the lower order.
int best_recent_order(const int32_t* h) {
    // With h = {6, 4, 2, 0} the errors are -6, -2, 0, 0, so order 2 wins the tie with 3.
    const int32_t e[4] = {-h[0], h[1] - h[0], 2 * h[1] - h[2] - h[0], 3 * (h[1] - h[2]) + h[3] - h[0]};
    int best = 0;
    for (int o = 1; o < 4; ++o)
        if (std::abs(e[o]) < std::abs(e[best])) best = o;
    return best;
}

}  // namespace

// Residual -5 with K = 1 gives sign 0, two zeros, the closing one and low bit 1: 00011.
void rice_encode(BitWriter* w, KState* ks, const KTables* kt, Statistics* stats, int32_t residual, int channel) {
    const int k = get_K(ks, kt, channel);
    const uint32_t m = magnitude_of(residual);
    push_bits(w, residual >= 0 ? 1 : 0, 1);
    for (uint32_t q = m >> k; q > 0;) {
        const uint32_t n = q < 32 ? q : 32;
        push_bits(w, 0, static_cast<int>(n));
        q -= n;
    }
    push_bits(w, 1, 1);
    if (k > 0) push_bits(w, m & ((1u << k) - 1), k);
    const int nk = calc_newK(m);
    update_K(ks, kt, nk, channel);
    if (stats) collect_K_stats(stats, nk, channel, kt->encoder);
}

int rice_decode(BitReader* r, KState* ks, const KTables* kt, Statistics* stats, int32_t* residual, int channel) {
    const int k = get_K(ks, kt, channel);
    const uint32_t sign = bit_suck(r, 1);
    uint32_t q = 0;
    while (bit_suck(r, 1) == 0) {
        // Stopping here bounds a long zero run and keeps q << k from overflowing; the low bits can
        // still exceed the limit, hence the second check.
        if (++q > (kMaxMagnitude >> k)) codec_fail(TOLVO_ERROR_CORRUPT);
    }
    const uint32_t m = q << k | (k > 0 ? bit_suck(r, k) : 0);
    if (m > kMaxMagnitude) codec_fail(TOLVO_ERROR_CORRUPT);
    *residual = sign ? static_cast<int32_t>(m) : -static_cast<int32_t>(m);
    const int nk = calc_newK(m);
    update_K(ks, kt, nk, channel);
    if (stats) collect_K_stats(stats, nk, channel, kt->encoder);
    return *residual >= 0;
}

void update_K(KState* ks, const KTables* kt, int newK, int channel) {
    if (kt->encoder == Encoder::dual_k_window) {
        int32_t* history = channel ? ks->ave : ks->mid;
        int32_t& sum = channel ? ks->window_sum_ave : ks->window_sum_mid;
        // The sum changes by the difference alone, so the old entry must be read before it is
        // overwritten.
        sum += newK - history[ks->pos];
        history[ks->pos] = newK;
        if (channel) ks->pos = ks->pos + 1 == kt->size ? 0 : ks->pos + 1;
        return;
    }
    // Halfway to the estimate, rounding up; encoder 1 has one K for both.
    int32_t& k = kt->encoder == Encoder::dual_k && channel ? ks->ave[0] : ks->mid[0];
    // From K = 8, an estimate of 5 gives (8 + 5 + 1) >> 1 = 7.
    k = (k + newK + 1) >> 1;
}

int block_ave_K(const int32_t* history, int32_t count) {
    int32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += history[i];
    return (sum + count - 1) / count;
}

// Gives floor(log2(magnitude - 1)), so 4 yields 1 and 5 yields 2; the early return also keeps 0
// from wrapping around.
int calc_newK(uint32_t magnitude) {
    if (magnitude <= 2) return 0;
    int k = 0;
    for (uint32_t v = magnitude - 1; v > 1; v >>= 1) ++k;
    return k;
}

// Prediction minus input is its own inverse: predicting 10, value 7 gives residual 3, and residual
// 3 gives 7 back.
void difference_calc(PredictorHistory* ps, PredictorMode mode, int32_t mid, int32_t ave, int direction) {
    const auto order_for = [mode](const int32_t* h) {
        return mode == PredictorMode::per_value ? best_recent_order(h) : fixed_order(mode);
    };
    const int mid_order = order_for(ps->mid);
    const int ave_order = order_for(ps->ave);
    ps->mid_out = predict(mid_order, ps->mid) - mid;
    ps->ave_out = predict(ave_order, ps->ave) - ave;
    // The history takes values in both directions, never residuals, so the next predictions agree.
    shift_in(ps->mid, direction ? ps->mid_out : mid);
    shift_in(ps->ave, direction ? ps->ave_out : ave);
}

void frame_difference_calc(PredictorHistory* ps, int ave_code, int mid_code, int32_t mid, int32_t ave,
                           int direction) {
    ps->ave_out = predict(order_of_code(ave_code), ps->ave) - ave;
    ps->mid_out = predict(order_of_code(mid_code), ps->mid) - mid;
    shift_in(ps->mid, direction ? ps->mid_out : mid);
    shift_in(ps->ave, direction ? ps->ave_out : ave);
}

}  // namespace ref
