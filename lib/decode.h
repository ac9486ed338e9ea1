// Restoring PCM data from a .tvo stream: the frame decoder and the
// streaming decoder behind tolvo_decoder and tolvo_decompress.
#pragma once

#include <cstdint>

#include "bits.h"
#include "kstate.h"
#include "predictor.h"
#include "rice.h"
#include "settings.h"
#include "stats.h"

// Pairs restored at a time: both channels' residuals in one array.
inline constexpr uint32_t kDecodeChunkPairs = kJoinedResidualGap;

// Everything that decodes one stream, from words to samples.
struct FrameDecoder {
    Settings settings;
    BitReader reader;
    KState k;
    KTables tables;
    PredictorHistory history;
    Statistics stats;
    bool collect_stats = false;
    DecodeWork* work = nullptr;
    bool v3 = false;  // the kernels' x86-64-v3 build
    int32_t ave_code = 0;  // order codes of the current frame
    int32_t mid_code = 0;
};

// Decodes `pairs` pairs (at most kDecodeChunkPairs) into interleaved
// samples. Throws CodecError for a corrupt or truncated stream and
// NeedInput when the reader must wait for input.
void decode_tolvoblock(FrameDecoder* fd, int16_t* samples, uint32_t pairs);
