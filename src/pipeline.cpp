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
#include <system_error>
#include <thread>
#include <utility>

#include "handover.h"
#include "split.h"

bool two_stages_by_default() {
    if (const char* forced = std::getenv("TOLVO_THREADS")) {
        if (std::strcmp(forced, "1") == 0) return false;
        if (std::strcmp(forced, "2") == 0) return true;
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
    return std::thread::hardware_concurrency() > 1;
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

template <typename T>
std::unique_ptr<T> make_or_fail(RunContext* ctx) {
    try {
        return std::make_unique<T>();
    } catch (const std::bad_alloc&) {
        out_of_memory(ctx);
    }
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
using DecodeQueue = Handover<DecodedBlock, 6>;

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
            const bool direct = std::endian::native == std::endian::little && kPieceBytes - out_pos >= 4ull * step.pairs;
            int16_t* samples = direct ? output.data() + out_pos / 2 : stage;
            if (!restore_step(&rs, step, block.mid + at, block.ave + at, samples)) stream_failed(ctx, TOLVO_ERROR_CORRUPT, 0);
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
