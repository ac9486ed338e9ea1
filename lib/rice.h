// Adaptive pseudo-Rice codes: a sign bit (1 for zero or more), the magnitude
// shifted right by K in unary (zeros closed by a one), then the K low bits.
// K follows the magnitudes already coded, so it is never stored.
#pragma once

#include <tolvo/tolvo.h>

#include <cstdint>

#include "bits.h"
#include "k_rules.h"
#include "kernel.h"
#include "kstate.h"
#include "predictor.h"
#include "stats.h"

// The largest residual magnitude 16-bit audio can produce: order 3 on the
// difference channel, 8 * 65535. Anything larger marks a corrupt stream.
inline constexpr uint32_t kMaxMagnitude = 524280;

// Codes `pairs` pairs of residuals, mid then ave of each pair; with stats,
// collects the K estimates.
void rice_encode_pairs(BitWriter* w, KState* ks, const KTables* kt, Statistics* stats, const int32_t* mid_res,
                       const int32_t* ave_res, uint32_t pairs, bool v3 = processor_runs_v3());

// Encoder 3 in two parts, for a coder that finds the K of a block on one
// thread and codes it on another: the K of each residual of `pairs` pairs
// (each 0..kMaxNewK), moving `ks` on past them; and the codes of pairs
// with those K. Together they give the bits and the state of
// rice_encode_pairs without statistics.
void rice_window_ks(KState* ks, const KTables* kt, const int32_t* mid_res, const int32_t* ave_res, uint32_t pairs,
                    uint8_t* k_mid, uint8_t* k_ave, bool v3 = processor_runs_v3());
void rice_encode_given_ks(BitWriter* w, const int32_t* mid_res, const int32_t* ave_res, const uint8_t* k_mid,
                          const uint8_t* k_ave, uint32_t pairs, bool v3 = processor_runs_v3());
// Moves an encoder-3 state on past `pairs` pairs as rice_window_ks does,
// from the last window's worth of them alone (the ones before drop out of
// the window anyway): the last min(pairs, window) residuals, at last_mid
// and last_ave.
void skip_window(KState* ks, const KTables* kt, const int32_t* last_mid, const int32_t* last_ave, uint32_t pairs);

// Scratch of the fast decoding loops, kept by each decoder, and whether it
// keeps to the portable loops (else it takes the fastest the processor runs).
struct DecodeWork;
DecodeWork* new_decode_work();  // null when out of memory
void delete_decode_work(DecodeWork* w);
void set_portable_loops(DecodeWork* w, bool on);

// Decodes `pairs` pairs of residuals, mid then ave of each pair. With
// ave_res at mid_res + kJoinedResidualGap (one array, as the decoder keeps
// them) a pointer less is live in the decoding loop. Throws CodecError for
// a corrupt or truncated stream, NeedInput from refill_words.
inline constexpr uint32_t kJoinedResidualGap = 1024;
void rice_decode_pairs(BitReader* r, KState* ks, const KTables* kt, Statistics* stats, DecodeWork* work,
                       int32_t* mid_res, int32_t* ave_res, uint32_t pairs, bool v3 = processor_runs_v3());

// The statistics of the interface from the coder's records; and each of
// its two halves alone, for the two stages that keep them apart: the K
// figures, and the newest values with the residuals' figures.
void fill_statistics(tolvo_statistics* out, const KState& ks, const KTables& kt, const PredictorHistory& history,
                     const Statistics& stats);
void fill_k_statistics(tolvo_statistics* out, const KState& ks, const KTables& kt, const Statistics& stats);
void fill_residual_statistics(tolvo_statistics* out, const PredictorHistory& history, const Statistics& stats);

// Each half as it stood at one point of the stream, as one stage hands it
// to the other with each step or unit.
struct KFigures {
    int32_t k_mid, k_ave;
    int32_t low_mid, high_mid, low_ave, high_ave;
    double sum_mid, count_mid, sum_ave, count_ave;
};
struct ResidualFigures {
    int32_t last_mid, last_ave;
    int32_t low_mid, high_mid, low_ave, high_ave;
    double sum_mid, count_mid, sum_ave, count_ave;
};
KFigures k_figures(const KState& ks, const KTables& kt, const Statistics& stats);
ResidualFigures residual_figures(const PredictorHistory& history, const Statistics& stats);
void put_k_figures(tolvo_statistics* out, const KFigures& k);
void put_residual_figures(tolvo_statistics* out, const ResidualFigures& r);
