// Compressing PCM data: the frame coder and the streaming encoder behind
// tolvo_encoder and tolvo_compress.
#pragma once

#include <cstdint>

#include "bits.h"
#include "kstate.h"
#include "predictor.h"
#include "settings.h"
#include "stats.h"

// Pairs coded at a time; a longer frame is coded in pieces.
inline constexpr uint32_t kChunkPairs = 4096;

struct CodeSink;

// Everything that codes one stream, from samples to words.
struct FrameCoder {
    Settings settings;
    BitWriter writer;
    KState k;
    KTables tables;
    PredictorHistory history;
    Statistics stats;
    bool collect_stats = false;
    bool v3 = false;  // the kernels' x86-64-v3 build
    // Set while encode_to_codes runs: residuals and their K go there
    // instead of words to the writer.
    CodeSink* split = nullptr;
};

// Prepares the coder for a new stream.
void reset_coder(FrameCoder* fc, const Settings& settings, bool collect_stats, bool v3);
// Predicts and codes up to kChunkPairs pairs with the given orders.
void code_pairs(FrameCoder* fc, const int16_t* samples, uint32_t pairs, BlockOrders orders);
// Appends a frame's two order codes (3 bits each, ave first).
void put_order_codes(FrameCoder* fc, int32_t ave_code, int32_t mid_code);
// Codes one frame of the stream's predictor mode; in the frame-adaptive
// mode its order codes go first, chosen from all of it. Any length.
void encode_pcmblock(FrameCoder* fc, const int16_t* samples, uint32_t pairs);
