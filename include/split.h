// One stream coded in two stages, for a caller that runs them on two
// threads: the serial entropy coding on one, everything around it on the
// other, handed over in blocks of fixed size. Either way the bytes are
// those of the one-stage coder, and so is every error.
#pragma once

#include <tolvo/tolvo.h>

#include <cstdint>

#include "bits.h"
#include "kernel.h"
#include "kstate.h"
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
// of into an output buffer as samples. TOLVO_NEED_OUTPUT when the block has
// no room for the next step. The steps, their order and every status are
// those of tolvo_decoder_decompress on the same input. Statistics collect
// only the K estimates; pcm_bytes stays 0.
tolvo_status decode_residuals(tolvo_decoder* decoder, ResidualBlock* block, tolvo_in_buffer* in, int end);

// The restoring stage: the predictor, the stereo transform and the check
// that every value fits 16 bits.
struct StepRestorer {
    Settings settings;
    PredictorHistory history;
    Statistics stats;  // the residuals' (with collect_stats)
    bool collect_stats = false;
    uint64_t pcm_bytes = 0;
    bool v3 = false;  // the kernels' x86-64-v3 build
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

// ---- compression -----------------------------------------------------------------

// A run of coded pairs within one unit of the encoder (what it codes at a
// time: a frame, or a piece of a long one), behind the frame's order codes
// when it opens one.
struct CodedSegment {
    uint32_t pairs;
    bool order_codes;
    bool unit_end;  // the unit ends with this segment
    int32_t ave_code, mid_code;
    uint64_t tag;  // the sink's tag when the unit ended (with unit_end)
};

// Residuals with the K each is coded with, 4096 pairs: 64 KiB.
inline constexpr uint32_t kCodedBlockPairs = 4096;
inline constexpr uint32_t kCodedBlockSegments = 512;
struct CodedBlock {
    uint32_t count = 0;  // segments
    uint32_t pairs = 0;
    CodedSegment segments[kCodedBlockSegments];
    int32_t mid[kCodedBlockPairs];
    int32_t ave[kCodedBlockPairs];
    int32_t k_mid[kCodedBlockPairs];
    int32_t k_ave[kCodedBlockPairs];
};

// Where the first stage of compression puts its blocks. `full` hands a
// full block on and gives an empty one in its place, or returns false when
// the other stage has stopped (the encoder then stops too).
struct CodeSink {
    CodedBlock* block = nullptr;
    bool (*full)(CodeSink* sink) = nullptr;
    void* context = nullptr;
    uint64_t tag = 0;  // given to each unit's end, for the caller
};

// The first stage: as tolvo_encoder_compress, but the encoder's units go
// into `sink` as residuals and their K (the prediction, the order choice
// and the K estimates), instead of as words into an output buffer. Returns
// TOLVO_NEED_INPUT, TOLVO_END or an error; the header (tolvo_encoder_header)
// and the statistics are those of tolvo_encoder_compress, but for
// stream_bytes, which stays 0.
tolvo_status encode_to_codes(tolvo_encoder* encoder, CodeSink* sink, tolvo_in_buffer* in);

// The encoder's side of the sink.
void sink_order_codes(CodeSink* sink, int32_t ave_code, int32_t mid_code);
// Predicts `pairs` pairs of samples with the coder's history, stereo
// transform and orders, and finds the K of each residual with its K state.
struct SinkCoder {
    PredictorHistory* history;
    Stereo stereo;
    KState* k;
    const KTables* tables;
    Statistics* stats;  // null: none collected
    bool v3;
};
void sink_pairs(CodeSink* sink, const SinkCoder& coder, const int16_t* samples, uint32_t pairs, BlockOrders orders);
void sink_unit_end(CodeSink* sink);

// The second stage: appends a segment's fields to the packer, as
// tolvo_encoder_compress codes them. `at` is the segment's first pair in
// the block.
void pack_segment(BitWriter* w, const CodedBlock& block, const CodedSegment& segment, uint32_t at);
