// One-value coders on the library's own records: the Rice code of one
// residual, the K rules one estimate at a time and the predictors one pair
// at a time, written from the format. The tests hold the block coders of
// the library against them.
#pragma once

#include <cstdint>

#include "bits.h"
#include "kstate.h"
#include "predictor.h"
#include "stats.h"

namespace ref {

// Codes one residual of a channel (0 mid, 1 ave) with that channel's K, then
// moves K on; with stats, collects the estimate.
void rice_encode(BitWriter* w, KState* ks, const KTables* kt, Statistics* stats, int32_t residual, int channel);
// Reads one residual the same way; throws the library's CodecError for a
// code no encoder writes or a stream that ends. Returns whether it is >= 0.
int rice_decode(BitReader* r, KState* ks, const KTables* kt, Statistics* stats, int32_t* residual, int channel);

// The K rules: moves the channel's K state on by one estimate.
void update_K(KState* ks, const KTables* kt, int newK, int channel);
// The rounded-up mean of `count` entries of a K history.
int block_ave_K(const int32_t* history, int32_t count);
// The estimate of a magnitude, 0 for 0.
int calc_newK(uint32_t magnitude);

// One pair through a predictor mode (1..5) or the frame mode's two order
// codes: direction 0 turns values into residuals, 1 residuals into values;
// the results land in mid_out and ave_out.
void difference_calc(PredictorHistory* ps, PredictorMode mode, int32_t mid, int32_t ave, int direction);
void frame_difference_calc(PredictorHistory* ps, int ave_code, int mid_code, int32_t mid, int32_t ave,
                           int direction);

}  // namespace ref
