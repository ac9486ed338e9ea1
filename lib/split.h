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

// ---- both ways --------------------------------------------------------------------

// The residuals of a block of up to kBlockPairs pairs, each channel's one
// after another, as they cross from one thread to the other: 16 bits each
// while they fit (real audio but for its loudest moments), 32 bits for the
// whole block from the first that does not. Handed over at 32 bits they
// would cost both threads more time than the copies take, since every
// line moves from one processor's cache to the other's.
inline constexpr uint32_t kBlockPairs = 8192;
struct BlockResiduals {
    bool wide = false;
    int16_t narrow_mid[kBlockPairs];
    int16_t narrow_ave[kBlockPairs];
    // Touched only by a block that needs them.
    int32_t wide_mid[kBlockPairs];
    int32_t wide_ave[kBlockPairs];
};
// Puts pairs at to at + n - 1, behind the `at` pairs already in (at 0: a
// new block), in the kernels' x86-64-v3 build with v3.
void put_residuals(BlockResiduals* r, uint32_t at, const int32_t* mid, const int32_t* ave, uint32_t n, bool v3);
// Gives pairs at to at + n - 1.
void get_residuals(const BlockResiduals& r, uint32_t at, uint32_t n, int32_t* mid, int32_t* ave, bool v3);

// ---- extraction ------------------------------------------------------------------

// One step of the decoder: its pairs, the PCM bytes they restore (fewer than
// four a pair at the data's end) and the order codes of its frame.
struct ResidualStep {
    uint32_t pairs;
    uint32_t bytes;
    int32_t mid_code;
    int32_t ave_code;
};

// A step has at least one pair and at most kMaxStepPairs.
inline constexpr uint32_t kMaxStepPairs = 1024;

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
// Restores the samples of a step whose first pair is pair `at` of
// `residuals` (native byte order). False for a value no encoder produces:
// the stream is corrupt, as the one-stage decoder finds.
bool restore_step(StepRestorer* rs, const ResidualStep& step, const BlockResiduals& residuals, uint32_t at, bool wide,
                  int16_t* samples);
// A step's residuals alone, at pairs at to at + n - 1 of a block that is
// being read meanwhile (before `at`): in the 16-bit places when they fit,
// else in the 32-bit ones (true).
bool put_step_residuals(BlockResiduals* r, uint32_t at, const int32_t* mid, const int32_t* ave, uint32_t n, bool v3);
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

// A block of residuals whose K the second stage finds, where it codes
// them: the K and the codes are two chains the processor runs side by
// side, and the K would more than double what crosses from one thread to
// the other.
inline constexpr uint32_t kCodedBlockSegments = 512;
struct CodedBlock {
    uint32_t count = 0;  // segments
    uint32_t pairs = 0;
    bool ks_given = false;  // the first stage found the K too (encoder 3)
    CodedSegment segments[kCodedBlockSegments];
    BlockResiduals residuals;
    // Touched only by a block whose K are given.
    uint8_t k_mid[kBlockPairs];
    uint8_t k_ave[kBlockPairs];
};

// Where the first stage of compression puts its blocks. `full` hands a
// full block on and gives an empty one in its place, or returns false when
// the other stage has stopped (the encoder then stops too).
struct CodeSink {
    CodedBlock* block = nullptr;
    bool (*full)(CodeSink* sink) = nullptr;
    void* context = nullptr;
    uint64_t tag = 0;  // given to each unit's end, for the caller
    void (*unit_ended)(CodeSink* sink) = nullptr;  // told of each unit's end, when set
};

// The first stage: as tolvo_encoder_compress, but the encoder's units go
// into `sink` as residuals (the prediction and the order choice), instead
// of as words into an output buffer. Returns TOLVO_NEED_INPUT,
// TOLVO_REWIND, TOLVO_END or an error; the header (tolvo_encoder_header)
// and the statistics are those of tolvo_encoder_compress, but for the K
// figures, which are the second stage's (its CodePacker's), and
// stream_bytes, which stays 0. The closing word is the second stage's.
tolvo_status encode_to_codes(tolvo_encoder* encoder, CodeSink* sink, tolvo_in_buffer* in, bool end);

// The encoder's side of the sink.
void sink_order_codes(CodeSink* sink, int32_t ave_code, int32_t mid_code);
// Predicts `pairs` pairs of samples with the coder's history, stereo
// transform and orders.
struct SinkCoder {
    PredictorHistory* history;
    Stereo stereo;
    Statistics* stats;  // null: none collected
    bool v3;
};
void sink_pairs(CodeSink* sink, const SinkCoder& coder, const int16_t* samples, uint32_t pairs, BlockOrders orders);
void sink_unit_end(CodeSink* sink);

// The first stage may also find the K of a block, when the second falls
// behind: encoder 3's K follow from the window of the last estimates
// alone, which the first stage keeps on its own. Finds the K of the
// block's residuals from `ks` on (and sets ks_given), or moves `ks` on
// past them without.
void find_block_ks(KState* ks, const KTables* kt, CodedBlock* block, bool v3);
void skip_block_ks(KState* ks, const KTables* kt, const CodedBlock& block, bool v3);

// The second stage: the K state and the codes.
struct CodePacker {
    KState k;
    KTables tables;
    Statistics stats;  // the K estimates' (with collect_stats)
    bool collect_stats = false;
    bool v3 = false;  // the kernels' x86-64-v3 build
};
// Starts on the stream of a header that tolvo_read_header accepted.
void begin_packing(CodePacker* p, const tolvo_header_info& info, bool collect_stats);
// Appends a segment's fields to `w`, as tolvo_encoder_compress codes them.
// `at` is the segment's first pair in the block.
void pack_segment(CodePacker* p, BitWriter* w, const CodedBlock& block, const CodedSegment& segment, uint32_t at);
