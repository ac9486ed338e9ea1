// Compressing PCM data into a .tvo stream.
#include "encode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "codec_error.h"
#include "handover.h"
#include "header.h"
#include "rice.h"
#include "split.h"
#include "worker.h"

void reset_coder(FrameCoder* fc, const Settings& settings, bool collect_stats, bool v3) {
    fc->settings = settings;
    fc->writer.word_count = 0;
    fc->writer.accumulator = 0;
    fc->writer.bitCounter = 0;
    fc->writer.filled_words = 0;
    if (fc->writer.storage.size() != 32768) fc->writer.storage.assign(32768, 0);
    use_storage(&fc->writer);
    reset_K(&fc->k, &fc->tables, settings.encoder, settings.k_history_size);
    fc->history = PredictorHistory{};
    fc->stats = Statistics{};
    fc->collect_stats = collect_stats;
    fc->v3 = v3;
}

void code_pairs(FrameCoder* fc, const int16_t* samples, uint32_t pairs, BlockOrders orders) {
    if (fc->split) {
        const SinkCoder coder{&fc->history, fc->settings.stereo, fc->collect_stats ? &fc->stats : nullptr, fc->v3};
        return sink_pairs(fc->split, coder, samples, pairs, orders);
    }
    int32_t mid_res[kChunkPairs], ave_res[kChunkPairs];
    predict_block(&fc->history, orders, fc->settings.stereo, samples, pairs, mid_res, ave_res, fc->v3);
    Statistics* stats = fc->collect_stats ? &fc->stats : nullptr;
    if (stats) {
        for (uint32_t i = 0; i < pairs; ++i) collect_prediction_stats(stats, mid_res[i], ave_res[i]);
    }
    rice_encode_pairs(&fc->writer, &fc->k, &fc->tables, stats, mid_res, ave_res, pairs, fc->v3);
}

void put_order_codes(FrameCoder* fc, int32_t ave_code, int32_t mid_code) {
    if (fc->split) return sink_order_codes(fc->split, ave_code, mid_code);
    push_bits(&fc->writer, static_cast<uint32_t>(ave_code), 3);
    push_bits(&fc->writer, static_cast<uint32_t>(mid_code), 3);
}

void encode_pcmblock(FrameCoder* fc, const int16_t* samples, uint32_t pairs) {
    BlockOrders orders{fc->settings.predictor, 0, 0};
    if (orders.mode == PredictorMode::per_frame) {
        int32_t ave_code = 1, mid_code = 1;
        precompute_predictor(&fc->history, samples, pairs, &ave_code, &mid_code, fc->v3);
        put_order_codes(fc, ave_code, mid_code);
        orders.ave_order = ave_code - 1;
        orders.mid_order = mid_code - 1;
    }
    for (uint32_t done = 0; done < pairs; done += kChunkPairs)
        code_pairs(fc, samples + 2 * static_cast<size_t>(done), std::min(pairs - done, kChunkPairs), orders);
}

namespace {

constexpr uint64_t kMaxDataLength = 0xFFFFFFFFu;
// Room in a caller's buffer for the words to go there straight.
constexpr size_t kDirectBytes = 4096;

// The frame size a stream of known length records: no longer than the
// data, never below what a decoder accepts, and made of whole pairs.
uint32_t frame_size_for(uint32_t frame_size, uint64_t data_length) {
    return static_cast<uint32_t>(std::max<uint64_t>(kMinFrameSize, std::min<uint64_t>(frame_size, data_length))) &
           ~1u;
}

}  // namespace

struct EncodeThread;
void delete_encode_thread(EncodeThread* t);
struct ThreadDeleter {
    void operator()(EncodeThread* t) const { delete_encode_thread(t); }
};

struct tolvo_encoder {
    FrameCoder coder;
    tolvo_status error = TOLVO_ERROR_PARAMETER;  // until begun
    bool begun = false;
    bool known_length = true;
    uint64_t length = 0;  // known: the PCM bytes to take
    uint64_t taken = 0;   // PCM bytes taken
    uint32_t frame_pairs = 0;
    // The data of the unit being collected: a frame, a piece of a long
    // frame, or a long frame whose orders are chosen from all of it.
    std::vector<int16_t> buffer;
    uint64_t buffered = 0;    // its bytes
    uint64_t frame_done = 0;  // bytes of the current long frame already coded
    bool data_done = false;   // every byte coded and the closing word appended
    // TOLVO_FLAG_REWIND: a long frame of the frame-adaptive mode is taken
    // twice, to choose its orders and then to code it with them.
    bool rewind_frames = false;
    bool coding_pass = false;   // the frame's second pass
    bool rewind_due = false;    // the first pass just ended: the caller goes back
    uint64_t frame_start = 0;   // bytes of the data before the current long frame
    OrderSums sums;
    int32_t trial_mid[3] = {}, trial_ave[3] = {};
    BlockOrders frame_orders{PredictorMode::per_frame, 0, 0};
    // Output: the header, then the writer's words from `words_out` bytes on.
    uint8_t header[kTolvoHeaderBytes] = {};
    uint32_t header_out = 0;
    uint64_t words_out = 0;
    uint64_t stream_bytes = 0;
    // TOLVO_FLAG_TWO_THREADS: the second thread, made with the first
    // stream that asks for it and kept; `threaded` while it codes this one.
    // This object then makes every decision of the one-thread encoder, in
    // its order (what is taken, what is delivered, every status), from the
    // words the other thread packed for each unit; the prediction runs
    // ahead of it on what the caller has given.
    bool two_threads = false;
    unsigned flags = 0;
    std::unique_ptr<EncodeThread, ThreadDeleter> thread;
    bool threaded = false;
    bool thread_tried = false;
    uint64_t units_taken = 0;
    bool finished = false;  // the closing word asked for
    bool aimed = false;     // a unit's words go straight into the caller's buffer
    size_t aimed_room = 0;

    // With the second thread (after EncodeThread).
    void take_unit_there(uint64_t bytes);
    void finish_there();
    void settle_there(tolvo_out_buffer* out);
    bool deliver_there(tolvo_out_buffer* out, bool all);
    bool words_pending() const;
    void start_thread();
    void feed_all(const tolvo_in_buffer* in, bool end);
    void statistics_there(tolvo_statistics* out) const;
    tolvo_status compress_with_thread(tolvo_out_buffer* out, tolvo_in_buffer* in, bool end);

    uint64_t frame_bytes() const { return 4ull * frame_pairs; }
    bool long_frames() const { return frame_pairs > kChunkPairs; }

    // Bytes of the next unit; fewer at the end of a known length.
    uint64_t unit_bytes() const {
        uint64_t unit = frame_bytes();
        if (long_frames()) {
            unit -= frame_done;
            if (coder.settings.predictor != PredictorMode::per_frame || rewind_frames)
                unit = std::min<uint64_t>(unit, 4ull * kChunkPairs);
        }
        if (known_length) unit = std::min(unit, length - (taken - buffered));
        return unit;
    }

    void write_header(uint64_t data_length, uint32_t frame_size) {
        Settings s = coder.settings;
        s.frame_size = frame_size;
        TolvoHeader h;
        create_tolvo_header(&h, s, static_cast<uint32_t>(std::min(data_length, kMaxDataLength)));
        tolvo_header_bytes(&h, header);
    }

    // Codes `bytes` of PCM data at `samples` (whole pairs but for the
    // data's last) as the next unit.
    void code_unit(const int16_t* samples, uint64_t bytes) {
        const auto pairs = static_cast<uint32_t>((bytes + 3) / 4);
        if (threaded) {
            // Only where the unit leaves the frames: its codes are the
            // other side's.
            if (long_frames() && rewind_frames) {
                two_passes(samples, bytes, pairs);
            } else if (long_frames() && coder.settings.predictor != PredictorMode::per_frame) {
                frame_done += bytes;
                if (frame_done >= frame_bytes()) frame_done = 0;
            }
            return take_unit_there(bytes);
        }
        if (long_frames() && rewind_frames) {
            two_passes(samples, bytes, pairs);
        } else if (!long_frames() || coder.settings.predictor == PredictorMode::per_frame) {
            encode_pcmblock(&coder, samples, pairs);
        } else {
            code_pairs(&coder, samples, pairs, {coder.settings.predictor, 0, 0});
            frame_done += bytes;
            if (frame_done >= frame_bytes()) frame_done = 0;
        }
        if (coder.split) sink_unit_end(coder.split);
    }

    // A piece of a long frame taken twice: its first pass adds up what each
    // order would give and ends with the order codes; the second codes.
    void two_passes(const int16_t* samples, uint64_t bytes, uint32_t pairs) {
        const uint64_t frame_length = std::min(frame_bytes(), length - frame_start);
        if (!coding_pass) {
            if (!threaded) {
                if (frame_done == 0) {
                    sums = OrderSums{};
                    const PredictorHistory& h = coder.history;
                    for (int j = 0; j < 3; ++j) trial_mid[j] = h.mid[j], trial_ave[j] = h.ave[j];
                }
                accumulate_order_sums(&sums, trial_mid, trial_ave, samples, pairs, coder.v3);
            }
            frame_done += bytes;
            if (frame_done < frame_length) return;
            frame_orders = {PredictorMode::per_frame, choose_order(sums.mid), choose_order(sums.ave)};
            if (!threaded) put_order_codes(&coder, frame_orders.ave_order + 1, frame_orders.mid_order + 1);
            coding_pass = true;
            rewind_due = true;
        } else {
            if (!threaded) code_pairs(&coder, samples, pairs, frame_orders);
            frame_done += bytes;
            if (frame_done < frame_length) return;
            coding_pass = false;
            frame_start += frame_length;
        }
        frame_done = 0;
    }

    // After a unit: the caller goes back to the start of the frame once its
    // first pass is done.
    bool rewind() {
        if (!rewind_due) return false;
        rewind_due = false;
        taken = frame_start;
        return true;
    }

    // Codes the buffered unit, its last pair completed with zero bytes.
    void code_buffer() {
        if (threaded) {
            code_unit(nullptr, buffered);
            buffered = 0;
            return;
        }
        const uint64_t padded = (buffered + 3) & ~uint64_t{3};
        auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
        std::memset(bytes + buffered, 0, padded - buffered);
        if constexpr (std::endian::native == std::endian::big) {
            for (uint64_t i = 0; i < padded / 2; ++i)
                buffer[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(buffer[i])));
        }
        code_unit(buffer.data(), buffered);
        buffered = 0;
    }

    // Before a unit is coded: with nothing held back, its words go straight
    // into a caller's buffer that has room for a frame's worth.
    void aim(tolvo_out_buffer* out) {
        BitWriter& w = coder.writer;
        const size_t room = out->size - out->pos;
        aimed = false;
        if (room < kDirectBytes) return;
        uint8_t* dst = static_cast<uint8_t*>(out->dst) + out->pos;
        if (std::endian::native == std::endian::little && header_out == kTolvoHeaderBytes && w.word_count == 0 &&
            reinterpret_cast<uintptr_t>(dst) % alignof(uint32_t) == 0) {
            aimed = true;
            aimed_room = room;
            // With the second thread the words are copied in on settling,
            // as many as would have gone straight in.
            if (!threaded)
                use_buffer(&w, reinterpret_cast<uint32_t*>(dst), static_cast<uint32_t>(std::min<size_t>(room / 4, 1u << 30)));
        }
    }

    // After a unit: the words that went into the caller's buffer are its.
    void settle(tolvo_out_buffer* out) {
        if (threaded) return settle_there(out);
        BitWriter& w = coder.writer;
        size_t bytes = 4 * static_cast<size_t>(w.filled_words);
        if (w.words != w.storage.data()) {
            bytes += 4 * static_cast<size_t>(w.word_count);
            w.word_count = 0;
            use_storage(&w);
        }
        w.filled_words = 0;
        out->pos += bytes;
        stream_bytes += bytes;
    }

    // Moves output into `out`; true when nothing is left to move.
    bool deliver(tolvo_out_buffer* out) {
        auto* dst = static_cast<uint8_t*>(out->dst);
        if (header_out < kTolvoHeaderBytes) {
            const size_t n = std::min<size_t>(kTolvoHeaderBytes - header_out, out->size - out->pos);
            if (n > 0) std::memcpy(dst + out->pos, header + header_out, n);
            out->pos += n;
            header_out += static_cast<uint32_t>(n);
            stream_bytes += n;
            if (header_out < kTolvoHeaderBytes) return false;
        }
        // With the second thread, what is packed goes out as it comes;
        // only the end waits for all of it.
        if (threaded) return deliver_there(out, data_done);
        BitWriter& w = coder.writer;
        const uint64_t have = 4ull * w.word_count;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(have - words_out, out->size - out->pos));
        if (n > 0) {
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(dst + out->pos, reinterpret_cast<const uint8_t*>(w.storage.data()) + words_out, n);
            } else {
                for (size_t k = 0; k < n; ++k) {
                    const uint64_t at = words_out + k;
                    dst[out->pos + k] = static_cast<uint8_t>(w.storage[at / 4] >> (8 * (at % 4)));
                }
            }
        }
        out->pos += n;
        words_out += n;
        stream_bytes += n;
        if (words_out < have) return false;
        // Everything out: the words start again at the front (the partial
        // word stays in the accumulator).
        w.word_count = 0;
        words_out = 0;
        return true;
    }

    // A failure comes after every word of the units taken, as on one
    // thread, where they are all out before more input is looked at.
    tolvo_status fail_after_words(tolvo_out_buffer* out, tolvo_status st) {
        if (threaded && !deliver_there(out, true)) return TOLVO_NEED_OUTPUT;
        return st;
    }

    tolvo_status compress(tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
        for (;;) {
            // Split, the words are the other stage's (encode_to_codes).
            if (!coder.split && !deliver(out)) return TOLVO_NEED_OUTPUT;
            if (data_done) return TOLVO_END;
            const bool all_in = known_length && taken == length;
            const size_t avail = in->size - in->pos;
            const auto* src = avail > 0 ? static_cast<const uint8_t*>(in->src) + in->pos : nullptr;
            if (all_in || (!known_length && end && avail == 0)) {
                if (buffered > 0) code_buffer();
                if (!known_length) write_header(taken, frame_size_for(coder.settings.frame_size, taken));
                if (threaded)
                    finish_there();
                else if (!coder.split)
                    cleanup_bits(&coder.writer);
                data_done = true;
                continue;
            }
            const uint64_t unit = unit_bytes();
            if (!known_length && taken + std::min<uint64_t>(unit - buffered, avail) > kMaxDataLength)
                return fail_after_words(out, TOLVO_ERROR_PARAMETER);
            if (buffered == 0 && avail >= unit && unit % 4 == 0 && std::endian::native == std::endian::little &&
                reinterpret_cast<uintptr_t>(src) % alignof(int16_t) == 0) {
                // A whole unit in the caller's buffer is coded where it is.
                aim(out);
                code_unit(reinterpret_cast<const int16_t*>(src), unit);
                settle(out);
                in->pos += static_cast<size_t>(unit);
                taken += unit;
                if (rewind()) return TOLVO_REWIND;
                continue;
            }
            if (avail > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(unit - buffered, avail));
                // Grown as the data comes (a long frame may be far longer
                // than the data), with room for the padding of a last pair.
                // (With the second thread the prediction has the data.)
                if (!threaded && 2 * buffer.size() < buffered + n + 4) {
                    const uint64_t grown = std::max<uint64_t>(buffered + n + 4, 4 * buffer.size());
                    buffer.resize(static_cast<size_t>((std::min(grown, unit + 4) + 1) / 2));
                }
                if (!threaded) std::memcpy(reinterpret_cast<uint8_t*>(buffer.data()) + buffered, src, n);
                buffered += n;
                taken += n;
                in->pos += n;
                if (buffered == unit) {
                    aim(out);
                    code_buffer();
                    settle(out);
                    if (rewind()) return TOLVO_REWIND;
                }
                continue;
            }
            if (end && known_length) return fail_after_words(out, TOLVO_ERROR_TRUNCATED);
            return TOLVO_NEED_INPUT;
        }
    }
};

// ---- two threads ------------------------------------------------------------------
//
// The caller's thread predicts, chooses the orders and hands the residuals
// on in blocks; the second thread finds their K, codes and packs them, and
// says after each unit how many words the stream has. The prediction runs
// on a second encoder of its own over the caller's input, as far ahead as
// the blocks allow, also past what the one-thread encoder would have taken
// by then: the caller gives those bytes again, and they are passed over.

namespace {

// The words the second thread packed, in chunks that come and go as they
// are written and delivered: as many as the blocks in flight give, which
// only signals no recording holds make many.
constexpr uint32_t kChunkWords = 1 << 14;

class WordChunks {
  public:
    ~WordChunks() {
        for (uint32_t* c : chunks_) delete[] c;
        for (uint32_t* c : spare_) delete[] c;
    }
    void clear() {
        std::lock_guard hold(lock_);
        for (uint32_t* c : chunks_) spare_.push_back(c);
        chunks_.clear();
        first_ = 0;
    }
    // The chunk that holds word `word`, made when needed; null when out
    // of memory.
    uint32_t* chunk(uint64_t word) {
        std::lock_guard hold(lock_);
        const uint64_t at = (word - first_) / kChunkWords;
        while (chunks_.size() <= at) {
            uint32_t* c = nullptr;
            if (!spare_.empty()) {
                c = spare_.back();
                spare_.pop_back();
            } else {
                c = new (std::nothrow) uint32_t[kChunkWords];
                if (!c) return nullptr;
            }
            chunks_.push_back(c);
        }
        return chunks_[static_cast<size_t>(at)];
    }
    // The words before `word` are delivered.
    void done_before(uint64_t word) {
        std::lock_guard hold(lock_);
        while (!chunks_.empty() && first_ + kChunkWords <= word) {
            spare_.push_back(chunks_.front());
            chunks_.pop_front();
            first_ += kChunkWords;
        }
    }

  private:
    std::mutex lock_;
    std::deque<uint32_t*> chunks_;
    std::vector<uint32_t*> spare_;
    uint64_t first_ = 0;  // the first word of chunks_.front()
};

// How the stream stood after a unit: its words (whole ones), and the K
// figures of the second thread; the figures of the prediction the caller's
// thread keeps.
struct UnitDone {
    uint64_t words;
    KFigures k;
};
// Records of the units from the one being taken to the newest predicted
// (see kAheadUnits); written round, so that a long file touches them all.
constexpr uint32_t kUnitRecords = 1 << 11;

struct EncodeWork {
    bool last = false;  // the stream ends after it
    // Last: the places a block seldom fills are never touched.
    CodedBlock block;
};
constexpr uint32_t kWorkSlots = 16;
// What the prediction takes at a time, and the pairs a block goes on with.
constexpr uint64_t kFeedBytes = 1 << 14;
constexpr uint32_t kHandOnPairs = 4096;
// How far the prediction runs ahead of the units taken: far enough for the
// other thread to pack on while the caller reads and writes, and well short
// of kUnitRecords, so that no record is written over before it is read.
constexpr uint64_t kAheadUnits = 1024;
constexpr uint64_t kAheadBytes = 1 << 20;
// A piece fed ends at most a unit a frame later (frames have at least
// kMinFrameSize values), one more where it cuts a frame and one where the
// data ends; a long frame's pieces are longer than any frame.
static_assert(kAheadUnits + kFeedBytes / (2 * kMinFrameSize) + 2 < kUnitRecords);

}  // namespace

struct EncodeThread {
    // ---- shared ----
    Ring<EncodeWork, kWorkSlots> work;
    WordChunks chunks;
    // What the second thread writes and the caller's thread reads, and
    // the other way round, on lines apart.
    alignas(64) std::atomic<uint64_t> words{0};  // whole words packed
    std::atomic<uint64_t> units_done{0};         // units packed
    std::atomic<bool> failed{false};             // out of memory
    alignas(64) std::atomic<uint64_t> units_wanted{0};
    alignas(64) UnitDone done[kUnitRecords];
    Bell caller, coder;
    Worker worker;

    // ---- the second thread's ----
    // Each thread's own fields on lines of their own, as the other
    // thread's writes would otherwise take them away at every unit.
    alignas(64) CodePacker packer;
    BitWriter writer;
    uint64_t written = 0;

    // ---- the caller's thread's ----
    alignas(64) tolvo_encoder predictor;
    CodeSink sink;
    // Encoder 3's K state at the block being filled, for finding its K
    // here when the other thread falls behind.
    bool find_ks = false;
    KState ahead_k;
    KTables ahead_tables;
    EncodeWork* filling = nullptr;
    uint64_t units_predicted = 0;
    uint64_t units_sent = 0;  // in blocks handed on
    bool closed = false;      // the stream's end handed on
    ResidualFigures predicted[kUnitRecords];
    tolvo_status predicting = TOLVO_OK;  // TOLVO_END when done, or an error
    // The input of the call under way: the stream's bytes from `from`.
    const uint8_t* call_src = nullptr;
    uint64_t call_from = 0;
    uint64_t call_given = 0;
    bool call_end = false;
    // Where the units taken end.
    uint64_t taken_units = 0;
    uint64_t taken_bytes = 0;

    ~EncodeThread() { stop(); }
    void stop() {
        worker.join([this] { coder.ring(); });
    }

    // The predictor's side of the sink: a full block goes on.
    static bool full(CodeSink* s) {
        auto* t = static_cast<EncodeThread*>(s->context);
        t->hand_on(false);
        return true;
    }
    static void unit_ended(CodeSink* s) {
        auto* t = static_cast<EncodeThread*>(s->context);
        const FrameCoder& c = t->predictor.coder;
        t->predicted[t->units_predicted % kUnitRecords] = residual_figures(c.history, c.stats);
        ++t->units_predicted;
    }

    // Hands the block being filled on (`last`: the stream's end) and takes
    // the next slot.
    void hand_on(bool last) {
        if (find_ks) {
            // Half the ring waiting: the other thread is the slower one.
            if (work.ready() >= kWorkSlots / 2)
                find_block_ks(&ahead_k, &ahead_tables, &filling->block, predictor.coder.v3);
            else
                skip_block_ks(&ahead_k, &ahead_tables, filling->block, predictor.coder.v3);
        }
        filling->last = last;
        closed = last;
        units_sent = units_predicted;
        // Asleep, the other thread waits for half the ring, or for a unit
        // this thread waits for (wait_unit).
        if (work.publish(last)) coder.ring();
        caller.wait([&] { return work.room() > 0; }, [&] { return work.worth_filling(); });
        take_slot();
        sink.block = &filling->block;
    }

    // The next slot to fill, empty.
    void take_slot() {
        filling = work.slot_to_fill();
        filling->block.count = filling->block.pairs = 0;
        filling->block.ks_given = false;
        filling->last = false;
    }

    bool start(const tolvo_encoder& e, unsigned flags) {
        work.reset();
        chunks.clear();
        words.store(0);
        units_done.store(0);
        units_wanted.store(0);
        failed.store(false);
        TolvoHeader h;
        uint8_t bytes[kTolvoHeaderBytes];
        create_tolvo_header(&h, e.coder.settings, 0);
        tolvo_header_bytes(&h, bytes);
        tolvo_header_info info;
        parse_tolvo_header(bytes, sizeof bytes, &info);
        begin_packing(&packer, info, e.coder.collect_stats);
        packer.v3 = e.coder.v3;
        written = 0;
        writer = BitWriter{};
        const tolvo_settings s = public_settings(e.coder.settings);
        const unsigned own = flags & ~TOLVO_FLAG_TWO_THREADS;
        if (tolvo_encoder_begin(&predictor, &s, e.known_length ? e.length : TOLVO_UNKNOWN_LENGTH, own) != TOLVO_OK)
            return false;
        take_slot();
        // Found here only without statistics, which count the estimates
        // where the K are found.
        find_ks = e.coder.settings.encoder == Encoder::dual_k_window && !e.coder.collect_stats;
        reset_K(&ahead_k, &ahead_tables, e.coder.settings.encoder, e.coder.settings.k_history_size);
        sink = CodeSink{};
        sink.block = &filling->block;
        sink.full = full;
        sink.context = this;
        sink.unit_ended = unit_ended;
        units_predicted = units_sent = 0;
        taken_units = taken_bytes = 0;
        closed = false;
        predicting = TOLVO_OK;
        return worker.start([this] {
            try {
                pack();
            } catch (const Stopped&) {
            }
        });
    }

    // ---- the second thread ----

    // Where the writer packs: into the chunk of the next word.
    void aim_writer() {
        uint32_t* c = chunks.chunk(written);
        if (!c) {
            failed.store(true);
            caller.ring();
            throw Stopped{};
        }
        const auto at = static_cast<uint32_t>(written % kChunkWords);
        use_buffer(&writer, c + at, kChunkWords - at);
    }
    // The words packed since the last time go into the chunks.
    void drain() {
        if (writer.words != writer.storage.data()) {
            written += writer.word_count;
            writer.word_count = 0;
        } else {
            // The chunk filled, and the rest is in the writer's storage.
            written += writer.filled_words;
            writer.filled_words = 0;
            for (uint32_t i = 0; i < writer.word_count;) {
                uint32_t* c = chunks.chunk(written);
                if (!c) {
                    failed.store(true);
                    caller.ring();
                    throw Stopped{};
                }
                const auto at = static_cast<uint32_t>(written % kChunkWords);
                const uint32_t n = std::min(writer.word_count - i, kChunkWords - at);
                std::memcpy(c + at, writer.words + i, 4 * static_cast<size_t>(n));
                written += n;
                i += n;
            }
            writer.word_count = 0;
        }
        words.store(written);
        aim_writer();
    }
    void unit_done() {
        const uint64_t n = units_done.load(std::memory_order_relaxed);
        done[n % kUnitRecords] = {written, k_figures(packer.k, packer.tables, packer.stats)};
        units_done.store(n + 1);
        if (n + 1 >= units_wanted.load()) caller.ring();
    }

    void pack() {
        aim_writer();
        for (;;) {
            coder.wait([&] { return work.ready() > 0 || worker.stopping(); },
                       [&] {
                           return work.worth_taking() || worker.stopping() ||
                                  (work.ready() > 0 && units_wanted.load() > units_done.load());
                       });
            if (worker.stopping()) throw Stopped{};
            const EncodeWork* w = work.slot_to_take();
            const CodedBlock& b = w->block;
            for (uint32_t i = 0, at = 0; i < b.count; at += b.segments[i++].pairs) {
                const CodedSegment& segment = b.segments[i];
                pack_segment(&packer, &writer, b, segment, at);
                if (segment.unit_end) {
                    drain();
                    unit_done();
                }
            }
            const bool last = w->last;
            if (work.release()) caller.ring();
            if (last) {
                cleanup_bits(&writer);
                drain();
                unit_done();
                caller.ring();
                return;
            }
        }
    }

    // ---- the caller's thread ----

    // Predicts on from what the caller gave, a piece at a time; false when
    // nothing more can be done now.
    bool feed() {
        if (predicting != TOLVO_OK || !call_src) return false;
        const uint64_t at = predictor.taken;
        if (units_predicted >= taken_units + kAheadUnits || at >= taken_bytes + kAheadBytes) return false;
        // Gone back for a long frame's second pass, which the caller gives
        // again only once told to.
        if (at < call_from || at >= call_given) {
            // Or all given: it ends, with the length (or, unknown, at the end).
            const bool ends = predictor.known_length ? at == predictor.length : call_end;
            if (!(at == call_given && ends && !predictor.data_done)) return false;
        }
        const uint64_t n = std::min<uint64_t>(call_given - at, kFeedBytes);
        tolvo_in_buffer in{call_src + (at - call_from), static_cast<size_t>(n), 0};
        const tolvo_status st = encode_to_codes(&predictor, &sink, &in, call_end && at + n == call_given);
        if (st == TOLVO_END || TOLVO_IS_ERROR(st)) predicting = st;
        // Handed on in pieces of a few thousand pairs, so that the other
        // thread starts soon and the last piece of a call is short.
        if (filling->block.pairs >= kHandOnPairs && units_predicted > units_sent) hand_on(false);
        return in.pos > 0 || st == TOLVO_END || st == TOLVO_REWIND;
    }

    // Waits until unit `unit` is packed (0: the first), predicting on
    // meanwhile.
    void wait_unit(uint64_t unit) {
        // The record after the last unit's is the closing word's.
        const bool closing = closed && unit == units_predicted;
        while (units_done.load() <= unit) {
            if (failed.load()) codec_fail(TOLVO_ERROR_MEMORY);
            if (units_predicted <= unit && !closing) {
                if (feed()) continue;
                // The prediction stopped short of a unit the caller gave
                // whole: it ran out of memory.
                codec_fail(TOLVO_ERROR_MEMORY);
            }
            // As far ahead as the caller's input and the blocks allow.
            if (feed()) continue;
            if (units_sent <= unit && !closing) {
                hand_on(false);
                continue;
            }
            const uint64_t target = std::min(unit + 16, units_sent + (closed ? 1 : 0));
            units_wanted.store(target);
            coder.ring();
            caller.wait([&] { return units_done.load() > unit || failed.load(); },
                        [&] { return units_done.load() >= target || failed.load(); });
        }
    }
};

void delete_encode_thread(EncodeThread* t) { delete t; }

void tolvo_encoder::start_thread() {
    thread_tried = true;
    if (std::endian::native != std::endian::little) return;
    if (!thread) thread.reset(new (std::nothrow) EncodeThread);
    threaded = thread && thread->start(*this, flags);
}

void tolvo_encoder::take_unit_there(uint64_t bytes) {
    // The prediction is there before the unit counts as taken, so that
    // its figures are.
    EncodeThread& t = *thread;
    t.taken_units = units_taken;
    t.taken_bytes = taken - buffered + bytes;
    while (t.units_predicted <= units_taken && t.feed()) {
    }
    if (t.units_predicted <= units_taken) codec_fail(TOLVO_ERROR_MEMORY);
    ++units_taken;
}

void tolvo_encoder::finish_there() {
    EncodeThread& t = *thread;
    // Everything predicted, and the stream's end handed on.
    while (t.predicting == TOLVO_OK && t.feed()) {
    }
    if (t.predicting != TOLVO_END) codec_fail(TOLVO_IS_ERROR(t.predicting) ? t.predicting : TOLVO_ERROR_MEMORY);
    t.hand_on(true);
    finished = true;
}

// The words of the units taken (and the closing word once finished).
namespace {
uint64_t words_due(EncodeThread& t, uint64_t units, bool finished) {
    const uint64_t records = units + (finished ? 1 : 0);
    if (records == 0) return 0;
    t.wait_unit(records - 1);
    return t.done[(records - 1) % kUnitRecords].words;
}

// Those of them packed by now.
uint64_t words_packed(EncodeThread& t, uint64_t units, bool finished) {
    if (t.failed.load()) codec_fail(TOLVO_ERROR_MEMORY);
    const uint64_t records = std::min(units + (finished ? 1 : 0), t.units_done.load());
    if (records == 0) return 0;
    return t.done[(records - 1) % kUnitRecords].words;
}

void copy_words(EncodeThread& t, uint8_t* dst, uint64_t from_byte, size_t n) {
    while (n > 0) {
        const uint64_t word = from_byte / 4;
        const uint32_t* c = t.chunks.chunk(word);
        const auto at = static_cast<size_t>(from_byte - 4 * (word - word % kChunkWords));
        const size_t take = std::min(n, 4 * static_cast<size_t>(kChunkWords) - at);
        std::memcpy(dst, reinterpret_cast<const uint8_t*>(c) + at, take);
        dst += take;
        from_byte += take;
        n -= take;
    }
}
}  // namespace

// The other thread packs on while the caller reads and writes: a unit's
// words go out on a later call, once packed.
void tolvo_encoder::settle_there(tolvo_out_buffer* out) {
    if (!aimed) return;
    aimed = false;
    deliver_there(out, false);
}

// Units taken whose words are still being packed.
bool tolvo_encoder::words_pending() const {
    return thread->units_done.load() < units_taken + (finished ? 1 : 0);
}

// Moves the packed words out (with `all`, every word of the units taken,
// waiting for them); false when the buffer filled before all of them.
// Without `all` the rest is packed by the next calls: the blocks in flight
// bound it.
bool tolvo_encoder::deliver_there(tolvo_out_buffer* out, bool all) {
    EncodeThread& t = *thread;
    const uint64_t have = 4 * (all ? words_due(t, units_taken, finished) : words_packed(t, units_taken, finished));
    const auto n = static_cast<size_t>(std::min<uint64_t>(have - words_out, out->size - out->pos));
    if (n > 0) copy_words(t, static_cast<uint8_t*>(out->dst) + out->pos, words_out, n);
    out->pos += n;
    words_out += n;
    stream_bytes += n;
    t.chunks.done_before(words_out / 4);
    if (words_out < have) return false;
    if (!all) return out->pos < out->size || !words_pending();
    // All delivered: as the one-thread writer's, nothing is held back.
    coder.writer.word_count = 0;
    return true;
}

// Every byte the caller gave goes to the prediction before the call
// returns: the caller's buffer is the caller's again then.
void tolvo_encoder::feed_all(const tolvo_in_buffer*, bool) {
    EncodeThread& t = *thread;
    while (t.feed()) {
    }
}

tolvo_status tolvo_encoder::compress_with_thread(tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
    if (!thread_tried) start_thread();
    if (!threaded) return compress(out, in, end);
    EncodeThread& t = *thread;
    t.call_src = static_cast<const uint8_t*>(in->src) + in->pos;
    t.call_from = taken;
    t.call_given = taken + (in->size - in->pos);
    t.call_end = end;
    // Between calls the caller's buffer is not the encoder's to read.
    struct Forget {
        EncodeThread& t;
        ~Forget() {
            t.call_src = nullptr;
            t.call_from = t.call_given = 0;
            t.call_end = false;
        }
    } forget{t};
    const tolvo_status st = compress(out, in, end);
    if (!TOLVO_IS_ERROR(st)) feed_all(in, end);
    return st;
}

void tolvo_encoder::statistics_there(tolvo_statistics* out) const {
    EncodeThread& t = *thread;
    fill_statistics(out, coder.k, coder.tables, coder.history, coder.stats);
    if (units_taken == 0) return;
    // The K figures of the last unit packed: mid-stream they may lag the
    // units taken; once all is delivered they are the stream's.
    const uint64_t records = std::min(units_taken + (finished ? 1 : 0), t.units_done.load());
    if (records > 0) put_k_figures(out, t.done[(records - 1) % kUnitRecords].k);
    put_residual_figures(out, t.predicted[(units_taken - 1) % kUnitRecords]);
}

extern "C" {

tolvo_encoder* tolvo_encoder_create(void) { return new (std::nothrow) tolvo_encoder; }

void tolvo_encoder_free(tolvo_encoder* encoder) { delete encoder; }

tolvo_status tolvo_encoder_begin(tolvo_encoder* e, const tolvo_settings* settings, uint64_t pcm_bytes,
                                 unsigned flags) {
    if (!e) return TOLVO_ERROR_PARAMETER;
    Settings s;
    if (!settings_from(settings, &s) || (pcm_bytes > kMaxDataLength && pcm_bytes != TOLVO_UNKNOWN_LENGTH) ||
        (flags & ~(TOLVO_FLAG_STATISTICS | TOLVO_FLAG_REWIND | TOLVO_FLAG_BASELINE_KERNELS | TOLVO_FLAG_TWO_THREADS)) != 0 ||
        ((flags & TOLVO_FLAG_REWIND) && pcm_bytes == TOLVO_UNKNOWN_LENGTH))
        return e->error = TOLVO_ERROR_PARAMETER;
    return guarded(&e->error, [&] {
        e->known_length = pcm_bytes != TOLVO_UNKNOWN_LENGTH;
        e->length = e->known_length ? pcm_bytes : 0;
        if (e->known_length) s.frame_size = frame_size_for(s.frame_size, pcm_bytes);
        reset_coder(&e->coder, s, (flags & TOLVO_FLAG_STATISTICS) != 0,
                    processor_runs_v3() && !(flags & TOLVO_FLAG_BASELINE_KERNELS));
        e->frame_pairs = s.frame_size / 2;
        e->taken = e->buffered = e->frame_done = 0;
        e->data_done = false;
        e->rewind_frames = (flags & TOLVO_FLAG_REWIND) && s.predictor == PredictorMode::per_frame;
        e->coding_pass = e->rewind_due = false;
        e->frame_start = 0;
        e->header_out = 0;
        e->words_out = 0;
        e->stream_bytes = 0;
        e->write_header(e->known_length ? pcm_bytes : kMaxDataLength, s.frame_size);
        if (e->buffer.size() > 2 * kChunkPairs + 2) e->buffer = {};
        if (e->thread) e->thread->stop();
        e->two_threads = (flags & TOLVO_FLAG_TWO_THREADS) != 0;
        e->flags = flags;
        e->threaded = false;
        e->thread_tried = !e->two_threads;
        e->units_taken = 0;
        e->finished = false;
        e->aimed = false;
        e->error = TOLVO_OK;
        e->begun = true;
        return TOLVO_OK;
    });
}

tolvo_status tolvo_encoder_compress(tolvo_encoder* e, tolvo_out_buffer* out, tolvo_in_buffer* in, int end) {
    if (!e || !out || !in || out->pos > out->size || in->pos > in->size || (!out->dst && out->size > 0) ||
        (!in->src && in->size > 0))
        return TOLVO_ERROR_PARAMETER;
    if (e->error != TOLVO_OK) return e->error;
    return guarded(&e->error, [&] { return e->compress_with_thread(out, in, end != 0); });
}

tolvo_status tolvo_encoder_header(const tolvo_encoder* e, unsigned char header[TOLVO_HEADER_BYTES]) {
    if (!e || !header) return TOLVO_ERROR_PARAMETER;
    if (!e->begun) return TOLVO_ERROR_PARAMETER;
    std::memcpy(header, e->header, kTolvoHeaderBytes);
    return TOLVO_OK;
}

tolvo_status tolvo_encoder_statistics(const tolvo_encoder* e, tolvo_statistics* statistics) {
    if (!e || !statistics) return TOLVO_ERROR_PARAMETER;
    if (e->threaded)
        e->statistics_there(statistics);
    else
        fill_statistics(statistics, e->coder.k, e->coder.tables, e->coder.history, e->coder.stats);
    statistics->pcm_bytes = e->taken - e->buffered;
    statistics->stream_bytes = e->stream_bytes;
    return TOLVO_OK;
}

size_t tolvo_compress_bound(size_t pcm_bytes) {
    // Two codes of at most 524282 bits a pair, 6 bits of order codes a
    // frame of at least 32 pairs, the header, the closing word and the
    // rounding up to words.
    const uint64_t pairs = static_cast<uint64_t>(pcm_bytes) / 4 + (pcm_bytes % 4 != 0);
    constexpr uint64_t kPairBytes = 131071;
    if (pairs > (SIZE_MAX - 32) / kPairBytes) return SIZE_MAX;
    return static_cast<size_t>(pairs * kPairBytes + 32);
}

tolvo_status tolvo_compress(void* dst, size_t capacity, size_t* written, const void* pcm, size_t pcm_bytes,
                            const tolvo_settings* settings) {
    if (written) *written = 0;
    if ((!dst && capacity > 0) || (!pcm && pcm_bytes > 0)) return TOLVO_ERROR_PARAMETER;
    tolvo_encoder* e = tolvo_encoder_create();
    if (!e) return TOLVO_ERROR_MEMORY;
    tolvo_status st = tolvo_encoder_begin(e, settings, pcm_bytes, 0);
    tolvo_in_buffer in{pcm, pcm_bytes, 0};
    tolvo_out_buffer out{dst, capacity, 0};
    // The size a pathological image needs may pass what a 32-bit size_t
    // holds (up to 2^17 bytes a pair of samples).
    uint64_t total = 0;
    bool fits = true;
    std::vector<uint8_t> scratch;
    while (st == TOLVO_OK || st == TOLVO_NEED_OUTPUT) {
        st = tolvo_encoder_compress(e, &out, &in, 1);
        if (st == TOLVO_NEED_OUTPUT) {
            // Coded on into scratch space, to learn the size the image needs.
            total += out.pos;
            fits = false;
            try {
                scratch.resize(1 << 16);
            } catch (const std::bad_alloc&) {
                st = TOLVO_ERROR_MEMORY;
                break;
            }
            out = {scratch.data(), scratch.size(), 0};
        }
    }
    total += out.pos;
    tolvo_encoder_free(e);
    if (written) *written = total > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(total);
    if (st != TOLVO_END) return st == TOLVO_NEED_INPUT ? TOLVO_ERROR_TRUNCATED : st;
    return fits ? TOLVO_OK : TOLVO_ERROR_OUTPUT_TOO_SMALL;
}

}  // extern "C"

tolvo_status encode_to_codes(tolvo_encoder* e, CodeSink* sink, tolvo_in_buffer* in, bool end) {
    if (!e || !sink || !sink->block || !in || in->pos > in->size || (!in->src && in->size > 0))
        return TOLVO_ERROR_PARAMETER;
    if (e->error != TOLVO_OK) return e->error;
    tolvo_out_buffer none{nullptr, 0, 0};
    e->coder.split = sink;
    const tolvo_status st = guarded(&e->error, [&] { return e->compress(&none, in, end); });
    e->coder.split = nullptr;
    return st;
}
