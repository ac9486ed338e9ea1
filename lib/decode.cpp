// Restoring the PCM data of a .tvo stream.
#include "decode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "codec_error.h"
#include "handover.h"
#include "header.h"
#include "split.h"
#include "worker.h"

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

// What a step changes, for going back when it has to wait for input: of
// the K rings only the entries in use (the window, or the K itself), since
// a step is taken every frame.
struct Checkpoint {
    int32_t bit;
    KState k;
    PredictorHistory history;
    Statistics stats;
    int32_t ave_code, mid_code;
    bool codes_pending;

    static size_t ring_bytes(const FrameDecoder& fd) {
        const int32_t used = fd.tables.encoder == Encoder::dual_k_window ? fd.tables.size : 1;
        return sizeof(int32_t) * static_cast<size_t>(used);
    }
    void save(const FrameDecoder& fd, bool pending) {
        bit = fd.reader.read_bit_count;
        std::memcpy(k.mid, fd.k.mid, ring_bytes(fd));
        std::memcpy(k.ave, fd.k.ave, ring_bytes(fd));
        k.pos = fd.k.pos;
        k.window_sum_mid = fd.k.window_sum_mid;
        k.window_sum_ave = fd.k.window_sum_ave;
        history = fd.history;
        if (fd.collect_stats) stats = fd.stats;
        ave_code = fd.ave_code;
        mid_code = fd.mid_code;
        codes_pending = pending;
    }
    void restore(FrameDecoder* fd, bool* pending) const {
        fd->reader.read_index = fd->reader.keep_from;
        fd->reader.read_bit_count = bit;
        std::memcpy(fd->k.mid, k.mid, ring_bytes(*fd));
        std::memcpy(fd->k.ave, k.ave, ring_bytes(*fd));
        fd->k.pos = k.pos;
        fd->k.window_sum_mid = k.window_sum_mid;
        fd->k.window_sum_ave = k.window_sum_ave;
        fd->history = history;
        if (fd->collect_stats) fd->stats = stats;
        fd->ave_code = ave_code;
        fd->mid_code = mid_code;
        *pending = codes_pending;
    }
};

// The pairs of the next step: to the frame's end, the data's end, a chunk,
// and no more than the limit.
struct StepPlan {
    uint64_t total_pairs = 0;
    uint64_t pairs_done = 0;
    uint64_t frame_end = 0;  // values: the frame ends at the next multiple of the frame size
    uint32_t frame_size = 0;
    bool per_frame = false;
    // Pairs a step may take: all it can, but after a step that found its
    // words more than a step may read one, then twice as many after each
    // step that fits.
    uint32_t step_limit = kDecodeChunkPairs;

    void begin(uint64_t pairs, uint32_t frame, bool frame_codes) {
        total_pairs = pairs;
        pairs_done = 0;
        frame_end = frame_size = frame;
        per_frame = frame_codes;
        step_limit = kDecodeChunkPairs;
    }
    // Whether a frame's order codes come first.
    bool first_codes() const { return per_frame && total_pairs > 0; }
    uint32_t next() const {
        const uint64_t to_frame_end = (frame_end - 2 * pairs_done + 1) / 2;
        const auto pairs = static_cast<uint32_t>(
            std::min({to_frame_end, total_pairs - pairs_done, static_cast<uint64_t>(kDecodeChunkPairs)}));
        return std::min(pairs, step_limit);
    }
    // After a step of `pairs`; true when the next one opens a frame with
    // its order codes.
    bool done(uint32_t pairs) {
        step_limit = std::min(2 * step_limit, kDecodeChunkPairs);
        pairs_done += pairs;
        if (2 * pairs_done < frame_end) return false;
        frame_end += frame_size;
        return per_frame && pairs_done < total_pairs;
    }
};

// ---- two threads ------------------------------------------------------------------
//
// With TOLVO_FLAG_TWO_THREADS a second thread decodes the stream's codes
// to residuals, ahead of the caller's thread, which restores the samples
// from them and makes every decision the one-thread decoder makes, in the
// same order: which step comes next, whether there are words enough for
// it, what is taken, what is delivered, every status. The second thread
// finds for each step where its words end; the caller's thread takes that
// step only when the words the one-thread decoder would have at hand
// reach as far, and otherwise meets the end of its input where that
// decoder meets it. The steps themselves (their pairs, the residuals)
// depend only on the stream.

namespace {

// The stream's words on their way to the second thread: a ring of bytes
// with the first kBufferWords words written twice, once more behind its
// end, so that the words a step may read always lie in one piece.
constexpr uint64_t kRingWords = 1u << 17;
constexpr uint64_t kRingBytes = 4 * kRingWords;
constexpr uint64_t kMirrorBytes = 4ull * kBufferWords;
static_assert(kRingWords >= 2ull * kBufferWords, "the ring holds a step's words with room to fill");

// A step as the second thread found it.
struct DecodedStep {
    enum Kind : uint8_t {
        decoded,
        oversized,  // more words than a step may read: it goes again with one pair
        corrupt     // the codes go wrong somewhere in it
    };
    Kind kind;
    bool wide;  // its residuals in the block's 32-bit places
    uint32_t pairs;
    int32_t mid_code, ave_code;  // the order codes of its frame
    uint64_t end_word;           // where the reader stands after it
    int32_t end_bit;
    KFigures k;
};

// The steps of up to kBlockPairs pairs and their residuals. The caller's
// thread reads a block once it is handed over: full, or as far as it goes
// when the second thread waits for words, meets a corrupt step or ends.
// Read step by step while the other thread writes it, every step would
// move its cache lines from one processor to the other and back.
constexpr uint32_t kStepsPerBlock = 256;
struct DecodedBlock {
    uint32_t count = 0;
    DecodedStep steps[kStepsPerBlock];
    BlockResiduals residuals;
};

}  // namespace

struct DecodeThread final : WordSource {
    // ---- shared ----
    std::unique_ptr<uint8_t[]> ring{new uint8_t[kRingBytes + kMirrorBytes]};
    std::atomic<uint64_t> ring_bytes{0};   // of the stream after the header, written
    // The words before it may be written over. Stored every step: on a line
    // of its own, away from the counts the caller's thread keeps reading.
    alignas(64) std::atomic<uint64_t> oldest_word{0};
    alignas(64) std::atomic<uint64_t> waiting_for{0};  // words the second thread waits for; 0: none
    std::atomic<bool> parked{false};       // at a corrupt step, its decoder as the step began
    Ring<DecodedBlock, 8> blocks;
    Bell caller;  // the caller's thread waits here
    Bell coder;   // the second thread waits here
    Worker worker;

    // ---- the second thread's ----
    // Each thread's own fields on lines of their own: the caller's thread
    // writes its fields at every step, and the second thread's steps
    // would wait for every line they share.
    alignas(64) FrameDecoder core;
    StepPlan plan;
    bool codes_pending = false;
    uint64_t step_word = 0;  // the word the current step starts at

    DecodedBlock* block = nullptr;
    uint32_t block_pairs = 0;

    // ---- the caller's thread's ----
    alignas(64) uint32_t read_steps = 0;
    uint32_t read_pairs = 0;
    StepRestorer restorer;
    KFigures k_now{};
    uint64_t word = 0;  // where the reader stands after the steps taken
    int32_t bit = 0;
    bool corrupt_codes = false;  // with a corrupt step: whether its frame's codes come first

    DecodeThread() { core.work = new_decode_work(); }
    ~DecodeThread() {
        stop();
        delete_decode_work(core.work);
    }
    DecodeThread(const DecodeThread&) = delete;
    DecodeThread& operator=(const DecodeThread&) = delete;

    void stop() {
        worker.join([this] { coder.ring(); });
    }

    // Starts on the stream of `info` (the caller's thread, with the second
    // thread stopped); false when no thread could be started.
    bool start(const FrameDecoder& settings_of, const tolvo_header_info& info, bool portable) {
        ring_bytes.store(0);
        oldest_word.store(0);
        waiting_for.store(0);
        parked.store(false);
        blocks.reset();
        core.settings = settings_of.settings;
        core.collect_stats = settings_of.collect_stats;
        core.v3 = settings_of.v3;
        core.stats = Statistics{};
        core.history = PredictorHistory{};
        core.ave_code = core.mid_code = 0;
        reset_K(&core.k, &core.tables, core.settings.encoder, core.settings.k_history_size);
        set_portable_loops(core.work, portable);
        const bool per_frame = core.settings.predictor == PredictorMode::per_frame;
        plan.begin((static_cast<uint64_t>(info.pcm_bytes) + 3) / 4, core.settings.frame_size, per_frame);
        codes_pending = plan.first_codes();
        step_word = 0;
        read_steps = read_pairs = 0;
        begin_restoring(&restorer, info, core.collect_stats);
        restorer.v3 = core.v3;
        k_now = k_figures(core.k, core.tables, core.stats);
        word = 0;
        bit = 0;
        corrupt_codes = false;
        return worker.start([this] {
            try {
                decode();
            } catch (const Stopped&) {
            }
        });
    }

    // ---- the second thread ----

    uint64_t words_written() const { return ring_bytes.load() / 4; }
    const uint32_t* words_at(uint64_t at) const {
        return reinterpret_cast<const uint32_t*>(ring.get() + 4 * (at % kRingWords));
    }

    // The step has read every word there is: wait for more, or find that
    // it needs more words than a step may read.
    void refill(BitReader* r) override {
        for (;;) {
            const uint64_t have = words_written() - step_word;
            const auto window = static_cast<uint32_t>(std::min<uint64_t>(have, kBufferWords));
            if (window > r->words_loaded) {
                r->words_loaded = window;
                return;
            }
            if (r->words_loaded == kBufferWords && have > kBufferWords) throw NeedInput{};
            const uint64_t wanted = step_word + r->words_loaded + 1;
            // The steps so far first: the caller's thread may need them all
            // to find that it must ask for input.
            if (block->count > 0) next_block();
            waiting_for.store(wanted);
            caller.ring();
            coder.wait([&] { return words_written() >= wanted || worker.stopping(); },
                       [&] { return words_written() >= wanted || worker.stopping(); });
            waiting_for.store(0);
            if (worker.stopping()) throw Stopped{};
        }
    }

    void next_block() {
        // The caller's thread, asleep, waits for half the ring.
        if (block && blocks.publish(false)) caller.ring();
        coder.wait([&] { return blocks.room() > 0 || worker.stopping(); },
                   [&] { return blocks.worth_filling() || worker.stopping(); });
        if (worker.stopping()) throw Stopped{};
        block = blocks.slot_to_fill();
        block->count = 0;
        block_pairs = 0;
    }

    // Only this thread touches the block until it is published.
    void put(const DecodedStep& step) { block->steps[block->count++] = step; }

    void decode() {
        block = nullptr;
        next_block();
        BitReader& r = core.reader;
        r.source = this;
        r.keep = true;
        uint64_t at = 0;
        int32_t at_bit = 0;
        int32_t residuals[2 * kDecodeChunkPairs];
        while (plan.pairs_done < plan.total_pairs) {
            const uint32_t pairs = plan.next();
            if (block->count == kStepsPerBlock || block_pairs + pairs > kBlockPairs)
                next_block();
            step_word = at;
            // Released, not fenced: the caller's thread only needs to see
            // the room grow by the time it sees the step or the wait.
            oldest_word.store(at, std::memory_order_release);
            r.words = words_at(at);
            r.read_index = r.keep_from = 0;
            r.read_bit_count = at_bit;
            r.words_loaded = static_cast<uint32_t>(std::min<uint64_t>(words_written() - at, kBufferWords));
            Checkpoint cp;
            cp.save(core, codes_pending);
            try {
                if (r.words_loaded == 0) refill(&r);
                if (codes_pending) {
                    core.ave_code = static_cast<int32_t>(bit_suck(&r, 3));
                    core.mid_code = static_cast<int32_t>(bit_suck(&r, 3));
                    codes_pending = false;
                }
                rice_decode_pairs(&r, &core.k, &core.tables, core.collect_stats ? &core.stats : nullptr, core.work,
                                  residuals, residuals + kDecodeChunkPairs, pairs, core.v3);
            } catch (const NeedInput&) {
                cp.restore(&core, &codes_pending);
                plan.step_limit = 1;
                put({DecodedStep::oversized, false, pairs, 0, 0, 0, 0, {}});
                continue;
            } catch (const CodecError&) {
                // The caller's thread finds where the one-thread decoder
                // stops in this step, with this decoder as it began.
                cp.restore(&core, &codes_pending);
                corrupt_codes = codes_pending;
                put({DecodedStep::corrupt, false, pairs, 0, 0, 0, 0, {}});
                blocks.publish(false);
                parked.store(true);
                caller.ring();
                coder.wait([&] { return worker.stopping(); }, [&] { return worker.stopping(); });
                return;
            }
            // The other thread reads a block's steps while this one fills
            // it: each step's residuals stay where they were put.
            const bool wide = put_step_residuals(&block->residuals, block_pairs, residuals,
                                                 residuals + kDecodeChunkPairs, pairs, core.v3);
            block_pairs += pairs;
            at += r.read_index;
            at_bit = r.read_bit_count;
            put({DecodedStep::decoded, wide, pairs, core.mid_code, core.ave_code, at, at_bit,
                 k_figures(core.k, core.tables, core.stats)});
            if (plan.done(pairs)) codes_pending = true;
        }
        if (blocks.publish(true)) caller.ring();
        caller.ring();
    }

    // ---- the caller's thread ----

    // Copies the caller's bytes after those in the ring, as far as there
    // is room.
    void fill(const uint8_t* src, uint64_t from, uint64_t given) {
        const uint64_t have = ring_bytes.load(std::memory_order_relaxed);
        const uint64_t limit = 4 * oldest_word.load() + kRingBytes;
        const uint64_t to = std::min(given, limit);
        if (to <= have) return;
        uint8_t* const base = ring.get();
        // A piece at a time, each handed over at once: the other thread,
        // which may be waiting for words, goes on while the rest is copied.
        constexpr uint64_t kFillPiece = 1 << 16;
        for (uint64_t at = have; at < to;) {
            const uint64_t off = at % kRingBytes;
            const auto n = static_cast<size_t>(std::min({to - at, kRingBytes - off, kFillPiece}));
            const uint8_t* p = src + (at - from);
            std::memcpy(base + off, p, n);
            if (off < kMirrorBytes) std::memcpy(base + kRingBytes + off, p, std::min<size_t>(n, kMirrorBytes - off));
            at += n;
            ring_bytes.store(at);
            coder.ring();
        }
    }

    // The next step as the second thread found it, or null when it waits
    // for words past all that the ring has.
    const DecodedStep* next_step(const uint8_t* src, uint64_t from, uint64_t given) {
        // The ring kept full, so that the other thread never waits for
        // words the caller has given.
        fill(src, from, given);
        for (;;) {
            if (blocks.ready() > 0) {
                const DecodedBlock* b = blocks.slot_to_take();
                if (read_steps < b->count) return &b->steps[read_steps];
                // All of the block is taken.
                if (blocks.release()) coder.ring();
                read_steps = read_pairs = 0;
                continue;
            }
            fill(src, from, given);
            // The other thread hands its steps over before it waits, so
            // seeing it wait with none here means every step is taken.
            const uint64_t wanted = waiting_for.load();
            if (wanted != 0 && words_written() < wanted && blocks.ready() == 0) return nullptr;
            const auto words_wanted = [&] { return waiting_for.load() != 0 && words_written() < waiting_for.load(); };
            // Spinning, any block will do; asleep, half the ring of them
            // (or the last), a corrupt step or the other thread waiting,
            // which is when it rings: woken for every block, both threads
            // would pay a system call and a switch each time.
            caller.wait([&] { return blocks.ready() > 0 || words_wanted(); },
                        [&] { return blocks.worth_taking() || parked.load() || words_wanted(); });
        }
    }

    // Takes the step just looked at.
    void took(const DecodedStep& step) {
        ++read_steps;
        if (step.kind != DecodedStep::decoded) return;
        read_pairs += step.pairs;
        word = step.end_word;
        bit = step.end_bit;
        k_now = step.k;
    }

    void statistics(tolvo_statistics* out) const {
        *out = tolvo_statistics{};
        put_k_figures(out, k_now);
        restored_statistics(&restorer, out);
    }
};

// The input of one call: the stream's bytes from `from` (after the header)
// to `given`, at `src`; bytes the decoder holds already may be among them.
struct CallInput {
    const uint8_t* src;
    uint64_t from;
    uint64_t given;
    bool end;
};

// What became of a step tried.
enum class Tried { decoded, short_of_words };

struct tolvo_decoder {
    FrameDecoder core;
    tolvo_status error = TOLVO_ERROR_PARAMETER;  // until begun
    bool begun = false;
    bool two_threads = false;  // asked for
    bool portable = false;
    // The second thread, made with the first stream that asks for it and
    // kept; `threaded` while it decodes this stream.
    std::unique_ptr<DecodeThread> thread;
    bool threaded = false;
    // The header: its bytes as they arrive, then what it says.
    uint8_t header[kTolvoHeaderBytes] = {};
    uint32_t header_have = 0;
    bool header_done = false;
    tolvo_header_info info{};
    tolvo_status header_status = TOLVO_NEED_INPUT;
    // Where the decoding stands.
    bool started = false;  // the first word has arrived
    StepPlan plan;
    bool codes_pending = false;
    uint64_t retry_words = 0;  // words at hand before a step that had to wait is tried again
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
        plan.begin((static_cast<uint64_t>(info.pcm_bytes) + 3) / 4, s.frame_size,
                   s.predictor == PredictorMode::per_frame);
        codes_pending = plan.first_codes();
        header_done = true;
        if (two_threads && std::endian::native == std::endian::little) {
            // On one thread when no second one can be had: the same results.
            if (!thread) thread.reset(new (std::nothrow) DecodeThread);
            threaded = thread && thread->core.work && thread->start(core, info, portable);
        }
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
    // Bytes of the stream in the decoder's own buffer (or the ring) or behind it.
    uint64_t own_end_bytes() const {
        if (threaded) return thread->ring_bytes.load(std::memory_order_relaxed);
        return 4 * (own_origin + core.reader.words_taken) + static_cast<uint64_t>(core.reader.feed.partial_bytes);
    }
    // The word being read.
    uint64_t position() const {
        if (threaded) return thread->word;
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
        }
        r.keep = true;
        r.keep_from = r.read_index;
        // A step starts on a loaded word.
        if (r.read_index == r.words_loaded) refill_words(&r);
    }

    // Takes every byte given: what is left to read goes into the own buffer
    // (or the ring, which has room for it).
    void take_all(const CallInput& call) {
        taken = std::max(taken, call.given);
        if (threaded) return thread->fill(call.src, call.from, call.given);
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
    }

    // After a call that does not take everything: the caller is told the
    // bytes before word `word` are taken (`word` is the word being read,
    // or the one after it at the end), and the reader leaves its buffer.
    void take_to(uint64_t word, const CallInput& call) {
        taken = std::max(taken, std::min(call.given, 4 * word));
        if (!threaded && on_callers) own_from(position(), call);
    }

    // ---- a step --------------------------------------------------------------------

    // On this thread: decodes and restores the step, or finds the words at
    // hand too few for it (the decoder then stands as before it).
    Tried step_here(const CallInput& call, int16_t* samples, uint32_t pairs) {
        BitReader& r = core.reader;
        Checkpoint cp;
        cp.save(core, codes_pending);
        try {
            aim_reader(call);
            if (codes_pending) {
                core.ave_code = static_cast<int32_t>(bit_suck(&r, 3));
                core.mid_code = static_cast<int32_t>(bit_suck(&r, 3));
                codes_pending = false;
            }
            decode_tolvoblock(&core, samples, pairs);
        } catch (const NeedInput&) {
            cp.restore(&core, &codes_pending);
            return Tried::short_of_words;
        } catch (const CodecError&) {
            cp.restore(&core, &codes_pending);
            throw;
        }
        if (plan.done(pairs)) codes_pending = true;
        return Tried::decoded;
    }

    // With the second thread: takes the step it decoded, when the words it
    // ends at are at hand, and restores its samples.
    Tried step_there(const CallInput& call, int16_t* samples, uint32_t pairs, uint64_t words_at_hand) {
        DecodeThread& t = *thread;
        const uint64_t at = t.word;
        const uint64_t window_end = std::min(words_at_hand, at + kBufferWords);
        const DecodedStep* step = t.next_step(call.src, call.from, call.given);
        if (!step) return Tried::short_of_words;
        switch (step->kind) {
            case DecodedStep::oversized:
                // Taken once the one-thread decoder finds it so too: then
                // it tries again with one pair, and so did the other thread.
                if (words_at_hand > at + kBufferWords) t.took(*step);
                return Tried::short_of_words;
            case DecodedStep::corrupt:
                return corrupt_there(call, pairs, window_end);
            case DecodedStep::decoded:
                break;
        }
        if (step->end_word + 1 > window_end) return Tried::short_of_words;
        const DecodedBlock& b = *t.blocks.slot_to_take();
        const ResidualStep rs{pairs, 4 * pairs, step->mid_code, step->ave_code};
        // A step that fails leaves the figures as they were before it, as
        // the one-thread decoder's going back does.
        const StepRestorer before = t.restorer;
        if (!restore_step(&t.restorer, rs, b.residuals, t.read_pairs, step->wide, samples)) {
            t.restorer = before;
            codec_fail(TOLVO_ERROR_CORRUPT);
        }
        t.took(*step);
        plan.done(pairs);
        return Tried::decoded;
    }

    // The codes of a step go wrong: decoded again here, with the words
    // the one-thread decoder has at hand, it is corrupt there too, or
    // runs out of words first.
    Tried corrupt_there(const CallInput& call, uint32_t pairs, uint64_t window_end) {
        DecodeThread& t = *thread;
        t.caller.wait([&] { return t.parked.load(); }, [&] { return t.parked.load(); });
        t.fill(call.src, call.from, call.given);
        FrameDecoder& fd = t.core;
        BitReader& r = fd.reader;
        r.words = t.words_at(t.word);
        r.read_index = r.keep_from = 0;
        r.read_bit_count = t.bit;
        r.words_loaded = static_cast<uint32_t>(std::min(window_end, t.words_written()) - t.word);
        r.source = &callers_words;
        bool pending = t.corrupt_codes;
        Checkpoint cp;
        cp.save(fd, pending);
        int32_t residuals[2 * kDecodeChunkPairs];
        try {
            if (r.words_loaded == 0) throw NeedInput{};
            if (pending) {
                fd.ave_code = static_cast<int32_t>(bit_suck(&r, 3));
                fd.mid_code = static_cast<int32_t>(bit_suck(&r, 3));
            }
            rice_decode_pairs(&r, &fd.k, &fd.tables, fd.collect_stats ? &fd.stats : nullptr, fd.work, residuals,
                              residuals + kDecodeChunkPairs, pairs, fd.v3);
        } catch (const NeedInput&) {
            cp.restore(&fd, &pending);
            return Tried::short_of_words;
        }
        // Not reached: the same codes go wrong the same way.
        codec_fail(TOLVO_ERROR_CORRUPT);
    }

    // ---- decoding ----------------------------------------------------------------

    tolvo_status decompress(tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
        if (!header_done) {
            const tolvo_status st = read_header(in, end);
            if (st != TOLVO_OK) return st;
        }
        const size_t avail = in->size - in->pos;
        const CallInput call{static_cast<const uint8_t*>(in->src) + in->pos, taken, taken + avail, end};
        if (threaded)
            thread->fill(call.src, call.from, call.given);
        else if (!on_callers)
            aim_feed(call);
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
            if (plan.pairs_done == plan.total_pairs) {
                take_to(position() + 1, call);
                return TOLVO_END;
            }
            const uint64_t at = position();
            const uint64_t ahead = std::min<uint64_t>(words_at_hand - at, kBufferWords);
            if (!end && ahead < std::max<uint64_t>(kStepWords, retry_words)) {
                take_all(call);
                return TOLVO_NEED_INPUT;
            }

            const uint32_t pairs = plan.next();
            const bool last_step = plan.pairs_done + pairs == plan.total_pairs;
            const size_t bytes = last_step && data_tail ? 4 * static_cast<size_t>(pairs) - (4 - data_tail)
                                                        : 4 * static_cast<size_t>(pairs);
            // Straight into the caller's buffer when the samples fit as
            // they are; else through the stage.
            uint8_t* dst = out->size - out->pos >= 4ull * pairs ? static_cast<uint8_t*>(out->dst) + out->pos : nullptr;
            const bool direct = std::endian::native == std::endian::little && dst &&
                                reinterpret_cast<uintptr_t>(dst) % alignof(int16_t) == 0;
            int16_t* samples = direct ? reinterpret_cast<int16_t*>(dst) : stage;

            Tried tried;
            try {
                tried = threaded ? step_there(call, samples, pairs, words_at_hand)
                                 : step_here(call, samples, pairs);
            } catch (const CodecError&) {
                take_to(at, call);
                throw;
            }
            if (tried == Tried::short_of_words) {
                // More words than a step may read, and more follow: fewer
                // pairs, down to one, which always fits.
                if (words_at_hand > at + kBufferWords) {
                    plan.step_limit = 1;
                    continue;
                }
                if (end) {
                    take_all(call);
                    return TOLVO_ERROR_TRUNCATED;
                }
                retry_words = std::min<uint64_t>(kBufferWords, 2 * ahead + 1);
                take_all(call);
                return TOLVO_NEED_INPUT;
            }
            retry_words = 0;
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
    d->thread.reset();
    delete_decode_work(d->core.work);
    delete d;
}

tolvo_status tolvo_decoder_begin(tolvo_decoder* d, unsigned flags) {
    if (!d) return TOLVO_ERROR_PARAMETER;
    if ((flags & ~(TOLVO_FLAG_STATISTICS | TOLVO_FLAG_PORTABLE_LOOPS | TOLVO_FLAG_BASELINE_KERNELS | TOLVO_FLAG_TWO_THREADS)) != 0)
        return d->error = TOLVO_ERROR_PARAMETER;
    if (d->thread) d->thread->stop();
    d->threaded = false;
    d->two_threads = (flags & TOLVO_FLAG_TWO_THREADS) != 0;
    d->portable = (flags & TOLVO_FLAG_PORTABLE_LOOPS) != 0;
    d->core.collect_stats = (flags & TOLVO_FLAG_STATISTICS) != 0;
    d->core.v3 = processor_runs_v3() && !(flags & TOLVO_FLAG_BASELINE_KERNELS);
    set_portable_loops(d->core.work, (flags & TOLVO_FLAG_PORTABLE_LOOPS) != 0);
    d->core.stats = Statistics{};
    d->core.history = PredictorHistory{};
    d->core.ave_code = d->core.mid_code = 0;
    // The K of every stream's start, also before its header says more.
    reset_K(&d->core.k, &d->core.tables, Encoder::dual_k_window, 32);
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
    d->plan = StepPlan{};
    d->codes_pending = false;
    d->retry_words = 0;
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
    if (d->threaded)
        d->thread->statistics(statistics);
    else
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
