// Adaptive pseudo-Rice codes: a sign bit (1 for zero or more), the magnitude
// shifted right by K in unary (zeros closed by a one), then the K low bits.
// K follows the magnitudes already coded, so it is never stored.
#pragma once

#include <bit>
#include <cstdint>

#include "records.h"

// The largest residual magnitude 16-bit audio can produce: order 3 on the
// difference channel, 8 * 65535. Anything larger marks a corrupt stream.
inline constexpr uint32_t kMaxMagnitude = 524280;

// K estimate of one magnitude: 0 for 0, 1 and 2, else floor(log2(m - 1)),
// so a power of two 2^n gives n - 1.
constexpr int new_k(uint32_t m) {
    // (m - 1) | 1 maps 1 and 2 to 1, and m - (m != 0) maps 0 to 0 first, so
    // the scan never sees zero.
    return 31 - std::countl_zero((m - (m != 0)) | 1u);
}

int get_K(const PredictorState* ps, int channel, uint16_t encoder, int32_t k_history_size);
int calc_newK(uint32_t magnitude, const PredictorState* ps);
int lookup_newK(uint32_t magnitude, const PredictorState* ps);
void update_K(PredictorState* ps, int newK, int channel, uint16_t encoder, int32_t k_history_size);
int block_ave_K(const int32_t* history, int32_t count);
void collect_K_stats(PredictorState* ps, int newK, int channel, uint16_t encoder);
// Prepares the K state of a new file (every K history entry 8).
void reset_K(PredictorState* ps, uint16_t encoder, int32_t k_history_size);

void rice_encode(CodecState* cs, int32_t residual, RunContext* ctx, PcmBlock* block, int channel);
int rice_decode(CodecState* cs, int32_t* residual, RunContext* ctx, PcmBlock* block, int channel);

// Codes `pairs` pairs of residuals, mid then ave of each pair.
void rice_encode_pairs(CodecState* cs, const int32_t* mid_res, const int32_t* ave_res,
                       uint32_t pairs, RunContext* ctx, PcmBlock* block);
// Decodes `pairs` pairs of residuals, mid then ave of each pair. With
// ave_res at mid_res + kJoinedResidualGap (one array, as extraction keeps
// them) a pointer less is live in the decoding loop.
inline constexpr uint32_t kJoinedResidualGap = 1024;
// Decoding picks the fastest loops the processor runs; with `on` it keeps
// to the portable ones (for tests that check those).
void rice_use_portable_loops(bool on);
void rice_decode_pairs(CodecState* cs, int32_t* mid_res, int32_t* ave_res, uint32_t pairs,
                       RunContext* ctx);
