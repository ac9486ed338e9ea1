// Compressing PCM data into a .tvo stream.
#include "encode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "codec_error.h"
#include "header.h"
#include "rice.h"
#include "split.h"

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
            if (frame_done == 0) {
                sums = OrderSums{};
                const PredictorHistory& h = coder.history;
                for (int j = 0; j < 3; ++j) trial_mid[j] = h.mid[j], trial_ave[j] = h.ave[j];
            }
            accumulate_order_sums(&sums, trial_mid, trial_ave, samples, pairs, coder.v3);
            frame_done += bytes;
            if (frame_done < frame_length) return;
            frame_orders = {PredictorMode::per_frame, choose_order(sums.mid), choose_order(sums.ave)};
            put_order_codes(&coder, frame_orders.ave_order + 1, frame_orders.mid_order + 1);
            coding_pass = true;
            rewind_due = true;
        } else {
            code_pairs(&coder, samples, pairs, frame_orders);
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
        if (room < kDirectBytes) return;
        uint8_t* dst = static_cast<uint8_t*>(out->dst) + out->pos;
        if (std::endian::native == std::endian::little && header_out == kTolvoHeaderBytes && w.word_count == 0 &&
            reinterpret_cast<uintptr_t>(dst) % alignof(uint32_t) == 0)
            use_buffer(&w, reinterpret_cast<uint32_t*>(dst), static_cast<uint32_t>(std::min<size_t>(room / 4, 1u << 30)));
    }

    // After a unit: the words that went into the caller's buffer are its.
    void settle(tolvo_out_buffer* out) {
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
                if (!coder.split) cleanup_bits(&coder.writer);
                data_done = true;
                continue;
            }
            const uint64_t unit = unit_bytes();
            if (!known_length && taken + std::min<uint64_t>(unit - buffered, avail) > kMaxDataLength)
                return TOLVO_ERROR_PARAMETER;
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
                if (2 * buffer.size() < buffered + n + 4) {
                    const uint64_t grown = std::max<uint64_t>(buffered + n + 4, 4 * buffer.size());
                    buffer.resize(static_cast<size_t>((std::min(grown, unit + 4) + 1) / 2));
                }
                std::memcpy(reinterpret_cast<uint8_t*>(buffer.data()) + buffered, src, n);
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
            if (end && known_length) return TOLVO_ERROR_TRUNCATED;
            return TOLVO_NEED_INPUT;
        }
    }
};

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
    return guarded(&e->error, [&] { return e->compress(out, in, end != 0); });
}

tolvo_status tolvo_encoder_header(const tolvo_encoder* e, unsigned char header[TOLVO_HEADER_BYTES]) {
    if (!e || !header) return TOLVO_ERROR_PARAMETER;
    if (!e->begun) return TOLVO_ERROR_PARAMETER;
    std::memcpy(header, e->header, kTolvoHeaderBytes);
    return TOLVO_OK;
}

tolvo_status tolvo_encoder_statistics(const tolvo_encoder* e, tolvo_statistics* statistics) {
    if (!e || !statistics) return TOLVO_ERROR_PARAMETER;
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

tolvo_status encode_to_codes(tolvo_encoder* e, CodeSink* sink, tolvo_in_buffer* in) {
    if (!e || !sink || !sink->block || !in || in->pos > in->size || (!in->src && in->size > 0))
        return TOLVO_ERROR_PARAMETER;
    if (e->error != TOLVO_OK) return e->error;
    tolvo_out_buffer none{nullptr, 0, 0};
    e->coder.split = sink;
    const tolvo_status st = guarded(&e->error, [&] { return e->compress(&none, in, false); });
    e->coder.split = nullptr;
    return st;
}
