// Polynomial predictors of order 0 to 3: fixed, chosen per value, or chosen
// per frame. A difference is always the prediction minus the value, so the
// same arithmetic turns values into differences and differences into values.
#pragma once

#include <cstdint>

#include "records.h"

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

void zero_predictor_table(PredictorState* ps, const RunContext* ctx);
void difference_calc(PredictorState* ps, uint16_t mode, int32_t mid, int32_t ave, int direction);
void frame_difference_calc(PredictorState* ps, uint16_t ave_code, uint16_t mid_code, int32_t mid,
                           int32_t ave, int direction);
void collect_prediction_stats(CodecState* cs, int32_t mid, int32_t ave);

// Sums of absolute differences that each order would give, per channel.
struct OrderSums {
    int64_t mid[4] = {};
    int64_t ave[4] = {};
};
// Adds the differences of `pairs` pairs to the sums. trial_mid and trial_ave
// are running three-value histories (newest first), fed the stereo-transformed
// values whatever the coding transform is.
void accumulate_order_sums(OrderSums* sums, int32_t trial_mid[3], int32_t trial_ave[3],
                           const int16_t* samples, uint32_t pairs);
// Lowest sum wins; ties go to the lower order.
int choose_order(const int64_t sums[4]);
// Chooses the order codes of the block held in `block`.
void precompute_predictor(const CodecState* cs, const PcmBlock* block, int32_t* ave_code,
                          int32_t* mid_code);

// Predictor mode of a block: 1..5 as in the header, or 6 with the frame's
// two orders.
struct BlockOrders {
    uint16_t mode;
    int mid_order;
    int ave_order;
};
// Encoding: turns `pairs` interleaved sample pairs into residuals.
void predict_block(PredictorState* ps, BlockOrders orders, int use_stereo, const int16_t* samples,
                   uint32_t pairs, int32_t* mid_res, int32_t* ave_res);
// Decoding: turns residuals back into interleaved samples. Returns false when
// a restored value is one no encoder can produce (a corrupt stream).
bool restore_block(PredictorState* ps, BlockOrders orders, int use_stereo, const int32_t* mid_res,
                   const int32_t* ave_res, uint32_t pairs, int16_t* samples);
