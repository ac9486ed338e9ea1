// Restoring the PCM data of a .tvo stream.
#include "decode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "codec_error.h"
#include "header.h"

void decode_tolvoblock(FrameDecoder* fd, int16_t* samples, uint32_t pairs) {
    int32_t residuals[2 * kDecodeChunkPairs];
    int32_t* const mid_res = residuals;
    int32_t* const ave_res = residuals + kDecodeChunkPairs;
    Statistics* stats = fd->collect_stats ? &fd->stats : nullptr;
    rice_decode_pairs(&fd->reader, &fd->k, &fd->tables, stats, fd->work, mid_res, ave_res, pairs, fd->v3);
    if (stats) {
        for (uint32_t i = 0; i < pairs; ++i) collect_prediction_stats(stats, mid_res[i], ave_res[i]);
    }
    const BlockOrders orders{fd->settings.predictor, order_of_code(fd->mid_code), order_of_code(fd->ave_code)};
    if (!restore_block(&fd->history, orders, fd->settings.stereo, mid_res, ave_res, pairs, samples, fd->v3))
        codec_fail(TOLVO_ERROR_CORRUPT);
}

namespace {

// A step may read the words from its first one to kBufferWords on, the
// decoder's own buffer holds that many: memory is fixed whatever a header
// claims. That holds any pair twice over (a code of the largest magnitude
// with K 0 is 2^19 bits), so a step of one pair always fits.
constexpr uint32_t kBufferWords = 1 << 16;
// Without the end of the input in sight, a step starts only with this many
// words at hand, so that steps of real audio never have to go back.
constexpr uint32_t kStepWords = 2048;

// The reader on a caller's buffer: the words it may read are all there.
struct CallersWords final : WordSource {
    void refill(BitReader*) override { throw NeedInput{}; }
};
CallersWords callers_words;

}  // namespace

// The input of one call: the stream's bytes from `from` (after the header)
// to `given`, at `src`; bytes the decoder holds already may be among them.
struct CallInput {
    const uint8_t* src;
    uint64_t from;
    uint64_t given;
    bool end;
};

struct tolvo_decoder {
    FrameDecoder core;
    tolvo_status error = TOLVO_ERROR_PARAMETER;  // until begun
    bool begun = false;
    // The header: its bytes as they arrive, then what it says.
    uint8_t header[kTolvoHeaderBytes] = {};
    uint32_t header_have = 0;
    bool header_done = false;
    tolvo_header_info info{};
    tolvo_status header_status = TOLVO_NEED_INPUT;
    // Where the decoding stands.
    bool started = false;  // the first word has arrived
    uint64_t total_pairs = 0;
    uint64_t pairs_done = 0;
    uint64_t frame_end = 0;  // values: the frame ends at the next multiple of the frame size
    bool codes_pending = false;
    uint64_t retry_words = 0;  // words at hand before a step that had to wait is tried again
    // Pairs a step may take: all it can, but after a step that found its
    // words more than the buffer holds one, then twice as many after each
    // step that fits.
    uint32_t step_limit = kDecodeChunkPairs;
    // Samples restored but not yet delivered: bytes stage_out .. stage_bytes.
    int16_t stage[2 * kDecodeChunkPairs];
    uint32_t stage_bytes = 0;
    uint32_t stage_out = 0;
    uint64_t pcm_out = 0;
    // The input, counted in bytes of the stream after the header. The
    // caller has been told `taken` are taken: all that it gave when the
    // decoder asks for more, else those before the word being read (at the
    // end, with it). The decoder reads straight from the caller's buffer
    // when that holds the word being read, and keeps in its own buffer
    // only the words a later call needs: then the bytes the caller gives
    // again are passed over.
    uint64_t taken = 0;
    // The reader is on the caller's buffer, whose first word is word
    // `callers_base` of the stream; else on its own, whose words end at
    // word own_origin + words_taken.
    bool on_callers = false;
    uint64_t callers_base = 0;
    uint64_t own_origin = 0;

    // What a step changes, for going back when it has to wait for input:
    // of the K rings only the entries in use (the window, or the K itself),
    // since a step is taken every frame.
    struct Checkpoint {
        int32_t bit;
        KState k;
        PredictorHistory history;
        Statistics stats;
        int32_t ave_code, mid_code;
        bool codes_pending;
    };

    size_t ring_bytes() const {
        const int32_t used = core.tables.encoder == Encoder::dual_k_window ? core.tables.size : 1;
        return sizeof(int32_t) * static_cast<size_t>(used);
    }

    void save(Checkpoint* c) const {
        c->bit = core.reader.read_bit_count;
        std::memcpy(c->k.mid, core.k.mid, ring_bytes());
        std::memcpy(c->k.ave, core.k.ave, ring_bytes());
        c->k.pos = core.k.pos;
        c->k.window_sum_mid = core.k.window_sum_mid;
        c->k.window_sum_ave = core.k.window_sum_ave;
        c->history = core.history;
        if (core.collect_stats) c->stats = core.stats;
        c->ave_code = core.ave_code;
        c->mid_code = core.mid_code;
        c->codes_pending = codes_pending;
    }

    void restore(const Checkpoint& c) {
        core.reader.read_index = core.reader.keep_from;
        core.reader.read_bit_count = c.bit;
        std::memcpy(core.k.mid, c.k.mid, ring_bytes());
        std::memcpy(core.k.ave, c.k.ave, ring_bytes());
        core.k.pos = c.k.pos;
        core.k.window_sum_mid = c.k.window_sum_mid;
        core.k.window_sum_ave = c.k.window_sum_ave;
        core.history = c.history;
        if (core.collect_stats) core.stats = c.stats;
        core.ave_code = c.ave_code;
        core.mid_code = c.mid_code;
        codes_pending = c.codes_pending;
    }

    tolvo_status read_header(tolvo_in_buffer* in, bool end) {
        const size_t n = std::min<size_t>(kTolvoHeaderBytes - header_have, in->size - in->pos);
        if (n > 0) std::memcpy(header + header_have, static_cast<const uint8_t*>(in->src) + in->pos, n);
        header_have += static_cast<uint32_t>(n);
        in->pos += n;
        if (header_have < kTolvoHeaderBytes) return end ? TOLVO_ERROR_TRUNCATED : TOLVO_NEED_INPUT;
        header_status = parse_tolvo_header(header, kTolvoHeaderBytes, &info);
        if (header_status != TOLVO_OK) return header_status;
        Settings& s = core.settings;
        s.encoder = static_cast<Encoder>(info.settings.encoder);
        s.predictor = static_cast<PredictorMode>(info.settings.predictor);
        s.k_history_size = static_cast<int32_t>(info.settings.k_history_size);
        s.frame_size = info.settings.frame_size;
        s.stereo = static_cast<Stereo>(info.settings.stereo);
        reset_K(&core.k, &core.tables, s.encoder, s.k_history_size);
        total_pairs = (static_cast<uint64_t>(info.pcm_bytes) + 3) / 4;
        frame_end = s.frame_size;
        codes_pending = s.predictor == PredictorMode::per_frame && total_pairs > 0;
        header_done = true;
        return TOLVO_OK;
    }

    // Moves restored samples into `out`; true when none are left.
    bool deliver(tolvo_out_buffer* out) {
        const size_t n = std::min<size_t>(stage_bytes - stage_out, out->size - out->pos);
        if (n > 0)
            std::memcpy(static_cast<uint8_t*>(out->dst) + out->pos, reinterpret_cast<const uint8_t*>(stage) + stage_out, n);
        out->pos += n;
        stage_out += static_cast<uint32_t>(n);
        pcm_out += n;
        return stage_out == stage_bytes;
    }

    // ---- the words ------------------------------------------------------------

    uint64_t own_base() const { return own_origin + core.reader.words_taken - core.reader.words_loaded; }
    // Bytes of the stream in the decoder's own buffer or behind it.
    uint64_t own_end_bytes() const {
        return 4 * (own_origin + core.reader.words_taken) + static_cast<uint64_t>(core.reader.feed.partial_bytes);
    }
    // The word being read.
    uint64_t position() const {
        return (on_callers ? callers_base : own_base()) + core.reader.read_index;
    }

    // The own buffer, empty, from word `at` on; the caller's bytes after it
    // are what it takes next.
    void own_from(uint64_t at, const CallInput& call) {
        BitReader& r = core.reader;
        own_origin = at - r.words_taken;
        r.words_loaded = r.read_index = r.keep_from = 0;
        r.feed.partial_bytes = 0;
        r.words = r.word_buffer.data();
        on_callers = false;
        r.source = nullptr;
        aim_feed(call);
    }

    // The feed: the caller's bytes after those the own buffer holds.
    void aim_feed(const CallInput& call) {
        WordFeed& f = core.reader.feed;
        const uint64_t from = std::max(own_end_bytes(), call.from);
        f.data = call.src + (from - call.from);
        f.size = call.given > from ? static_cast<size_t>(call.given - from) : 0;
        f.pos = 0;
        f.last = false;
    }

    // Puts the reader where the next step reads: on the caller's buffer
    // when it holds the word (aligned, and the stream's byte order is the
    // processor's), else on its own buffer.
    void aim_reader(const CallInput& call) {
        BitReader& r = core.reader;
        const uint64_t at = position();
        const uint64_t byte = 4 * at;
        const uint8_t* p = byte >= call.from ? call.src + (byte - call.from) : nullptr;
        if (std::endian::native == std::endian::little && p && byte + 4 <= call.given &&
            call.given >= own_end_bytes() && reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0) {
            r.words = reinterpret_cast<const uint32_t*>(p);
            r.words_loaded = static_cast<uint32_t>(std::min<uint64_t>((call.given - byte) / 4, kBufferWords));
            r.read_index = 0;
            r.keep_from = 0;
            r.source = &callers_words;
            callers_base = at;
            on_callers = true;
            return;
        }
        if (on_callers) {
            // Back to the own buffer, from the word being read.
            own_from(at, call);
            return;
        }
        r.keep = true;
        r.keep_from = r.read_index;
        // A step starts on a loaded word.
        if (r.read_index == r.words_loaded) refill_words(&r);
    }

    // Takes every byte given: what is left to read goes into the own buffer.
    void take_all(const CallInput& call) {
        BitReader& r = core.reader;
        if (on_callers) {
            own_from(position(), call);
        } else {
            compact_words(&r, r.read_index);
            aim_feed(call);
        }
        WordFeed& f = r.feed;
        append_words(&r);
        // A last word not complete yet waits beside a full buffer too.
        while (f.pos < f.size && f.partial_bytes < 4) f.partial[f.partial_bytes++] = f.data[f.pos++];
        taken = std::max(taken, call.given);
    }

    // After a call that does not take everything: the caller is told the
    // bytes before word `word` are taken (`word` is the word being read,
    // or the one after it at the end), and the reader leaves its buffer.
    void take_to(uint64_t word, const CallInput& call) {
        taken = std::max(taken, std::min(call.given, 4 * word));
        if (on_callers) own_from(position(), call);
    }

    // ---- decoding ----------------------------------------------------------------

    tolvo_status decompress(tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
        if (!header_done) {
            const tolvo_status st = read_header(in, end);
            if (st != TOLVO_OK) return st;
        }
        const size_t avail = in->size - in->pos;
        const CallInput call{static_cast<const uint8_t*>(in->src) + in->pos, taken, taken + avail, end};
        if (!on_callers) aim_feed(call);
        tolvo_status st;
        try {
            st = run(out, call);
        } catch (...) {
            in->pos += static_cast<size_t>(taken - call.from);
            throw;
        }
        in->pos += static_cast<size_t>(taken - call.from);
        return st;
    }

    tolvo_status run(tolvo_out_buffer* out, const CallInput& call) {
        BitReader& r = core.reader;
        const bool end = call.end;
        // Whole words the decoder has or is given.
        const uint64_t words_at_hand = std::max(call.given, own_end_bytes()) / 4;
        if (!started) {
            // The stream always holds at least its closing word.
            if (words_at_hand == 0) {
                take_all(call);
                return end ? TOLVO_ERROR_TRUNCATED : TOLVO_NEED_INPUT;
            }
            started = true;
        }
        const uint32_t data_tail = info.pcm_bytes % 4;
        for (;;) {
            if (!deliver(out)) {
                take_to(position(), call);
                return TOLVO_NEED_OUTPUT;
            }
            if (pairs_done == total_pairs) {
                take_to(position() + 1, call);
                return TOLVO_END;
            }
            const uint64_t at = position();
            const uint64_t ahead = std::min<uint64_t>(words_at_hand - at, kBufferWords);
            if (!end && ahead < std::max<uint64_t>(kStepWords, retry_words)) {
                take_all(call);
                return TOLVO_NEED_INPUT;
            }

            // The next step: to the frame's end, the data's end, a chunk.
            const uint64_t values_done = 2 * pairs_done;
            const uint64_t to_frame_end = (frame_end - values_done + 1) / 2;
            auto pairs = static_cast<uint32_t>(
                std::min({to_frame_end, total_pairs - pairs_done, static_cast<uint64_t>(kDecodeChunkPairs)}));
            pairs = std::min(pairs, step_limit);
            const bool last_step = pairs_done + pairs == total_pairs;
            const size_t bytes = last_step && data_tail ? 4 * static_cast<size_t>(pairs) - (4 - data_tail)
                                                        : 4 * static_cast<size_t>(pairs);
            // Straight into the caller's buffer when the samples fit as
            // they are; else through the stage.
            uint8_t* dst = out->size - out->pos >= 4ull * pairs ? static_cast<uint8_t*>(out->dst) + out->pos : nullptr;
            const bool direct = std::endian::native == std::endian::little && dst &&
                                reinterpret_cast<uintptr_t>(dst) % alignof(int16_t) == 0;
            int16_t* samples = direct ? reinterpret_cast<int16_t*>(dst) : stage;

            Checkpoint cp;
            save(&cp);
            try {
                aim_reader(call);
                if (codes_pending) {
                    core.ave_code = static_cast<int32_t>(bit_suck(&r, 3));
                    core.mid_code = static_cast<int32_t>(bit_suck(&r, 3));
                    codes_pending = false;
                }
                decode_tolvoblock(&core, samples, pairs);
            } catch (const NeedInput&) {
                restore(cp);
                // More words than a step may read, and more follow: fewer
                // pairs, down to one, which always fits.
                if (words_at_hand > at + kBufferWords) {
                    step_limit = 1;
                    continue;
                }
                if (end) {
                    take_all(call);
                    return TOLVO_ERROR_TRUNCATED;
                }
                retry_words = std::min<uint64_t>(kBufferWords, 2 * ahead + 1);
                take_all(call);
                return TOLVO_NEED_INPUT;
            } catch (const CodecError&) {
                restore(cp);
                take_to(at, call);
                throw;
            }
            retry_words = 0;
            step_limit = std::min(2 * step_limit, kDecodeChunkPairs);
            pairs_done += pairs;
            if (2 * pairs_done >= frame_end) {
                frame_end += core.settings.frame_size;
                codes_pending = core.settings.predictor == PredictorMode::per_frame && pairs_done < total_pairs;
            }
            if (direct) {
                out->pos += bytes;
                pcm_out += bytes;
            } else {
                if constexpr (std::endian::native == std::endian::big) {
                    for (uint32_t i = 0; i < 2 * pairs; ++i)
                        stage[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(stage[i])));
                }
                stage_bytes = static_cast<uint32_t>(bytes);
                stage_out = 0;
            }
        }
    }
};

extern "C" {

tolvo_decoder* tolvo_decoder_create(void) {
    tolvo_decoder* d = new (std::nothrow) tolvo_decoder;
    if (!d) return nullptr;
    try {
        d->core.reader.word_buffer.assign(kBufferWords, 0);
    } catch (const std::bad_alloc&) {
        delete d;
        return nullptr;
    }
    d->core.work = new_decode_work();
    if (!d->core.work) {
        delete d;
        return nullptr;
    }
    return d;
}

void tolvo_decoder_free(tolvo_decoder* d) {
    if (!d) return;
    delete_decode_work(d->core.work);
    delete d;
}

tolvo_status tolvo_decoder_begin(tolvo_decoder* d, unsigned flags) {
    if (!d) return TOLVO_ERROR_PARAMETER;
    if ((flags & ~(TOLVO_FLAG_STATISTICS | TOLVO_FLAG_PORTABLE_LOOPS | TOLVO_FLAG_BASELINE_KERNELS | TOLVO_FLAG_TWO_THREADS)) != 0)
        return d->error = TOLVO_ERROR_PARAMETER;
    d->core.collect_stats = (flags & TOLVO_FLAG_STATISTICS) != 0;
    d->core.v3 = processor_runs_v3() && !(flags & TOLVO_FLAG_BASELINE_KERNELS);
    set_portable_loops(d->core.work, (flags & TOLVO_FLAG_PORTABLE_LOOPS) != 0);
    d->core.stats = Statistics{};
    d->core.history = PredictorHistory{};
    d->core.ave_code = d->core.mid_code = 0;
    BitReader& r = d->core.reader;
    r.read_index = r.words_loaded = r.keep_from = 0;
    r.read_bit_count = 0;
    r.keep = true;
    r.words_taken = 0;
    r.feed = WordFeed{};
    r.words = r.word_buffer.data();
    r.source = nullptr;
    d->taken = 0;
    d->on_callers = false;
    d->callers_base = d->own_origin = 0;
    d->header_have = 0;
    d->header_done = false;
    d->header_status = TOLVO_NEED_INPUT;
    d->info = tolvo_header_info{};
    d->started = false;
    d->total_pairs = d->pairs_done = d->frame_end = 0;
    d->codes_pending = false;
    d->retry_words = 0;
    d->step_limit = kDecodeChunkPairs;
    d->stage_bytes = d->stage_out = 0;
    d->pcm_out = 0;
    d->error = TOLVO_OK;
    d->begun = true;
    return TOLVO_OK;
}

tolvo_status tolvo_decoder_decompress(tolvo_decoder* d, tolvo_out_buffer* out, tolvo_in_buffer* in, int end) {
    if (!d || !out || !in || out->pos > out->size || in->pos > in->size || (!out->dst && out->size > 0) ||
        (!in->src && in->size > 0))
        return TOLVO_ERROR_PARAMETER;
    if (d->error != TOLVO_OK) return d->error;
    return guarded(&d->error, [&] { return d->decompress(out, in, end != 0); });
}

tolvo_status tolvo_decoder_header(const tolvo_decoder* d, tolvo_header_info* info) {
    if (!d || !info || !d->begun) return TOLVO_ERROR_PARAMETER;
    if (d->header_status != TOLVO_NEED_INPUT) *info = d->info;
    return d->header_status;
}

tolvo_status tolvo_decoder_statistics(const tolvo_decoder* d, tolvo_statistics* statistics) {
    if (!d || !statistics) return TOLVO_ERROR_PARAMETER;
    fill_statistics(statistics, d->core.k, d->core.tables, d->core.history, d->core.stats);
    statistics->pcm_bytes = d->pcm_out;
    statistics->stream_bytes = d->header_have + d->taken;
    return TOLVO_OK;
}

tolvo_status tolvo_decompress(void* dst, size_t capacity, size_t* written, const void* tvo, size_t tvo_bytes) {
    if (written) *written = 0;
    if ((!dst && capacity > 0) || (!tvo && tvo_bytes > 0)) return TOLVO_ERROR_PARAMETER;
    tolvo_header_info info;
    const tolvo_status head = tolvo_read_header(tvo, tvo_bytes, &info);
    if (head != TOLVO_OK) return head;
    if (capacity < info.pcm_bytes) {
        if (written) *written = info.pcm_bytes;
        return TOLVO_ERROR_OUTPUT_TOO_SMALL;
    }
    tolvo_decoder* d = tolvo_decoder_create();
    if (!d) return TOLVO_ERROR_MEMORY;
    tolvo_decoder_begin(d, 0);
    tolvo_in_buffer in{tvo, tvo_bytes, 0};
    tolvo_out_buffer out{dst, capacity, 0};
    tolvo_status st = tolvo_decoder_decompress(d, &out, &in, 1);
    tolvo_decoder_free(d);
    if (written) *written = out.pos;
    return st == TOLVO_END ? TOLVO_OK : st;
}

}  // extern "C"
