// One stream coded in two stages, for a caller that runs them on two
// threads: the serial entropy coding on one, everything around it on the
// other, handed over in blocks of fixed size. Either way the bytes are
// those of the one-stage coder, and so is every error.
#pragma once

#include <tolvo/tolvo.h>

#include <cstdint>

#include "decode.h"
#include "predictor.h"
#include "settings.h"
#include "stats.h"

// ---- extraction ------------------------------------------------------------------

// One step of the decoder: its pairs, the PCM bytes they restore (fewer than
// four a pair at the data's end) and the order codes of its frame.
struct ResidualStep {
    uint32_t pairs;
    uint32_t bytes;
    int32_t mid_code;
    int32_t ave_code;
};

// The residuals of the steps that fill 8192 pairs or fewer, each
// channel's one after another: 64 KiB. A step has at least one pair.
inline constexpr uint32_t kBlockPairs = 8192;
inline constexpr uint32_t kBlockSteps = 256;
struct ResidualBlock {
    uint32_t count = 0;  // steps
    uint32_t pairs = 0;  // of all the steps
    ResidualStep steps[kBlockSteps];
    int32_t mid[kBlockPairs];
    int32_t ave[kBlockPairs];
};

// The decoding stage: as tolvo_decoder_decompress, but the decoder's steps
// go into `block` as residuals, to be restored by a StepRestorer, instead
// of into an output buffer as samples. TOLVO_NEED_OUTPUT when the block is
// full (for the next step). The steps, their order and every status are those of
// tolvo_decoder_decompress on the same input. Statistics collect only the
// K estimates; pcm_bytes stays 0.
tolvo_status decode_residuals(tolvo_decoder* decoder, ResidualBlock* block, tolvo_in_buffer* in, int end);

// The restoring stage: the predictor, the stereo transform and the check
// that every value fits 16 bits.
struct StepRestorer {
    Settings settings;
    PredictorHistory history;
    Statistics stats;  // the residuals' (with collect_stats)
    bool collect_stats = false;
    uint64_t pcm_bytes = 0;
};

// Starts on the stream of a header that tolvo_read_header accepted.
void begin_restoring(StepRestorer* rs, const tolvo_header_info& info, bool collect_stats);
// Restores a step's samples (native byte order). False for a value no
// encoder produces: the stream is corrupt, as the one-stage decoder finds.
bool restore_step(StepRestorer* rs, const ResidualStep& step, const int32_t* mid_res, const int32_t* ave_res,
                  int16_t* samples);
// The restorer's part of the statistics: the newest values, the residuals'
// figures and the PCM bytes; the rest stays as the decoding stage gave it.
void restored_statistics(const StepRestorer* rs, tolvo_statistics* statistics);
