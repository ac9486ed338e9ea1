// The parts of the two stages that are not the coder's own loops:
// restoring samples from decoded residuals; collecting residuals and
// their K into blocks, and packing them.
#include "split.h"

#include <algorithm>

#include "codec_error.h"
#include "rice.h"

// Sets the restorer up for a new stream: history, statistics and byte count start afresh. The
// casts check nothing, so the header's values must already be in range.
void begin_restoring(StepRestorer* rs, const tolvo_header_info& info, bool collect_stats) {
    Settings& s = rs->settings;
    s.encoder = static_cast<Encoder>(info.settings.encoder);
    s.predictor = static_cast<PredictorMode>(info.settings.predictor);
    s.k_history_size = static_cast<int32_t>(info.settings.k_history_size);
    s.frame_size = info.settings.frame_size;
    s.stereo = static_cast<Stereo>(info.settings.stereo);
    rs->history = PredictorHistory{};
    rs->stats = Statistics{};
    rs->collect_stats = collect_stats;
    rs->pcm_bytes = 0;
    rs->v3 = processor_runs_v3();
}

bool restore_step(StepRestorer* rs, const ResidualStep& step, const int32_t* mid_res, const int32_t* ave_res,
                  int16_t* samples) {
    // Collected before restoring, so a step that restore_block then refuses is already in the
    // statistics, though not in pcm_bytes.
    if (rs->collect_stats) {
        for (uint32_t i = 0; i < step.pairs; ++i) collect_prediction_stats(&rs->stats, mid_res[i], ave_res[i]);
    }
    const BlockOrders orders{rs->settings.predictor, order_of_code(step.mid_code), order_of_code(step.ave_code)};
    if (!restore_block(&rs->history, orders, rs->settings.stereo, mid_res, ave_res, step.pairs, samples, rs->v3))
        return false;
    rs->pcm_bytes += step.bytes;
    return true;
}

// Fills only the byte count, the last values and the residual fields; the rest of *out stays as
// the caller left it.
void restored_statistics(const StepRestorer* rs, tolvo_statistics* out) {
    const auto mean = [](double sum, double count) { return count != 0 ? sum / count : 0.0; };
    const Statistics& st = rs->stats;
    out->pcm_bytes = rs->pcm_bytes;
    out->last_mid = rs->history.mid_out;
    out->last_ave = rs->history.ave_out;
    out->residual_low_mid = st.pd_low_mid;
    out->residual_high_mid = st.pd_high_mid;
    out->residual_low_ave = st.pd_low_ave;
    out->residual_high_ave = st.pd_high_ave;
    out->residual_mean_mid = mean(st.pd_sum_mid, st.pd_count_mid);
    out->residual_mean_ave = mean(st.pd_sum_ave, st.pd_count_ave);
}

namespace {

// The encoder stops when the stage that packs has stopped.
void hand_on(CodeSink* sink) {
    if (!sink->full(sink)) codec_fail(TOLVO_ERROR_PARAMETER);
    // full gets the sink itself and may change sink->block, so the pointer is read again here, and
    // callers must do the same.
    sink->block->count = sink->block->pairs = 0;
}

}  // namespace

// The segment stays open with no pairs, so the next sink_pairs adds its pairs to this one, behind
// the codes.
void sink_order_codes(CodeSink* sink, int32_t ave_code, int32_t mid_code) {
    if (sink->block->count == kCodedBlockSegments) hand_on(sink);
    CodedBlock* b = sink->block;
    b->segments[b->count++] = {0, true, false, ave_code, mid_code, 0};
}

void sink_pairs(CodeSink* sink, const SinkCoder& fc, const int16_t* samples, uint32_t pairs, BlockOrders orders) {
    Statistics* stats = fc.stats;
    for (uint32_t done = 0; done < pairs;) {
        CodedBlock* b = sink->block;
        const bool open = b->count > 0 && !b->segments[b->count - 1].unit_end;
        // A block out of pairs is handed on even with its segment open; the rest of the unit goes
        // on in a new segment without order codes. With room for 100 pairs, a call for 250 stores
        // 100, hands the block on and then continues from pair 100. The segment limit matters only
        // when a new segment is needed.
        if (b->pairs == kCodedBlockPairs || (!open && b->count == kCodedBlockSegments)) {
            hand_on(sink);
            continue;
        }
        if (!open) b->segments[b->count++] = {0, false, false, 0, 0, 0};
        CodedSegment& segment = b->segments[b->count - 1];
        const uint32_t n = std::min(pairs - done, kCodedBlockPairs - b->pairs);
        int32_t* mid = b->mid + b->pairs;
        int32_t* ave = b->ave + b->pairs;
        predict_block(fc.history, orders, fc.stereo, samples + 2 * static_cast<size_t>(done), n, mid, ave, fc.v3);
        if (stats) {
            for (uint32_t i = 0; i < n; ++i) collect_prediction_stats(stats, mid[i], ave[i]);
        }
        // Each K is stored at the index of its residual, so pack_segment needs no coder state.
        rice_ks_pairs(fc.k, fc.tables, stats, mid, ave, n, b->k_mid + b->pairs, b->k_ave + b->pairs, fc.v3);
        segment.pairs += n;
        b->pairs += n;
        done += n;
    }
}

void sink_unit_end(CodeSink* sink) {
    CodedBlock* b = sink->block;
    if (b->count == 0 || b->segments[b->count - 1].unit_end) {
        // No segment open: an empty one carries the end.
        if (b->count == kCodedBlockSegments) hand_on(sink);
        b = sink->block;
        b->segments[b->count++] = {0, false, false, 0, 0, 0};
    }
    CodedSegment& segment = b->segments[b->count - 1];
    segment.unit_end = true;
    // Only the segment that ends a unit gets the tag; the others keep 0.
    segment.tag = sink->tag;
}

// The value at is the index in the block of the segment's first pair: after segments of 300 and
// 200 pairs, the third starts at 500. The ave code goes out before the mid code.
void pack_segment(BitWriter* w, const CodedBlock& block, const CodedSegment& segment, uint32_t at) {
    if (segment.order_codes) {
        push_bits(w, static_cast<uint32_t>(segment.ave_code), 3);
        push_bits(w, static_cast<uint32_t>(segment.mid_code), 3);
    }
    if (segment.pairs > 0)
        rice_code_pairs(w, block.mid + at, block.ave + at, block.k_mid + at, block.k_ave + at, segment.pairs);
}
