// Polynomial predictors of order 0 to 3: fixed, chosen per value, or chosen
// per frame. A difference is always the prediction minus the value, so the
// same arithmetic turns values into differences and differences into values.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "settings.h"

// The newest values of each coding channel (newest first) and the results
// of the last pair: residuals when encoding, values when decoding.
struct PredictorHistory {
    int32_t mid[4] = {};
    int32_t ave[4] = {};
    int32_t mid_out = 0;
    int32_t ave_out = 0;
};

// Prediction of the next value from a history h (h[0] newest).
inline int32_t predict(int order, const int32_t* h) {
    switch (order) {
        case 0: return 0;
        case 1: return h[0];
        case 2: return 2 * h[0] - h[1];
        default: return 3 * (h[0] - h[1]) + h[2];
    }
}

// Order named by a frame's 3-bit order code; codes no encoder writes mean 3.
inline int order_of_code(int code) { return code >= 1 && code <= 4 ? code - 1 : 3; }

// Sums of absolute differences that each order would give, per channel.
struct OrderSums {
    int64_t mid[4] = {};
    int64_t ave[4] = {};
};
// Adds the differences of `pairs` pairs to the sums. trial_mid and trial_ave
// are running three-value histories (newest first), fed the stereo-transformed
// values whatever the coding transform is.
// The kernels take the build `v3` says (see kernel.h).
void accumulate_order_sums(OrderSums* sums, int32_t trial_mid[3], int32_t trial_ave[3],
                           const int16_t* samples, uint32_t pairs, bool v3 = processor_runs_v3());
// Lowest sum wins; ties go to the lower order.
int choose_order(const int64_t sums[4]);
// Chooses the order codes of a frame of `pairs` pairs that follows `history`.
void precompute_predictor(const PredictorHistory* history, const int16_t* samples, uint32_t pairs,
                          int32_t* ave_code, int32_t* mid_code, bool v3 = processor_runs_v3());

// The orders of a block: those of a fixed mode, per value, or the frame's two.
struct BlockOrders {
    PredictorMode mode;
    int mid_order;
    int ave_order;
};
// Encoding: turns `pairs` interleaved sample pairs into residuals.
void predict_block(PredictorHistory* ps, BlockOrders orders, Stereo stereo, const int16_t* samples,
                   uint32_t pairs, int32_t* mid_res, int32_t* ave_res, bool v3 = processor_runs_v3());
// Decoding: turns residuals back into interleaved samples. Returns false when
// a restored value is one no encoder can produce (a corrupt stream).
bool restore_block(PredictorHistory* ps, BlockOrders orders, Stereo stereo, const int32_t* mid_res,
                   const int32_t* ave_res, uint32_t pairs, int16_t* samples, bool v3 = processor_runs_v3());
