// One file on two threads. The second thread only codes: extracting, it
// decodes the stream to residuals; compressing, it finds the K of the
// residuals, codes and packs them. The program's own thread does all the
// rest: it reads the input, predicts or restores, and writes the output,
// so the files, the console and every message stay on the thread that
// owns the run context, and an error is reported there once the data
// before it is written, as the one-thread loop meets it.
#include "pipeline.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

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

// The two rings of a file and the two threads' bells; either side may stop
// it, and the other's waits then end.
template <typename Forward, uint32_t ForwardSlots, typename Back, uint32_t BackSlots>
struct Pipe {
    Ring<Forward, ForwardSlots> forward;  // from the program's thread
    Ring<Back, BackSlots> back;           // to the program's thread
    Bell program;                         // the program's thread waits here
    Bell coder;                           // the second thread waits here
    std::atomic<bool> stopped{false};

    void stop() {
        stopped.store(true);
        program.ring();
        coder.ring();
    }
    // The program's side: publishing forward, releasing back.
    void send(bool last) {
        if (forward.publish(last)) coder.ring();
    }
    void done_with_back() {
        if (back.release()) coder.ring();
    }
    // The second thread's side. The waits return false once stopped.
    bool wait_forward() {
        coder.wait([&] { return forward.ready() > 0 || stopped.load(); },
                   [&] { return forward.worth_taking() || stopped.load(); });
        return !stopped.load();
    }
    bool wait_back_room() {
        coder.wait([&] { return back.room() > 0 || stopped.load(); },
                   [&] { return back.worth_filling() || stopped.load(); });
        return !stopped.load();
    }
    void done_with_forward() {
        if (forward.release()) program.ring();
    }
    void deliver(bool last) {
        if (back.publish(last)) program.ring();
    }
    // The program's thread: until something came back, or (when `filling`)
    // there is room to send more.
    void wait_program(bool filling) {
        program.wait([&] { return back.ready() > 0 || (filling && forward.room() > 0) || stopped.load(); },
                     [&] {
                         return back.worth_taking() || (filling && forward.worth_filling()) || stopped.load();
                     });
    }
};

// The second thread of a file, stopped and joined however the file ends.
template <typename Stoppable>
class SecondThread {
  public:
    explicit SecondThread(Stoppable* pipe) : pipe_(pipe) {}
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
        pipe_->stop();
        thread_.join();
    }

  private:
    Stoppable* pipe_;
    std::thread thread_;
};

// Default-initialized: a slot's pages are touched only once it is used, so
// a short file does not pay for the whole ring.
template <typename T>
std::unique_ptr<T> make_or_fail(RunContext* ctx) {
    T* made = new (std::nothrow) T;
    if (!made) out_of_memory(ctx);
    return std::unique_ptr<T>(made);
}

// ---- extraction --------------------------------------------------------------------

// A piece of the stream as the program's thread read it.
struct StreamPiece {
    uint8_t bytes[kPieceBytes];
    size_t size = 0;
    bool ended = false;        // the last piece: the file ends after it
    bool read_failed = false;  // the file could not be read here
};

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
// Four pieces of 64 KiB of the stream on their way to the decoder, sixteen
// blocks of 64 KiB of residuals on their way back: one being decoded, one
// restored, the rest to even out the stages.
using DecodePipe = Pipe<StreamPiece, 4, DecodedBlock, 16>;

// The second thread: decodes the pieces of the stream to residuals, as the
// one-thread loop decodes what it reads, and meets a piece that could not
// be read where that loop would read it.
void decode_stage(tolvo_decoder* d, const TolvoFileHeader* hdr, DecodePipe* pipe, bool progress) {
    tolvo_in_buffer in{hdr->bytes, sizeof hdr->bytes, 0};
    uint64_t stream_bytes = 0;
    bool ended = false, holding = false;
    for (;;) {
        if (!pipe->wait_back_room()) return;
        DecodedBlock* b = pipe->back.slot_to_fill();
        b->residuals.count = b->residuals.pairs = 0;
        b->read_failed = false;
        tolvo_status st;
        for (;;) {
            st = decode_residuals(d, &b->residuals, &in, ended);
            if (st != TOLVO_NEED_INPUT) break;
            // All of the piece is taken.
            if (holding) pipe->done_with_forward();
            holding = false;
            if (ended) {
                // Past the end, as a read there gives nothing.
                in = {nullptr, 0, 0};
                continue;
            }
            if (!pipe->wait_forward()) return;
            const StreamPiece* p = pipe->forward.slot_to_take();
            if (p->read_failed) {
                b->read_failed = true;
                break;
            }
            holding = true;
            ended = p->ended;
            stream_bytes += p->size;
            in = {p->bytes, p->size, 0};
        }
        b->status = st;
        b->stream_bytes = stream_bytes;
        if (progress) {
            tolvo_statistics s;
            tolvo_decoder_statistics(d, &s);
            b->k_mid = s.k_mid;
            b->k_ave = s.k_ave;
        }
        const bool last = st != TOLVO_NEED_OUTPUT || b->read_failed;
        pipe->deliver(last);
        if (last) return;
    }
}

}  // namespace

bool decode_in_two_stages(tolvo_decoder* d, const TolvoFileHeader* hdr, RunContext* ctx, tolvo_statistics* stats) {
    const bool show_progress = ctx->progress && !ctx->to_stdout;
    const uint32_t data_length = hdr->info.pcm_bytes;
    StepRestorer rs;
    begin_restoring(&rs, hdr->info, ctx->verbose && !ctx->to_stdout);
    const std::unique_ptr<DecodePipe> pipe = make_or_fail<DecodePipe>(ctx);
    std::vector<int16_t> output = piece_buffer();
    auto* out_bytes = reinterpret_cast<uint8_t*>(output.data());
    size_t out_pos = 0;
    int16_t stage[2 * kMaxStepPairs];

    FILE* const file = ctx->in_file;
    SecondThread<DecodePipe> decoding(pipe.get());
    if (!decoding.start([=, p = pipe.get()] { decode_stage(d, hdr, p, show_progress); })) return false;

    // This thread reads the stream ahead of the decoder, as far as the ring
    // goes, until the file ends or a read fails; the decoder meets the end
    // or the failure where the one-thread loop would.
    bool reading = true;
    for (;;) {
        while (reading && pipe->forward.room() > 0) {
            StreamPiece* p = pipe->forward.slot_to_fill();
            p->size = std::fread(p->bytes, 1, kPieceBytes, file);
            p->read_failed = p->size < kPieceBytes && std::ferror(file);
            p->ended = p->size < kPieceBytes;
            reading = !p->ended;
            pipe->send(!reading);
        }
        if (pipe->back.ready() == 0) {
            pipe->wait_program(reading);
            continue;
        }
        DecodedBlock* b = pipe->back.slot_to_take();
        const ResidualBlock& block = b->residuals;
        for (uint32_t i = 0, at = 0; i < block.count; at += block.steps[i++].pairs) {
            const ResidualStep& step = block.steps[i];
            // Into the piece when the samples fit as they are, else through
            // the stage; a full piece goes out only once more data follows,
            // as in the one-thread loop, so a failed step writes nothing.
            const bool direct =
                std::endian::native == std::endian::little && kPieceBytes - out_pos >= 4ull * step.pairs;
            int16_t* samples = direct ? output.data() + out_pos / 2 : stage;
            if (!restore_step(&rs, step, block.residuals, at, samples))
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
        pipe->done_with_back();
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

// A block of residuals and how the reading stood after it.
struct ResidualWork {
    CodedBlock block;
    bool last = false;  // no block follows
    bool end = false;   // with last: the encoder's end (else the file fails after this block)
    long long read_to = 0;  // with end: how far the input was read
};

// A piece of the .tvo as the one-thread loop writes it: the header and
// 64 KiB of words first, then 64 KiB at a time, the last one shorter.
struct TvoPiece {
    alignas(4) uint8_t bytes[TOLVO_HEADER_BYTES + kPieceBytes];  // the header keeps the words aligned
    size_t size = 0;
    long long read_to = 0;  // how far the input was read when it was written
    bool written = true;    // false: the end of a file that fails, nothing to write
    bool last = false;
    int32_t k_mid = 0, k_ave = 0;  // the K of each channel after it (progress line)
};
// Sixteen blocks of 64 KiB of residuals on their way to the coder, four
// pieces of the .tvo on their way back.
using CompressPipe = Pipe<ResidualWork, 16, TvoPiece, 4>;

// The second thread: the K, the codes and their packing into the pieces
// of the .tvo. Nothing here can fail; the program's thread meets every
// error, in the order the one-thread loop meets it.
class CodeStage {
  public:
    CodeStage(CompressPipe* pipe, CodePacker* packer, const uint8_t header[TOLVO_HEADER_BYTES])
        : pipe_(pipe), packer_(packer) {
        w_.storage.assign(32768, 0);
        use_storage(&w_);
        std::memcpy(header_, header, TOLVO_HEADER_BYTES);
    }

    void run() {
        if (!next_piece()) return;
        std::memcpy(piece_->bytes, header_, TOLVO_HEADER_BYTES);
        piece_size_ = TOLVO_HEADER_BYTES + kPieceBytes;
        piece_->size = TOLVO_HEADER_BYTES;
        aim_writer();
        for (;;) {
            if (!pipe_->wait_forward()) return;
            const ResidualWork* work = pipe_->forward.slot_to_take();
            const CodedBlock& block = work->block;
            for (uint32_t i = 0, at = 0; i < block.count; at += block.segments[i++].pairs) {
                const CodedSegment& segment = block.segments[i];
                pack_segment(packer_, &w_, block, segment, at);
                if (segment.unit_end && !drain(static_cast<long long>(segment.tag))) return;
            }
            const bool last = work->last, end = work->end;
            const long long read_to = work->read_to;
            pipe_->done_with_forward();
            if (!last) continue;
            if (end) {
                cleanup_bits(&w_);
                if (!drain(read_to)) return;
            }
            piece_->read_to = read_to;
            piece_->written = end;
            deliver(true);
            return;
        }
    }

  private:
    bool next_piece() {
        if (!pipe_->wait_back_room()) return false;
        piece_ = pipe_->back.slot_to_fill();
        piece_->size = 0;
        piece_size_ = kPieceBytes;
        return true;
    }
    void deliver(bool last) {
        piece_->last = last;
        tolvo_statistics s{};
        packed_statistics(packer_, &s);
        piece_->k_mid = s.k_mid;
        piece_->k_ave = s.k_ave;
        pipe_->deliver(last);
    }
    // Where the writer packs: on little-endian processors straight into
    // the piece, whose bytes are then the words as they are; words past
    // the piece's end go on in the writer's own storage.
    void aim_writer() {
        if constexpr (std::endian::native == std::endian::little) {
            const auto room = static_cast<uint32_t>((piece_size_ - piece_->size) / 4);
            if (room > 0) {
                use_buffer(&w_, reinterpret_cast<uint32_t*>(piece_->bytes + piece_->size), room);
                return;
            }
        }
        use_storage(&w_);
    }

    // Moves the words packed so far into the pieces. A full piece goes out
    // only once more follows, at the end of a unit, as in the one-thread
    // loop: so the same pieces are written when an error stops the file.
    bool drain(long long read_to) {
        if (w_.words != w_.storage.data()) {
            // All in the piece.
            piece_->size += 4 * static_cast<size_t>(w_.word_count);
            w_.word_count = 0;
            aim_writer();
            return true;
        }
        // The piece filled (when it was packed into), and the rest is in
        // the storage.
        piece_->size += 4 * static_cast<size_t>(w_.filled_words);
        w_.filled_words = 0;
        for (uint32_t i = 0; i < w_.word_count;) {
            if (piece_->size == piece_size_) {
                piece_->read_to = read_to;
                piece_->written = true;
                deliver(false);
                if (!next_piece()) return false;
            }
            uint8_t* to = piece_->bytes + piece_->size;
            const auto n = static_cast<uint32_t>(std::min<size_t>(w_.word_count - i, (piece_size_ - piece_->size) / 4));
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(to, w_.words + i, 4 * static_cast<size_t>(n));
            } else {
                for (uint32_t j = 0; j < n; ++j) {
                    for (int b = 0; b < 4; ++b) to[4 * j + b] = static_cast<uint8_t>(w_.words[i + j] >> (8 * b));
                }
            }
            piece_->size += 4 * static_cast<size_t>(n);
            i += n;
        }
        w_.word_count = 0;
        aim_writer();
        return true;
    }

    CompressPipe* pipe_;
    CodePacker* packer_;
    BitWriter w_;
    uint8_t header_[TOLVO_HEADER_BYTES];
    TvoPiece* piece_ = nullptr;
    size_t piece_size_ = 0;
};

// The program's thread: reads the PCM data as the one-thread loop reads
// it, predicts it and chooses the orders into blocks of residuals, and
// writes the pieces of the .tvo that come back.
class ReadStage {
  public:
    ReadStage(tolvo_encoder* e, const CompressReads& reads, RunContext* ctx, CompressPipe* pipe)
        : e_(e), reads_(reads), ctx_(ctx), pipe_(pipe) {}

    // Returns how far the input was read.
    long long run() {
        std::vector<int16_t> input_words(static_cast<size_t>(reads_.read_bytes / 2));
        auto* input = reinterpret_cast<uint8_t*>(input_words.data());
        work_ = pipe_->forward.slot_to_fill();  // the ring is empty yet
        begin_work();
        CodeSink sink;
        sink.block = &work_->block;
        sink.full = [](CodeSink* s) { return static_cast<ReadStage*>(s->context)->hand_on(s); };
        sink.context = this;
        sink.tag = static_cast<uint64_t>(reads_.data_offset);
        tolvo_in_buffer in{input, 0, 0};
        uint64_t fed = 0;
        bool ended = false;
        // What ends the file after the blocks before it are written.
        enum class Failure { none, read, short_data, no_rewind, memory } failure = Failure::none;
        for (;;) {
            const tolvo_status st = encode_to_codes(e_, &sink, &in);
            if (failed_) std::rethrow_exception(failed_);
            if (st == TOLVO_END) break;
            if (st == TOLVO_REWIND) {
                // A long frame of the frame mode, taken again to be coded.
                tolvo_statistics s;
                tolvo_encoder_statistics(e_, &s);
                if (fseeko(ctx_->in_file, static_cast<off_t>(reads_.data_offset + static_cast<long long>(s.pcm_bytes)),
                           SEEK_SET) != 0) {
                    failure = Failure::no_rewind;
                    break;
                }
                fed = s.pcm_bytes;
                in = {input, 0, 0};
                sink.tag = static_cast<uint64_t>(reads_.data_offset) + fed;
                // The unit just ended (the frame's first pass) is written
                // only after the input has gone back, as one thread writes it.
                CodedBlock& b = work_->block;
                if (b.count > 0) b.segments[b.count - 1].tag = sink.tag;
                continue;
            }
            if (st != TOLVO_NEED_INPUT) {
                failure = Failure::memory;
                break;
            }
            if (ended) {
                failure = Failure::short_data;
                break;
            }
            write_pieces();
            if (ctx_->progress) show_progress();
            const size_t wanted = reads_.next_read(fed);
            const size_t got = std::fread(input, 1, wanted, ctx_->in_file);
            if (got < wanted && std::ferror(ctx_->in_file)) {
                failure = Failure::read;
                break;
            }
            ended = got < wanted;
            fed += got;
            in = {input, got, 0};
            sink.tag = static_cast<uint64_t>(reads_.data_offset) + fed;
        }
        const long long read_to = reads_.data_offset + static_cast<long long>(fed);
        work_->last = true;
        work_->end = failure == Failure::none;
        work_->read_to = read_to;
        pipe_->send(true);
        while (!last_written_) {
            if (pipe_->back.ready() == 0) pipe_->wait_program(false);
            write_pieces();
        }
        switch (failure) {
            case Failure::none: break;
            case Failure::read: fail(ctx_, "Error reading from %s!", ctx_->in_name.c_str());
            case Failure::short_data: short_data(ctx_, fed, reads_.data_length, ctx_->frame_size);
            case Failure::no_rewind: cannot_go_back(ctx_);
            case Failure::memory: out_of_memory(ctx_);
        }
        return read_to;
    }

    uint64_t stream_bytes() const { return stream_bytes_; }

  private:
    void begin_work() {
        work_->block.count = work_->block.pairs = 0;
        work_->last = work_->end = false;
    }
    // The encoder's full block goes to the coder, and the next free slot
    // takes its place; the pieces that came back are written meanwhile. A
    // failure to write stops the encoder, to be thrown again once it has
    // returned.
    bool hand_on(CodeSink* sink) {
        pipe_->send(false);
        try {
            while (pipe_->forward.room() == 0) {
                write_pieces();
                if (pipe_->forward.room() == 0) pipe_->wait_program(true);
            }
        } catch (...) {
            failed_ = std::current_exception();
            return false;
        }
        work_ = pipe_->forward.slot_to_fill();
        begin_work();
        sink->block = &work_->block;
        return true;
    }
    void write_pieces() {
        while (!last_written_ && pipe_->back.ready() > 0) {
            const TvoPiece* p = pipe_->back.slot_to_take();
            if (p->written) {
                write_tolvoblock(ctx_, reads_.data_length, p->bytes, p->size, p->read_to);
                stream_bytes_ += p->size;
            }
            k_mid_ = p->k_mid;
            k_ave_ = p->k_ave;
            last_written_ = p->last;
            pipe_->done_with_back();
        }
    }
    void show_progress() {
        tolvo_statistics s;
        tolvo_encoder_statistics(e_, &s);
        s.k_mid = k_mid_;
        s.k_ave = k_ave_;
        print_progress(&s, (reads_.data_length - s.pcm_bytes) / 2, ctx_, reads_.data_length, 0);
    }

    tolvo_encoder* e_;
    const CompressReads reads_;
    RunContext* ctx_;
    CompressPipe* pipe_;
    ResidualWork* work_ = nullptr;
    std::exception_ptr failed_;
    bool last_written_ = false;
    uint64_t stream_bytes_ = 0;
    int32_t k_mid_ = kInitialK, k_ave_ = kInitialK;
};

}  // namespace

bool compress_in_two_stages(tolvo_encoder* e, const uint8_t header[TOLVO_HEADER_BYTES], const CompressReads& reads,
                            RunContext* ctx, tolvo_statistics* stats) {
    const std::unique_ptr<CompressPipe> pipe = make_or_fail<CompressPipe>(ctx);
    const std::unique_ptr<CodePacker> packer = make_or_fail<CodePacker>(ctx);
    tolvo_header_info info;
    tolvo_read_header(header, TOLVO_HEADER_BYTES, &info);
    begin_packing(packer.get(), info, ctx->verbose != 0);
    std::unique_ptr<CodeStage> coder(new (std::nothrow) CodeStage(pipe.get(), packer.get(), header));
    if (!coder) out_of_memory(ctx);

    SecondThread<CompressPipe> coding(pipe.get());
    if (!coding.start([c = coder.get()] { c->run(); })) return false;
    ReadStage reading(e, reads, ctx, pipe.get());
    reading.run();
    coding.join();
    tolvo_encoder_statistics(e, stats);
    packed_statistics(packer.get(), stats);
    stats->stream_bytes = reading.stream_bytes();
    return true;
}
