// Fixed-order, per-value and frame-adaptive polynomial predictors.
#include "predictor.h"

#include <cstdlib>

#include "rice.h"

namespace {

// Index 0 holds the newest value, so the copies run from the oldest slot down. Starting at h[1]
// would smear one value across the whole history.
void shift_in(int32_t* h, int32_t value) {
    h[3] = h[2];
    h[2] = h[1];
    h[1] = h[0];
    h[0] = value;
}

// Mode 5: the order that would have predicted the newest value best from
// the values before it; ties keep the lower order.
int best_recent_order(const int32_t* h) {
    // Each entry is the error an order would have made on h[0] when predicting from h[1] to h[3].
    // With h = {10, 7, 4, 1} the errors are -10, -3, 0 and 0, so the tie gives order 2.
    const int32_t e[4] = {-h[0], h[1] - h[0], 2 * h[1] - h[2] - h[0],
                          3 * (h[1] - h[2]) + h[3] - h[0]};
    int best = 0;
    for (int o = 1; o < 4; ++o)
        if (std::abs(e[o]) < std::abs(e[best])) best = o;
    return best;
}

// Modes 1 to 4 stand for the fixed orders 0 to 3. Mode 5 works its order out from values both
// encoder and decoder already have, so no order has to be sent.
int order_for(uint16_t mode, const int32_t* h) {
    return mode == 5 ? best_recent_order(h) : mode - 1;
}

// Coefficients of the three newest values in each order's prediction.
struct Taps {
    int32_t c1, c2, c3;
};
// The rows continue a constant, a straight line and a parabola after the zero predictor in row 0.
// After 1, 4, 9 the last row gives 3*9 - 3*4 + 1 = 16.
constexpr Taps kTaps[4] = {{0, 0, 0}, {1, 0, 0}, {2, -1, 0}, {3, -3, 1}};

// The stereo transform: the difference and the average (the halving
// truncates toward zero), or left and right as they are.
inline void to_channels(int use_stereo, int32_t l, int32_t r, int32_t* mid, int32_t* ave) {
    // Nothing is lost in the halving, because restore_block subtracts the same truncated half. For
    // l = 3, r = 6, mid is -3 and ave is 6 - 1 = 5; going back, r = 5 + 1 = 6 and l = -3 + 6 = 3.
    if (use_stereo == 1) {
        *mid = l - r;
        *ave = r + *mid / 2;
    } else {
        *mid = l;
        *ave = r;
    }
}

// One channel of a block with a fixed order: residuals and history.
void predict_channel(Taps t, int32_t* h, const int32_t* values, uint32_t pairs, int32_t* res) {
    int32_t h1 = h[0], h2 = h[1], h3 = h[2], h4 = h[3];
    for (uint32_t i = 0; i < pairs; ++i) {
        // The value is read before the residual is written, so values and res may be the same
        // array, as they are in predict_block.
        const int32_t x = values[i];
        res[i] = t.c1 * h1 + t.c2 * h2 + t.c3 * h3 - x;
        // No tap uses h4, but it is carried along because best_recent_order needs four values when
        // a later block uses mode 5.
        h4 = h3;
        h3 = h2;
        h2 = h1;
        h1 = x;
    }
    h[0] = h1;
    h[1] = h2;
    h[2] = h3;
    h[3] = h4;
}

// Decoding counterpart: each restored value feeds the next prediction. Stops
// at the first value outside [lo, hi], which no encoder produces; so the
// history never holds such a value and the arithmetic stays far from overflow.
bool restore_channel(Taps t, int32_t* h, const int32_t* res, uint32_t pairs, int32_t* values,
                     int32_t lo, int32_t hi) {
    int32_t h1 = h[0], h2 = h[1], h3 = h[2], h4 = h[3];
    bool ok = true;
    for (uint32_t i = 0; i < pairs; ++i) {
        const int32_t x = t.c1 * h1 + t.c2 * h2 + t.c3 * h3 - res[i];
        // One unsigned comparison covers both bounds: a value below lo makes x - lo negative,
        // which wraps to a huge number. With lo = -32768 and hi = 32767, x = -32769 becomes
        // 0xFFFFFFFF, well above 65535.
        if (static_cast<uint32_t>(x - lo) > static_cast<uint32_t>(hi - lo)) {
            ok = false;
            break;
        }
        values[i] = x;
        h4 = h3;
        h3 = h2;
        h2 = h1;
        h1 = x;
    }
    // The history is written back after a failure too, and then ends with the last accepted value.
    h[0] = h1;
    h[1] = h2;
    h[2] = h3;
    h[3] = h4;
    return ok;
}

}  // namespace

void zero_predictor_table(PredictorState* ps, const RunContext* ctx) {
    *ps = PredictorState{};
    // This has to follow the clearing above, which would otherwise wipe the K histories and window
    // sums that reset_K fills in.
    reset_K(ps, ctx->encoder, ctx->k_history_size);
}

// A residual is prediction minus value, so value is prediction minus residual and the same
// subtraction serves both ways. With direction 0 the inputs are values and the outputs residuals;
// otherwise the roles swap. Both orders are settled before the histories move.
void difference_calc(PredictorState* ps, uint16_t mode, int32_t mid, int32_t ave, int direction) {
    const int mid_order = order_for(mode, ps->mid_history);
    const int ave_order = order_for(mode, ps->ave_history);
    ps->mid_out = predict(mid_order, ps->mid_history) - mid;
    ps->ave_out = predict(ave_order, ps->ave_history) - ave;
    // The history must take the channel value, never the residual, or encoder and decoder would
    // predict from different numbers.
    shift_in(ps->mid_history, direction ? ps->mid_out : mid);
    shift_in(ps->ave_history, direction ? ps->ave_out : ave);
}

// Same arithmetic as difference_calc, but each channel brings its own order code instead of
// sharing a mode.
void frame_difference_calc(PredictorState* ps, uint16_t ave_code, uint16_t mid_code, int32_t mid,
                           int32_t ave, int direction) {
    ps->ave_out = predict(order_of_code(ave_code), ps->ave_history) - ave;
    ps->mid_out = predict(order_of_code(mid_code), ps->mid_history) - mid;
    shift_in(ps->mid_history, direction ? ps->mid_out : mid);
    shift_in(ps->ave_history, direction ? ps->ave_out : ave);
}

void collect_prediction_stats(CodecState* cs, int32_t mid, int32_t ave) {
    PredictorState* ps = &cs->predictor_state;
    // The first value sets both bounds. Comparing it with the starting contents instead could
    // leave a bound that no value ever reached.
    if (ps->pd_count_ave == 0) {
        ps->pd_low_ave = ps->pd_high_ave = ave;
    } else {
        if (ave < ps->pd_low_ave) ps->pd_low_ave = ave;
        if (ave > ps->pd_high_ave) ps->pd_high_ave = ave;
    }
    if (ps->pd_count_mid == 0) {
        ps->pd_low_mid = ps->pd_high_mid = mid;
    } else {
        if (mid < ps->pd_low_mid) ps->pd_low_mid = mid;
        if (mid > ps->pd_high_mid) ps->pd_high_mid = mid;
    }
    ps->pd_count_mid += 1;
    ps->pd_sum_mid += std::abs(mid);
    ps->pd_count_ave += 1;
    ps->pd_sum_ave += std::abs(ave);
}

// Tries all four orders in one pass and sums the absolute residuals of each. Results are added to
// sums and the trial histories are handed back, so a longer stretch can be measured over several
// calls.
void accumulate_order_sums(OrderSums* sums, int32_t trial_mid[3], int32_t trial_ave[3],
                           const int16_t* samples, uint32_t pairs) {
    int32_t m1 = trial_mid[0], m2 = trial_mid[1], m3 = trial_mid[2];
    int32_t a1 = trial_ave[0], a2 = trial_ave[1], a3 = trial_ave[2];
    // With difference values up to 65535, an order 3 residual can reach 8 * 65535 = 524280, so a
    // 32-bit sum could overflow after about 4,100 pairs.
    int64_t sm0 = 0, sm1 = 0, sm2 = 0, sm3 = 0, sa0 = 0, sa1 = 0, sa2 = 0, sa3 = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        const int32_t l = samples[2 * i], r = samples[2 * i + 1];
        const int32_t mid = l - r, ave = r + mid / 2;
        sm0 += std::abs(mid);
        sm1 += std::abs(m1 - mid);
        sm2 += std::abs(2 * m1 - m2 - mid);
        sm3 += std::abs(3 * (m1 - m2) + m3 - mid);
        sa0 += std::abs(ave);
        sa1 += std::abs(a1 - ave);
        sa2 += std::abs(2 * a1 - a2 - ave);
        sa3 += std::abs(3 * (a1 - a2) + a3 - ave);
        m3 = m2, m2 = m1, m1 = mid;
        a3 = a2, a2 = a1, a1 = ave;
    }
    sums->mid[0] += sm0, sums->mid[1] += sm1, sums->mid[2] += sm2, sums->mid[3] += sm3;
    sums->ave[0] += sa0, sums->ave[1] += sa1, sums->ave[2] += sa2, sums->ave[3] += sa3;
    trial_mid[0] = m1, trial_mid[1] = m2, trial_mid[2] = m3;
    trial_ave[0] = a1, trial_ave[1] = a2, trial_ave[2] = a3;
}

int choose_order(const int64_t sums[4]) {
    int best = 0;
    for (int o = 1; o < 4; ++o)
        if (sums[o] < sums[best]) best = o;  // strictly smaller: ties keep the lower order
    return best;
}

void precompute_predictor(const CodecState* cs, const PcmBlock* block, int32_t* ave_code,
                          int32_t* mid_code) {
    const PredictorState* ps = &cs->predictor_state;
    // The trial runs on copies, so measuring leaves the real histories where the actual prediction
    // must start.
    int32_t trial_mid[3] = {ps->mid_history[0], ps->mid_history[1], ps->mid_history[2]};
    int32_t trial_ave[3] = {ps->ave_history[0], ps->ave_history[1], ps->ave_history[2]};
    OrderSums sums;
    accumulate_order_sums(&sums, trial_mid, trial_ave, block->samples.data(), block->count / 2);
    *ave_code = choose_order(sums.ave) + 1;
    *mid_code = choose_order(sums.mid) + 1;
}

void predict_block(PredictorState* ps, BlockOrders orders, int use_stereo, const int16_t* samples,
                   uint32_t pairs, int32_t* mid_res, int32_t* ave_res) {
    // The order may change after every pair here, so the block cannot be split into one loop per
    // channel.
    if (orders.mode == 5) {
        for (uint32_t i = 0; i < pairs; ++i) {
            int32_t mid, ave;
            to_channels(use_stereo, samples[2 * i], samples[2 * i + 1], &mid, &ave);
            difference_calc(ps, 5, mid, ave, 0);
            mid_res[i] = ps->mid_out;
            ave_res[i] = ps->ave_out;
        }
        return;
    }
    // Channel values first (the residual arrays hold them for a moment),
    // then one tight loop per channel.
    for (uint32_t i = 0; i < pairs; ++i)
        to_channels(use_stereo, samples[2 * i], samples[2 * i + 1], &mid_res[i], &ave_res[i]);
    // Mode 6 carries a separate order for each channel, already in the range 0 to 3 that indexes
    // kTaps; the other modes use one order for both.
    const int mid_order = orders.mode == 6 ? orders.mid_order : orders.mode - 1;
    const int ave_order = orders.mode == 6 ? orders.ave_order : orders.mode - 1;
    predict_channel(kTaps[mid_order], ps->mid_history, mid_res, pairs, mid_res);
    predict_channel(kTaps[ave_order], ps->ave_history, ave_res, pairs, ave_res);
    if (pairs) {
        ps->mid_out = mid_res[pairs - 1];
        ps->ave_out = ave_res[pairs - 1];
    }
}

bool restore_block(PredictorState* ps, BlockOrders orders, int use_stereo, const int32_t* mid_res,
                   const int32_t* ave_res, uint32_t pairs, int16_t* samples) {
    // What the encoder can produce: the difference of two samples, or a sample.
    const int32_t mid_lo = use_stereo == 1 ? -65535 : -32768;
    // The difference spans twice the sample range: 32767 - (-32768) = 65535.
    const int32_t mid_hi = use_stereo == 1 ? 65535 : 32767;
    int32_t mid_buf[2048], ave_buf[2048];
    for (uint32_t done = 0; done < pairs;) {
        // Work goes in chunks that fit the stack buffers; 5000 pairs are done as 2048, 2048 and
        // 904. The histories in ps carry the prediction across the joins.
        const uint32_t n = pairs - done < 2048 ? pairs - done : 2048;
        const int32_t* mr = mid_res + done;
        const int32_t* ar = ave_res + done;
        if (orders.mode == 5) {
            for (uint32_t i = 0; i < n; ++i) {
                difference_calc(ps, 5, mr[i], ar[i], 1);
                mid_buf[i] = ps->mid_out;
                ave_buf[i] = ps->ave_out;
                // difference_calc has already put the value into the history, so the loop must
                // leave before the next prediction uses it.
                if (ps->mid_out < mid_lo || ps->mid_out > mid_hi || ps->ave_out < -32768 ||
                    ps->ave_out > 32767)
                    return false;
            }
        } else {
            const int mid_order = orders.mode == 6 ? orders.mid_order : orders.mode - 1;
            const int ave_order = orders.mode == 6 ? orders.ave_order : orders.mode - 1;
            if (!restore_channel(kTaps[mid_order], ps->mid_history, mr, n, mid_buf, mid_lo, mid_hi) ||
                !restore_channel(kTaps[ave_order], ps->ave_history, ar, n, ave_buf, -32768, 32767))
                return false;
        }
        uint32_t out_of_range = 0;
        int16_t* out = samples + 2 * done;
        for (uint32_t i = 0; i < n; ++i) {
            int32_t l = mid_buf[i], r = ave_buf[i];
            if (use_stereo == 1) {
                r = ave_buf[i] - mid_buf[i] / 2;
                l = mid_buf[i] + r;
            }
            // A valid sample plus 32768 fits in 16 bits, and anything else sets a higher bit, so a
            // single test after the loop covers the chunk. Channels can be in range while the
            // samples are not: mid = 65535 with ave = 0 gives r = -32767 and l = 32768.
            out_of_range |= static_cast<uint32_t>(l + 32768) | static_cast<uint32_t>(r + 32768);
            out[2 * i] = static_cast<int16_t>(l);
            out[2 * i + 1] = static_cast<int16_t>(r);
        }
        // By now the chunk has been written to samples, so on false the caller must not use the
        // contents.
        if (out_of_range > 0xFFFF) return false;
        ps->mid_out = mid_buf[n - 1];
        ps->ave_out = ave_buf[n - 1];
        done += n;
    }
    return true;
}
