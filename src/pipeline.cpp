// One file on two threads. The second thread runs the stage that reads the
// input; the program's own thread runs the one that writes the output, so
// the output file, the console and every message stay on the thread that
// owns the run context, and an error is reported there when the blocks
// before it are done, as the one-thread loop meets it.
#include "pipeline.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "decode.h"
#include "handover.h"
#include "split.h"

int32_t two_stages_by_default() {
    if (const char* forced = std::getenv("TOLVO_THREADS")) {
        if (std::strcmp(forced, "1") == 0) return 0;
        if (std::strcmp(forced, "2") == 0) return 2;
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1 ? 1 : 0;
    return std::thread::hardware_concurrency() > 1 ? 1 : 0;
}

bool use_two_stages(const RunContext* ctx, uint64_t pcm_bytes) {
    return ctx->two_stages == 2 || (ctx->two_stages == 1 && pcm_bytes >= kTwoStagesFrom);
}

namespace {

// The second thread of a file, stopped and joined however the file ends.
template <typename Queue>
class SecondThread {
  public:
    explicit SecondThread(Queue* queue) : queue_(queue) {}
    ~SecondThread() { join(); }
    SecondThread(const SecondThread&) = delete;
    SecondThread& operator=(const SecondThread&) = delete;

    template <typename Body>
    bool start(Body&& body) {
        try {
            thread_ = std::thread(std::forward<Body>(body));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    void join() {
        if (!thread_.joinable()) return;
        queue_->stop();
        thread_.join();
    }

  private:
    Queue* queue_;
    std::thread thread_;
};

// Default-initialized: a slot's pages are touched only once it is used, so
// a short file does not pay for the whole queue.
template <typename T>
std::unique_ptr<T> make_or_fail(RunContext* ctx) {
    T* made = new (std::nothrow) T;
    if (!made) out_of_memory(ctx);
    return std::unique_ptr<T>(made);
}

// ---- extraction --------------------------------------------------------------------

// A block of decoded steps and how the decoding stood after it.
struct DecodedBlock {
    ResidualBlock residuals;
    // TOLVO_NEED_OUTPUT: more blocks follow; TOLVO_END; or the decoder's
    // error, met after these steps.
    tolvo_status status = TOLVO_NEED_OUTPUT;
    bool read_failed = false;  // the input could not be read after these steps
    uint64_t stream_bytes = 0;  // read after the header so far
    int32_t k_mid = 0, k_ave = 0;  // the K of each channel after the block (progress line)
};
// Six blocks of 64 KiB of residuals: one being decoded, one restored, the
// rest to even out the stages.
using DecodeQueue = Handover<DecodedBlock, 16>;

// The first stage: reads the stream and decodes it to residuals, as the
// one-thread loop reads and decodes it.
void decode_stage(tolvo_decoder* d, FILE* file, const TolvoFileHeader* hdr, DecodeQueue* queue, bool progress,
                  uint8_t* input) {
    tolvo_in_buffer in{hdr->bytes, sizeof hdr->bytes, 0};
    uint64_t stream_bytes = 0;
    bool ended = false;
    for (DecodedBlock* b = queue->to_fill(); b; b = queue->to_fill()) {
        b->residuals.count = b->residuals.pairs = 0;
        b->read_failed = false;
        tolvo_status st;
        for (;;) {
            st = decode_residuals(d, &b->residuals, &in, ended);
            if (st != TOLVO_NEED_INPUT) break;
            const size_t got = std::fread(input, 1, kPieceBytes, file);
            if (got < kPieceBytes && std::ferror(file)) {
                b->read_failed = true;
                break;
            }
            ended = got < kPieceBytes;
            stream_bytes += got;
            in = {input, got, 0};
        }
        b->status = st;
        b->stream_bytes = stream_bytes;
        if (progress) {
            tolvo_statistics s;
            tolvo_decoder_statistics(d, &s);
            b->k_mid = s.k_mid;
            b->k_ave = s.k_ave;
        }
        queue->filled(st != TOLVO_NEED_OUTPUT);
        if (st != TOLVO_NEED_OUTPUT) return;
    }
}

}  // namespace

bool decode_in_two_stages(tolvo_decoder* d, const TolvoFileHeader* hdr, RunContext* ctx, tolvo_statistics* stats) {
    const bool show_progress = ctx->progress && !ctx->to_stdout;
    const uint32_t data_length = hdr->info.pcm_bytes;
    StepRestorer rs;
    begin_restoring(&rs, hdr->info, ctx->verbose && !ctx->to_stdout);
    const std::unique_ptr<DecodeQueue> queue = make_or_fail<DecodeQueue>(ctx);
    std::vector<int16_t> input = piece_buffer();
    std::vector<int16_t> output = piece_buffer();
    auto* out_bytes = reinterpret_cast<uint8_t*>(output.data());
    size_t out_pos = 0;
    int16_t stage[2 * kDecodeChunkPairs];

    FILE* const file = ctx->in_file;
    SecondThread<DecodeQueue> decoding(queue.get());
    if (!decoding.start([=, q = queue.get(), in = input.data()] {
            decode_stage(d, file, hdr, q, show_progress, reinterpret_cast<uint8_t*>(in));
        }))
        return false;

    for (;;) {
        // Never null: only this side stops the queue, and the last block
        // ends the loop.
        DecodedBlock* b = queue->to_take();
        const ResidualBlock& block = b->residuals;
        for (uint32_t i = 0, at = 0; i < block.count; at += block.steps[i++].pairs) {
            const ResidualStep& step = block.steps[i];
            // Into the piece when the samples fit as they are, else through
            // the stage; a full piece goes out only once more data follows,
            // as in the one-thread loop, so a failed step writes nothing.
            const bool direct =
                std::endian::native == std::endian::little && kPieceBytes - out_pos >= 4ull * step.pairs;
            int16_t* samples = direct ? output.data() + out_pos / 2 : stage;
            if (!restore_step(&rs, step, block.mid + at, block.ave + at, samples))
                stream_failed(ctx, TOLVO_ERROR_CORRUPT, 0);
            if (direct) {
                out_pos += step.bytes;
                continue;
            }
            if constexpr (std::endian::native == std::endian::big) {
                for (uint32_t j = 0; j < 2 * step.pairs; ++j)
                    stage[j] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(stage[j])));
            }
            const auto* from = reinterpret_cast<const uint8_t*>(stage);
            for (size_t left = step.bytes; left > 0;) {
                if (out_pos == kPieceBytes) {
                    write_pcmblock(ctx, data_length, output.data(), out_pos);
                    out_pos = 0;
                }
                const size_t n = std::min(left, kPieceBytes - out_pos);
                std::memcpy(out_bytes + out_pos, from, n);
                out_pos += n;
                from += n;
                left -= n;
            }
        }
        if (show_progress) {
            tolvo_statistics s{};
            s.k_mid = b->k_mid;
            s.k_ave = b->k_ave;
            restored_statistics(&rs, &s);
            print_progress(&s, s.pcm_bytes / 4, ctx, data_length / 2, 1);
        }
        const tolvo_status st = b->status;
        const bool read_failed = b->read_failed;
        const uint64_t stream_bytes = b->stream_bytes;
        queue->taken();
        if (read_failed) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
        if (st == TOLVO_END) break;
        if (st != TOLVO_NEED_OUTPUT) stream_failed(ctx, st, stream_bytes);
    }
    decoding.join();
    write_pcmblock(ctx, data_length, output.data(), out_pos);
    tolvo_decoder_statistics(d, stats);
    restored_statistics(&rs, stats);
    return true;
}

// ---- compression -------------------------------------------------------------------

namespace {

// A block of coded pairs and how the coding stood after it.
struct CodedWork {
    CodedBlock block;
    // TOLVO_NEED_OUTPUT: more blocks follow; TOLVO_END; or the encoder's
    // error, met after these pairs.
    tolvo_status status = TOLVO_NEED_OUTPUT;
    bool read_failed = false;  // the input could not be read after these pairs
    bool short_read = false;   // the PCM data ended early after these pairs
    bool no_rewind = false;    // the input could not be read again from a frame's start
    uint64_t fed = 0;          // PCM bytes read so far
    tolvo_statistics progress{};
};
// Six blocks of 64 KiB of residuals and their K.
using CodeQueue = Handover<CodedWork, 16>;

struct CodeStage {
    tolvo_encoder* encoder;
    CodeQueue* queue;
    CodedWork* work;
    bool progress;
    bool stopped = false;
};

void begin_work(CodedWork* w) {
    w->block.count = w->block.pairs = 0;
    w->status = TOLVO_NEED_OUTPUT;
    w->read_failed = w->short_read = w->no_rewind = false;
}

bool hand_on_block(CodeSink* sink) {
    auto* stage = static_cast<CodeStage*>(sink->context);
    if (stage->progress) tolvo_encoder_statistics(stage->encoder, &stage->work->progress);
    stage->queue->filled(false);
    CodedWork* next = stage->queue->to_fill();
    if (!next) {
        stage->stopped = true;
        return false;
    }
    begin_work(next);
    stage->work = next;
    sink->block = &next->block;
    return true;
}

// The first stage: reads the PCM data as the one-thread loop reads it,
// predicts it and works out the K of each code; each unit's end carries
// where the input then stood.
void code_stage(tolvo_encoder* e, FILE* file, const CompressReads r, CodeQueue* queue, bool progress,
                uint8_t* input) {
    CodeStage stage{e, queue, queue->to_fill(), progress};
    if (!stage.work) return;
    begin_work(stage.work);
    CodeSink sink;
    sink.block = &stage.work->block;
    sink.full = hand_on_block;
    sink.context = &stage;
    sink.tag = static_cast<uint64_t>(r.data_offset);
    tolvo_in_buffer in{input, 0, 0};
    uint64_t fed = 0;
    bool ended = false, read_failed = false, no_rewind = false;
    tolvo_status st;
    for (;;) {
        st = encode_to_codes(e, &sink, &in);
        if (st == TOLVO_REWIND) {
            // A long frame of the frame mode, taken again to be coded.
            tolvo_statistics s;
            tolvo_encoder_statistics(e, &s);
            if (fseeko(file, static_cast<off_t>(r.data_offset + static_cast<long long>(s.pcm_bytes)), SEEK_SET) != 0) {
                no_rewind = true;
                break;
            }
            fed = s.pcm_bytes;
            in = {input, 0, 0};
            sink.tag = static_cast<uint64_t>(r.data_offset) + fed;
            // The unit just ended (the frame's first pass) is delivered
            // only after the input has gone back, as one thread delivers it.
            CodedBlock& b = stage.work->block;
            if (b.count > 0) b.segments[b.count - 1].tag = sink.tag;
            continue;
        }
        if (st != TOLVO_NEED_INPUT || ended) break;
        const size_t wanted = r.next_read(fed);
        const size_t got = std::fread(input, 1, wanted, file);
        if (got < wanted && std::ferror(file)) {
            read_failed = true;
            break;
        }
        ended = got < wanted;
        fed += got;
        in = {input, got, 0};
        sink.tag = static_cast<uint64_t>(r.data_offset) + fed;
    }
    if (stage.stopped) return;
    CodedWork* w = stage.work;
    w->status = st;
    w->read_failed = read_failed;
    w->no_rewind = no_rewind;
    w->short_read = st == TOLVO_NEED_INPUT && ended;
    w->fed = fed;
    if (progress) tolvo_encoder_statistics(e, &w->progress);
    queue->filled(true);
}

}  // namespace

bool compress_in_two_stages(tolvo_encoder* e, const uint8_t header[TOLVO_HEADER_BYTES], const CompressReads& reads,
                            RunContext* ctx, tolvo_statistics* stats) {
    const std::unique_ptr<CodeQueue> queue = make_or_fail<CodeQueue>(ctx);
    std::vector<int16_t> input(static_cast<size_t>(reads.read_bytes / 2));
    BitWriter w;
    w.storage.assign(32768, 0);
    use_storage(&w);
    // The .tvo in the pieces the one-thread loop writes: the header and
    // 64 KiB of words, then 64 KiB at a time.
    std::vector<uint8_t> first(TOLVO_HEADER_BYTES + kPieceBytes);
    std::vector<int16_t> output = piece_buffer();
    std::memcpy(first.data(), header, TOLVO_HEADER_BYTES);
    uint8_t* piece = first.data();
    size_t piece_size = first.size();
    size_t piece_pos = TOLVO_HEADER_BYTES;
    uint64_t stream_bytes = TOLVO_HEADER_BYTES;

    // Moves the words packed so far into the pieces. A full piece goes out
    // only once more follows, at the end of a unit, as in the one-thread
    // loop: so the same pieces are written when an error stops the file.
    auto drain = [&](long long read_to) {
        for (uint32_t i = 0; i < w.word_count;) {
            if (piece_pos == piece_size) {
                write_tolvoblock(ctx, reads.data_length, piece, piece_pos, read_to);
                piece = reinterpret_cast<uint8_t*>(output.data());
                piece_size = kPieceBytes;
                piece_pos = 0;
            }
            const auto n = static_cast<uint32_t>(std::min<size_t>(w.word_count - i, (piece_size - piece_pos) / 4));
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(piece + piece_pos, w.words + i, 4 * static_cast<size_t>(n));
            } else {
                for (uint32_t j = 0; j < n; ++j) {
                    for (int b = 0; b < 4; ++b)
                        piece[piece_pos + 4 * j + b] = static_cast<uint8_t>(w.words[i + j] >> (8 * b));
                }
            }
            piece_pos += 4 * static_cast<size_t>(n);
            i += n;
        }
        stream_bytes += 4ull * w.word_count;
        w.word_count = 0;
    };

    FILE* const file = ctx->in_file;
    const bool progress = ctx->progress != 0;
    SecondThread<CodeQueue> coding(queue.get());
    if (!coding.start([=, q = queue.get(), in = input.data()] {
            code_stage(e, file, reads, q, progress, reinterpret_cast<uint8_t*>(in));
        }))
        return false;

    uint64_t fed = 0;
    for (;;) {
        // Never null: only this side stops the queue, and the last block
        // ends the loop.
        CodedWork* cw = queue->to_take();
        const CodedBlock& block = cw->block;
        for (uint32_t i = 0, at = 0; i < block.count; at += block.segments[i++].pairs) {
            const CodedSegment& segment = block.segments[i];
            pack_segment(&w, block, segment, at);
            if (segment.unit_end) drain(static_cast<long long>(segment.tag));
        }
        if (progress) {
            const tolvo_statistics& s = cw->progress;
            print_progress(&s, (reads.data_length - s.pcm_bytes) / 2, ctx, reads.data_length, 0);
        }
        const tolvo_status st = cw->status;
        const bool read_failed = cw->read_failed, short_read = cw->short_read, no_rewind = cw->no_rewind;
        fed = cw->fed;
        queue->taken();
        if (read_failed) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
        if (no_rewind) cannot_go_back(ctx);
        if (short_read) short_data(ctx, fed, reads.data_length, ctx->frame_size);
        if (st == TOLVO_END) break;
        if (st != TOLVO_NEED_OUTPUT) out_of_memory(ctx);
    }
    coding.join();
    cleanup_bits(&w);
    const long long read_to = reads.data_offset + static_cast<long long>(fed);
    drain(read_to);
    write_tolvoblock(ctx, reads.data_length, piece, piece_pos, read_to);
    tolvo_encoder_statistics(e, stats);
    stats->stream_bytes = stream_bytes;
    return true;
}
