// The parts of the two stages that are not the coder's own loops:
// restoring samples from decoded residuals; collecting residuals into
// blocks, and coding them.
#include "split.h"

#include <algorithm>

#include "codec_error.h"
#include "rice.h"

namespace {

// Pairs predicted, coded or restored at a time, in the cache between the
// block and the coder.
constexpr uint32_t kPiecePairs = 1024;

// One channel at a time, so that each loop is one stream of loads and one
// of stores. Narrowing stores the low 16 bits of every value whether or
// not they fit, and gives what the values have above those 16 bits (after
// the offset that puts -32768..32767 at 0..65535): none when all fit.
uint32_t narrow(int16_t* __restrict to, const int32_t* __restrict from, uint32_t n) {
    uint32_t above = 0;
    for (uint32_t i = 0; i < n; ++i) {
        above |= static_cast<uint32_t>(from[i]) + 32768u;
        to[i] = static_cast<int16_t>(from[i]);
    }
    return above >> 16;
}
template <typename From>
void widen(int32_t* __restrict to, const From* __restrict from, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

TOLVO_KERNEL void put_residuals_body(BlockResiduals* r, uint32_t at, const int32_t* mid, const int32_t* ave,
                                     uint32_t n) {
    if (at == 0) r->wide = false;  // a new block
    if (!r->wide) {
        // Values that do not fit leave 16-bit copies behind them that the
        // block no longer reads.
        if ((narrow(r->narrow_mid + at, mid, n) | narrow(r->narrow_ave + at, ave, n)) == 0) return;
        widen(r->wide_mid, r->narrow_mid, at);
        widen(r->wide_ave, r->narrow_ave, at);
        r->wide = true;
    }
    widen(r->wide_mid + at, mid, n);
    widen(r->wide_ave + at, ave, n);
}

// A step's own residuals, 16 bits each when they all fit, else 32, in
// the block's places for them: a step written leaves the others as they
// are, so that they can be read meanwhile.
TOLVO_KERNEL bool put_step_residuals_body(BlockResiduals* r, uint32_t at, const int32_t* mid, const int32_t* ave,
                                          uint32_t n) {
    if ((narrow(r->narrow_mid + at, mid, n) | narrow(r->narrow_ave + at, ave, n)) == 0) return false;
    widen(r->wide_mid + at, mid, n);
    widen(r->wide_ave + at, ave, n);
    return true;
}

// Pairs at to at + n - 1 from the 32-bit places (`wide`) or the 16-bit ones.
TOLVO_KERNEL void get_step_residuals_body(const BlockResiduals* r, uint32_t at, uint32_t n, bool wide, int32_t* mid,
                                          int32_t* ave) {
    if (wide) {
        widen(mid, r->wide_mid + at, n);
        widen(ave, r->wide_ave + at, n);
    } else {
        widen(mid, r->narrow_mid + at, n);
        widen(ave, r->narrow_ave + at, n);
    }
}

}  // namespace

bool put_step_residuals(BlockResiduals* r, uint32_t at, const int32_t* mid, const int32_t* ave, uint32_t n, bool v3) {
    return Kernel<put_step_residuals_body>::run(v3, r, at, mid, ave, n);
}

void put_residuals(BlockResiduals* r, uint32_t at, const int32_t* mid, const int32_t* ave, uint32_t n, bool v3) {
    Kernel<put_residuals_body>::run(v3, r, at, mid, ave, n);
}

void get_residuals(const BlockResiduals& r, uint32_t at, uint32_t n, int32_t* mid, int32_t* ave, bool v3) {
    Kernel<get_step_residuals_body>::run(v3, &r, at, n, r.wide, mid, ave);
}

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

bool restore_step(StepRestorer* rs, const ResidualStep& step, const BlockResiduals& residuals, uint32_t at, bool wide,
                  int16_t* samples) {
    const BlockOrders orders{rs->settings.predictor, order_of_code(step.mid_code), order_of_code(step.ave_code)};
    int32_t mid_res[kPiecePairs], ave_res[kPiecePairs];
    for (uint32_t done = 0; done < step.pairs;) {
        const uint32_t n = std::min(step.pairs - done, kPiecePairs);
        Kernel<get_step_residuals_body>::run(rs->v3, &residuals, at + done, n, wide, mid_res, ave_res);
        if (rs->collect_stats) {
            for (uint32_t i = 0; i < n; ++i) collect_prediction_stats(&rs->stats, mid_res[i], ave_res[i]);
        }
        if (!restore_block(&rs->history, orders, rs->settings.stereo, mid_res, ave_res, n,
                           samples + 2 * static_cast<size_t>(done), rs->v3))
            return false;
        done += n;
    }
    rs->pcm_bytes += step.bytes;
    return true;
}

void restored_statistics(const StepRestorer* rs, tolvo_statistics* out) {
    out->pcm_bytes = rs->pcm_bytes;
    fill_residual_statistics(out, rs->history, rs->stats);
}

namespace {

// The encoder stops when the stage that packs has stopped.
void hand_on(CodeSink* sink) {
    if (!sink->full(sink)) codec_fail(TOLVO_ERROR_PARAMETER);
    sink->block->count = sink->block->pairs = 0;
}

}  // namespace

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
        if (b->pairs == kBlockPairs || (!open && b->count == kCodedBlockSegments)) {
            hand_on(sink);
            continue;
        }
        if (!open) b->segments[b->count++] = {0, false, false, 0, 0, 0};
        CodedSegment& segment = b->segments[b->count - 1];
        const uint32_t n = std::min({pairs - done, kBlockPairs - b->pairs, kPiecePairs});
        int32_t mid[kPiecePairs], ave[kPiecePairs];
        // The lines the residuals go to were last read by the other
        // thread: asked for while predicting, they are this thread's again
        // by the time they are written.
        for (uint32_t i = 0; i < n; i += 32) {
            __builtin_prefetch(b->residuals.narrow_mid + b->pairs + i, 1);
            __builtin_prefetch(b->residuals.narrow_ave + b->pairs + i, 1);
        }
        predict_block(fc.history, orders, fc.stereo, samples + 2 * static_cast<size_t>(done), n, mid, ave, fc.v3);
        if (stats) {
            for (uint32_t i = 0; i < n; ++i) collect_prediction_stats(stats, mid[i], ave[i]);
        }
        put_residuals(&b->residuals, b->pairs, mid, ave, n, fc.v3);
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
    segment.tag = sink->tag;
    if (sink->unit_ended) sink->unit_ended(sink);
}

void begin_packing(CodePacker* p, const tolvo_header_info& info, bool collect_stats) {
    reset_K(&p->k, &p->tables, static_cast<Encoder>(info.settings.encoder),
            static_cast<int32_t>(info.settings.k_history_size));
    p->stats = Statistics{};
    p->collect_stats = collect_stats;
    p->v3 = processor_runs_v3();
}

void pack_segment(CodePacker* p, BitWriter* w, const CodedBlock& block, const CodedSegment& segment, uint32_t at) {
    if (segment.order_codes) {
        push_bits(w, static_cast<uint32_t>(segment.ave_code), 3);
        push_bits(w, static_cast<uint32_t>(segment.mid_code), 3);
    }
    int32_t mid[kPiecePairs], ave[kPiecePairs];
    for (uint32_t done = 0; done < segment.pairs;) {
        const uint32_t n = std::min(segment.pairs - done, kPiecePairs);
        get_residuals(block.residuals, at + done, n, mid, ave, p->v3);
        if (block.ks_given) {
            rice_encode_given_ks(w, mid, ave, block.k_mid + at + done, block.k_ave + at + done, n, p->v3);
            // The state still moves on, for the figures and the blocks after.
            const uint32_t last = std::min(n, static_cast<uint32_t>(p->tables.size));
            skip_window(&p->k, &p->tables, mid + n - last, ave + n - last, n);
        } else {
            rice_encode_pairs(w, &p->k, &p->tables, p->collect_stats ? &p->stats : nullptr, mid, ave, n, p->v3);
        }
        done += n;
    }
}

void find_block_ks(KState* ks, const KTables* kt, CodedBlock* block, bool v3) {
    int32_t mid[kPiecePairs], ave[kPiecePairs];
    for (uint32_t done = 0; done < block->pairs;) {
        const uint32_t n = std::min(block->pairs - done, kPiecePairs);
        get_residuals(block->residuals, done, n, mid, ave, v3);
        rice_window_ks(ks, kt, mid, ave, n, block->k_mid + done, block->k_ave + done, v3);
        done += n;
    }
    block->ks_given = true;
}

void skip_block_ks(KState* ks, const KTables* kt, const CodedBlock& block, bool v3) {
    // Only the last window's worth of pairs leaves estimates behind.
    const uint32_t last = std::min(block.pairs, static_cast<uint32_t>(kt->size));
    int32_t mid[kHistoryEntries], ave[kHistoryEntries];
    get_residuals(block.residuals, block.pairs - last, last, mid, ave, v3);
    skip_window(ks, kt, mid, ave, block.pairs);
}
