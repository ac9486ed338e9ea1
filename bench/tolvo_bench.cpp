// Throughput of whole files and of the kernels. Whole-file figures go
// through real files in a temporary directory; bytes processed are PCM bytes.
#include <benchmark/benchmark.h>
#include <tolvo/tolvo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "predictor.h"
#include "rice.h"
#include "settings.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

// TOLVO_BENCH_AUDIO names another folder of recordings, such as full tracks.
std::vector<std::string> corpus() {
    std::vector<std::string> files;
    std::error_code ec;
    const char* dir = std::getenv("TOLVO_BENCH_AUDIO");
    // An unset or an empty TOLVO_BENCH_AUDIO selects the built-in folder. Passing ec makes a
    // folder that can't be opened give an empty list instead of an exception, so the benchmarks
    // that need no recordings still run.
    for (const auto& e : std::filesystem::directory_iterator(dir && *dir ? dir : TOLVO_AUDIO_DIR, ec))
        if (e.path().extension() == ".wav") files.push_back(e.path().string());
    // Directory order is unspecified. Sorting keeps the joined recordings the same from call to
    // call, which the comparisons below need because they read the corpus again.
    std::sort(files.begin(), files.end());
    return files;
}

// Times compression with default options. The file is read once before the loop, so that read is
// not part of the figure.
void BM_compress(benchmark::State& state, std::string file) {
    const std::vector<uint8_t> wav = wavgen::read_file(file);
    for (auto _ : state) benchmark::DoNotOptimize(harness::compress_wav(wav, {}));
    // Leaves the 44 bytes of a canonical WAV header out of the count, so a file of 176444 bytes
    // counts as 176400 per iteration. The file must be at least 44 bytes long, since the
    // subtraction is unsigned.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wav.size() - 44));
    // main registers each file under the same benchmark name, so the label is what tells the rows
    // apart.
    state.SetLabel(std::filesystem::path(file).filename().string());
}

// Compresses the file once outside the loop to get its input, then times extraction alone. The
// rate is based on the WAV's PCM bytes, not on the compressed size, so it compares directly with
// BM_compress.
void BM_extract(benchmark::State& state, std::string file) {
    const std::vector<uint8_t> wav = wavgen::read_file(file);
    const std::vector<uint8_t> tvo = harness::compress_wav(wav, {}).bytes;
    for (auto _ : state) benchmark::DoNotOptimize(harness::extract_tvo(tvo));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wav.size() - 44));
    state.SetLabel(std::filesystem::path(file).filename().string());
}

// Residuals of real audio under the default predictor, for the coder alone.
struct Residuals {
    // One residual per stereo pair in each; index i in both belongs to pair i.
    std::vector<int32_t> mid, ave;
};

// The fixed seed gives the same music on each call, so the coding and restoring benchmarks work on
// equal input. Whoever restores these residuals must use the same mode and stereo setting and
// start from a fresh history, as BM_restore_block does.
Residuals residuals_of_music(size_t pairs) {
    const std::vector<int16_t> samples = wavgen::music(pairs, 42);
    // Both vectors get their full size here because predict_block writes through raw pointers and
    // can't grow them.
    Residuals r{std::vector<int32_t>(pairs), std::vector<int32_t>(pairs)};
    PredictorHistory ps;
    predict_block(&ps, {PredictorMode::order2, 0, 0}, Stereo::mid_ave, samples.data(), static_cast<uint32_t>(pairs),
                  r.mid.data(), r.ave.data());
    return r;
}

void BM_predict_order_sums(benchmark::State& state) {
    const std::vector<int16_t> samples = wavgen::music(4096, 1);
    for (auto _ : state) {
        // Sums and histories start from scratch in each iteration, so the iterations do identical
        // work and nothing accumulates over a long run.
        OrderSums sums;
        int32_t m[3] = {}, a[3] = {};
        accumulate_order_sums(&sums, m, a, samples.data(), 4096);
        benchmark::DoNotOptimize(sums);
    }
    // A pair is two 16-bit samples, 4 bytes, so 4096 pairs count as 16384 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * 4);
}

// A decoder's state for one run of residuals from words in memory.
struct DecoderFixture {
    BitReader r;
    KState k;
    KTables tables;
    // Owned by the fixture: allocated with it and released in its destructor.
    DecodeWork* work = new_decode_work();

    DecoderFixture(const std::vector<uint32_t>& words, Encoder encoder) {
        r.word_buffer = words;
        // Points into the fixture's own word_buffer, so it has to be set after the assignment
        // above, and the buffer must not be resized afterwards.
        r.words = r.word_buffer.data();
        r.words_loaded = static_cast<uint32_t>(words.size());
        // The whole input is already in word_buffer, so there is nothing further to feed.
        r.feed.last = true;
        // The encoder and the value 32 must match those in encode_words: decoding follows the
        // coder's K state step by step and has to begin from the same one.
        reset_K(&k, &tables, encoder, 32);
    }
    ~DecoderFixture() { delete_decode_work(work); }
    // A copy would free work twice, and its words pointer would still refer to the other object's
    // buffer.
    DecoderFixture(const DecoderFixture&) = delete;
    DecoderFixture& operator=(const DecoderFixture&) = delete;
};

// Codes the residuals into words in memory: the word buffer is large
// enough never to grow.
std::vector<uint32_t> encode_words(const Residuals& r, Encoder encoder) {
    BitWriter w;
    KState k;
    KTables tables;
    // Two words for each pair and 64 spare: 4096 pairs get 8256 words. The resize comes before
    // use_storage because it may move the buffer.
    w.storage.resize(r.mid.size() * 2 + 64);
    use_storage(&w);
    reset_K(&k, &tables, encoder, 32);
    rice_encode_pairs(&w, &k, &tables, nullptr, r.mid.data(), r.ave.data(), static_cast<uint32_t>(r.mid.size()));
    cleanup_bits(&w);
    // Cuts the unused tail but keeps one word beyond word_count, so a count of 3000 returns 3001
    // words. The count is read after cleanup_bits, when the writer is finished.
    w.storage.resize(w.word_count + 1);
    return w.storage;
}

// Times encode_words as a whole, which includes setting up its buffer and handing the words back,
// not just rice_encode_pairs. The argument is the Encoder value, 1 to 3 as registered in main.
void BM_rice_encode(benchmark::State& state) {
    const Residuals r = residuals_of_music(4096);
    const auto encoder = static_cast<Encoder>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(encode_words(r, encoder));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * 4);
}

// Codes the residuals once, then decodes the same words in each iteration and finally checks the
// result against the input.
void BM_rice_decode(benchmark::State& state) {
    const Residuals r = residuals_of_music(4096);
    const auto encoder = static_cast<Encoder>(state.range(0));
    const std::vector<uint32_t> words = encode_words(r, encoder);
    std::vector<int32_t> mid(4096), ave(4096);
    for (auto _ : state) {
        // Decoding uses up the reader and changes the K state, so each iteration needs a new
        // fixture. Copying the words and allocating the work area are therefore part of the time.
        DecoderFixture f(words, encoder);
        rice_decode_pairs(&f.r, &f.k, &f.tables, nullptr, f.work, mid.data(), ave.data(), 4096);
        benchmark::DoNotOptimize(mid.data());
    }
    // Checks what the last iteration left behind; outside the loop the comparison costs no
    // measured time.
    if (mid != r.mid || ave != r.ave) state.SkipWithError("decoded residuals differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * 4);
}

void BM_restore_block(benchmark::State& state) {
    const Residuals r = residuals_of_music(4096);
    // Two interleaved samples per pair.
    std::vector<int16_t> out(2 * 4096);
    for (auto _ : state) {
        // The residuals were made from a fresh history, so restoring must start from one too;
        // reusing the last iteration's would give other samples.
        PredictorHistory ps;
        benchmark::DoNotOptimize(restore_block(&ps, {PredictorMode::order2, 0, 0}, Stereo::mid_ave, r.mid.data(),
                                               r.ave.data(), 4096, out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * 4);
}

// The recordings' samples one after another, as stereo pairs.
std::vector<int16_t> recorded_samples() {
    std::vector<int16_t> all;
    for (const std::string& file : corpus()) {
        const std::vector<uint8_t> wav = wavgen::read_file(file);
        for (size_t i = 44; i + 3 < wav.size(); i += 2)
            all.push_back(static_cast<int16_t>(wav[i] | wav[i + 1] << 8));
    }
    // Clears the lowest bit of the count, so a leftover sample without a partner is dropped: 7
    // samples become 6, that is 3 pairs.
    all.resize(all.size() & ~size_t{1});
    return all;
}

// The recordings' residuals under order 2, for the coder on real audio.
const Residuals& recorded_residuals() {
    // Built on the first call and kept until the program ends, so the runs for the different
    // encoders share one set and the returned reference stays valid.
    static const Residuals r = [] {
        const std::vector<int16_t> samples = recorded_samples();
        const size_t pairs = samples.size() / 2;
        Residuals res{std::vector<int32_t>(pairs), std::vector<int32_t>(pairs)};
        PredictorHistory ps;
        predict_block(&ps, {PredictorMode::order2, 0, 0}, Stereo::mid_ave, samples.data(),
                      static_cast<uint32_t>(pairs), res.mid.data(), res.ave.data());
        return res;
    }();
    return r;
}

// Decodes the recordings 1024 pairs at a time into one small buffer, as
// extraction does; checked once, before the timing.
void BM_rice_decode_recorded(benchmark::State& state) {
    const Residuals& r = recorded_residuals();
    const auto encoder = static_cast<Encoder>(state.range(0));
    const std::vector<uint32_t> words = encode_words(r, encoder);
    const auto pairs = static_cast<uint32_t>(r.mid.size());
    // With step 1 each run lands at its own place in arrays of full length; with step 0 each run
    // overwrites the start of the buffer. At done = 2048 the mid values go to mid + 2048 or to
    // mid. One fixture serves the whole pass, because reader position and K state must carry over
    // from run to run.
    auto decode = [&](int32_t* mid, int32_t* ave, size_t step) {
        DecoderFixture f(words, encoder);
        for (uint32_t done = 0; done < pairs; done += 1024)
            rice_decode_pairs(&f.r, &f.k, &f.tables, nullptr, f.work, mid + done * step, ave + done * step,
                              std::min(1024u, pairs - done));
    };
    {
        // The check needs arrays of full length; the enclosing block frees them before the timing
        // begins.
        std::vector<int32_t> mid(pairs), ave(pairs);
        decode(mid.data(), ave.data(), 1);
        if (mid != r.mid || ave != r.ave) state.SkipWithError("decoded residuals differ");
    }
    // One array for both channels, as extraction keeps them.
    std::vector<int32_t> both(2 * kJoinedResidualGap);
    for (auto _ : state) {
        // Mid values start at 0 and ave values at kJoinedResidualGap, so the gap has to be at
        // least the 1024 values of a run.
        decode(both.data(), both.data() + kJoinedResidualGap, 0);
        benchmark::DoNotOptimize(both.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pairs * 4);
}

// Restores the recordings 1024 pairs at a time under a predictor mode
// (5 per value; 6 with orders 2 and 2).
void BM_restore_recorded(benchmark::State& state) {
    const std::vector<int16_t> samples = recorded_samples();
    const auto pairs = static_cast<uint32_t>(samples.size() / 2);
    const auto mode = static_cast<PredictorMode>(state.range(0));
    // Used both for predicting and for restoring; the two must agree or the samples come back
    // wrong.
    const BlockOrders orders{mode, 2, 2};
    Residuals r{std::vector<int32_t>(pairs), std::vector<int32_t>(pairs)};
    PredictorHistory enc;
    predict_block(&enc, orders, Stereo::mid_ave, samples.data(), pairs, r.mid.data(), r.ave.data());
    std::vector<int16_t> out(samples.size());
    for (auto _ : state) {
        // One history per pass, not per run: each run of 1024 continues from the last values of
        // the run before, just as the single predict_block call above went through the samples
        // without a break.
        PredictorHistory ps;
        for (uint32_t done = 0; done < pairs; done += 1024)
            benchmark::DoNotOptimize(restore_block(&ps, orders, Stereo::mid_ave, r.mid.data() + done, r.ave.data() + done,
                                                   std::min(1024u, pairs - done), out.data() + 2 * done));
    }
    if (out != samples) state.SkipWithError("restored samples differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pairs * 4);
}

// ---- the library in memory ------------------------------------------------------------

// The recordings one after another as PCM data, and their image under the
// default settings.
const std::vector<uint8_t>& library_pcm() {
    static const std::vector<uint8_t> pcm = [] {
        const std::vector<int16_t> samples = recorded_samples();
        std::vector<uint8_t> bytes(2 * samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            bytes[2 * i] = static_cast<uint8_t>(samples[i]);
            // Low byte first, as in a WAV file: -2 is 0xFFFE and becomes FE FF. The cast makes the
            // shift work on the bit pattern instead of a negative number.
            bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
        }
        return bytes;
    }();
    return pcm;
}

// Made by the one-shot function on one thread. BM_library decompresses this image and also
// compares its compressed output with it, so each way of compressing is expected to give the same
// bytes.
const std::vector<uint8_t>& library_image() {
    static const std::vector<uint8_t> tvo = [] {
        const std::vector<uint8_t>& pcm = library_pcm();
        // The PCM size and 4096 bytes of room for an image that comes out no smaller than its
        // data; the resize below cuts it to what was written.
        std::vector<uint8_t> out(pcm.size() + 4096);
        size_t written = 0;
        tolvo_compress(out.data(), out.size(), &written, pcm.data(), pcm.size(), nullptr);
        out.resize(written);
        return out;
    }();
    return tvo;
}

// Drives a streaming object with everything at once, or with input in
// pieces of 64 KiB, its output going to `dst` (of its full size) in the
// same pieces; returns the bytes written.
template <typename Step>
size_t stream_through(Step step, const std::vector<uint8_t>& input, std::vector<uint8_t>* dst, bool pieces) {
    const size_t piece = pieces ? size_t{1} << 16 : input.size();
    size_t fed = 0;
    // Both buffers start out empty, so the first pass through the loop fills in the input and
    // opens the output.
    tolvo_in_buffer in{input.data(), 0, 0};
    tolvo_out_buffer out{dst->data(), 0, 0};
    for (;;) {
        if (in.pos == in.size && fed < input.size()) {
            in = {input.data() + fed, std::min(piece, input.size() - fed), 0};
            // Counts bytes handed over, not bytes consumed. An input of 150000 bytes goes in as
            // 65536, 65536 and 18928, and a piece is replaced only once it has been used up.
            fed += in.size;
        }
        // The output window grows in place: the pointer and pos stay and only the limit moves, so
        // dst ends up contiguous. Without pieces the limit grows by the input's size.
        if (out.pos == out.size) out.size = std::min(dst->size(), out.pos + piece);
        // The end flag is already true on the call that first offers the last piece, and it stays
        // true while that piece is being consumed.
        const tolvo_status st = step(&out, &in, fed == input.size());
        // Any status but the two requests ends the loop. A failure returns 0, which BM_library
        // then reports as a wrong size.
        if (st != TOLVO_NEED_INPUT && st != TOLVO_NEED_OUTPUT) return st == TOLVO_END ? out.pos : 0;
    }
}

// The library on the recordings one after another: compressing (0) or
// decompressing (1); one-shot (0) or streaming in 64 KiB pieces (1); on one
// thread or two. One-shot on two threads is the streaming object given
// everything at once, which is what the one-shot functions are on one.
void BM_library(benchmark::State& state) {
    const bool decompressing = state.range(0) != 0;
    const bool pieces = state.range(1) != 0;
    const bool two = state.range(2) == 2;
    const std::vector<uint8_t>& pcm = library_pcm();
    const std::vector<uint8_t>& tvo = library_image();
    const unsigned flags = two ? TOLVO_FLAG_TWO_THREADS : 0;
    // Decompression gets exactly the PCM size; compression gets the known image size and some
    // room.
    std::vector<uint8_t> out(decompressing ? pcm.size() : tvo.size() + 4096);
    // Created once and started anew by the begin calls in the loop, so creating them is not timed.
    tolvo_encoder* e = tolvo_encoder_create();
    tolvo_decoder* d = tolvo_decoder_create();
    size_t written = 0;
    for (auto _ : state) {
        // Only this combination uses the one-shot functions; the other three go through
        // stream_through.
        if (!pieces && !two) {
            if (decompressing)
                tolvo_decompress(out.data(), out.size(), &written, tvo.data(), tvo.size());
            else
                tolvo_compress(out.data(), out.size(), &written, pcm.data(), pcm.size(), nullptr);
        } else if (decompressing) {
            tolvo_decoder_begin(d, flags);
            written = stream_through([d](tolvo_out_buffer* o, tolvo_in_buffer* i, bool end) {
                return tolvo_decoder_decompress(d, o, i, end);
            }, tvo, &out, pieces);
        } else {
            tolvo_encoder_begin(e, nullptr, pcm.size(), flags);
            written = stream_through([e](tolvo_out_buffer* o, tolvo_in_buffer* i, bool end) {
                return tolvo_encoder_compress(e, o, i, end);
            }, pcm, &out, pieces);
        }
        benchmark::DoNotOptimize(out.data());
    }
    const std::vector<uint8_t>& want = decompressing ? pcm : tvo;
    // The size is compared first, which keeps std::equal within both buffers. Only the last
    // iteration's output is checked.
    if (written != want.size() || !std::equal(want.begin(), want.end(), out.begin()))
        state.SkipWithError("the result differs");
    tolvo_encoder_free(e);
    tolvo_decoder_free(d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pcm.size()));
    state.SetLabel(std::string(decompressing ? "decompress" : "compress") + (pieces ? ", 64 KiB pieces" : ", one-shot") +
                   (two ? ", two threads" : ", one thread"));
}

}  // namespace

// Registers at run time because the list of recordings is known only then. Registration has to
// come before RunSpecifiedBenchmarks, which runs what it finds.
int main(int argc, char** argv) {
    // Two values for each of three arguments make eight runs. Real time is used because the CPU
    // time of the calling thread would leave out work done on a second one.
    benchmark::RegisterBenchmark("BM_library", BM_library)
        ->ArgsProduct({{0, 1}, {0, 1}, {1, 2}})
        ->ArgNames({"decompress", "pieces", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const std::string& file : corpus()) {
        benchmark::RegisterBenchmark("BM_compress", BM_compress, file)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_extract", BM_extract, file)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_predict_order_sums", BM_predict_order_sums);
    benchmark::RegisterBenchmark("BM_restore_block", BM_restore_block);
    benchmark::RegisterBenchmark("BM_rice_encode", BM_rice_encode)->Arg(1)->Arg(2)->Arg(3);
    benchmark::RegisterBenchmark("BM_rice_decode", BM_rice_decode)->Arg(1)->Arg(2)->Arg(3);
    benchmark::RegisterBenchmark("BM_rice_decode_recorded", BM_rice_decode_recorded)->Arg(1)->Arg(2)->Arg(3);
    benchmark::RegisterBenchmark("BM_restore_recorded", BM_restore_recorded)->Arg(5)->Arg(6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

// Restore as extraction meets it: the recordings in frames of 512 pairs,
// each with the orders the encoder picks for it (-ns as argument 0).
namespace {

struct FramedResiduals {
    Residuals r;
    std::vector<BlockOrders> orders;  // one per frame
};

// Sets the frame borders both when the orders are chosen and when they are applied. The two loops
// must step alike, or orders[frame] would belong to other samples.
constexpr uint32_t kFramePairs = 512;

// use_stereo indexes the cache and must be 0 or 1. Each entry is filled on first use, and a
// non-empty orders list marks it as done.
const FramedResiduals& framed_residuals(int use_stereo) {
    static FramedResiduals cache[2];
    FramedResiduals& f = cache[use_stereo];
    if (!f.orders.empty()) return f;
    const std::vector<int16_t> samples = recorded_samples();
    const auto pairs = static_cast<uint32_t>(samples.size() / 2);
    f.r = {std::vector<int32_t>(pairs), std::vector<int32_t>(pairs)};
    PredictorHistory ps;
    for (uint32_t done = 0; done < pairs; done += kFramePairs) {
        const uint32_t n = std::min(kFramePairs, pairs - done);
        // The encoder judges the orders on the transformed values.
        int32_t tm[3] = {ps.mid[0], ps.mid[1], ps.mid[2]};
        // These are copies because accumulate_order_sums takes them as working state, while ps
        // must still stand at the end of the previous frame when predict_block runs.
        int32_t ta[3] = {ps.ave[0], ps.ave[1], ps.ave[2]};
        OrderSums sums;
        accumulate_order_sums(&sums, tm, ta, samples.data() + 2 * done, n);
        const BlockOrders o{PredictorMode::per_frame, choose_order(sums.mid), choose_order(sums.ave)};
        f.orders.push_back(o);
        // Advances ps to the end of this frame, so frames have to be processed in order.
        predict_block(&ps, o, static_cast<Stereo>(use_stereo), samples.data() + 2 * done, n, f.r.mid.data() + done,
                      f.r.ave.data() + done);
    }
    return f;
}

void BM_restore_frames(benchmark::State& state) {
    const auto use_stereo = static_cast<int>(state.range(0));
    const auto mode = static_cast<uint16_t>(state.range(1));
    const FramedResiduals& f = framed_residuals(use_stereo);
    const std::vector<int16_t> samples = recorded_samples();
    const auto pairs = static_cast<uint32_t>(samples.size() / 2);
    Residuals per_value;
    // Mode 5 needs residuals of its own, made here in one call; mode 6 uses the cached ones with
    // an order per frame.
    if (mode == 5) {
        per_value = {std::vector<int32_t>(pairs), std::vector<int32_t>(pairs)};
        PredictorHistory enc;
        predict_block(&enc, {PredictorMode::per_value, 0, 0}, static_cast<Stereo>(use_stereo), samples.data(), pairs,
                      per_value.mid.data(), per_value.ave.data());
    }
    const Residuals& r = mode == 5 ? per_value : f.r;
    std::vector<int16_t> out(samples.size());
    bool ok = true;
    for (auto _ : state) {
        PredictorHistory ps;
        for (uint32_t done = 0, frame = 0; done < pairs; done += kFramePairs, ++frame) {
            const BlockOrders o = mode == 5 ? BlockOrders{PredictorMode::per_value, 0, 0} : f.orders[frame];
            // The &= does not short-circuit, so each frame is restored even after a failure and
            // the amount of work stays the same.
            ok &= restore_block(&ps, o, static_cast<Stereo>(use_stereo), r.mid.data() + done, r.ave.data() + done,
                                std::min(kFramePairs, pairs - done), out.data() + 2 * done);
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (!ok || out != samples) state.SkipWithError("restored samples differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pairs * 4);
}

// Share of the frames for each order, mid and ave, in the label.
void BM_restore_frames_orders(benchmark::State& state) {
    // Reports the encoder's choices rather than a speed: the loop has no real work and exists so
    // that the library prints a row with the label.
    const FramedResiduals& f = framed_residuals(1);
    int count[2][4] = {};
    for (const BlockOrders& o : f.orders) ++count[0][o.mid_order], ++count[1][o.ave_order];
    for (auto _ : state) benchmark::DoNotOptimize(count);
    // Integer division rounds down, so 1 of 3 frames shows as 33% and the shares may add up to
    // less than 100.
    const auto share = [&](int c, int o) { return 100 * count[c][o] / static_cast<int>(f.orders.size()); };
    // Eight shares of 100% would take 48 characters, so the label always fits.
    char label[96];
    std::snprintf(label, sizeof label, "mid %d%% %d%% %d%% %d%%, ave %d%% %d%% %d%% %d%%", share(0, 0), share(0, 1),
                  share(0, 2), share(0, 3), share(1, 0), share(1, 1), share(1, 2), share(1, 3));
    state.SetLabel(label);
}

// The macros register during static initialisation, before main adds its own. Both stereo settings
// with modes 6 and 5 make four runs.
BENCHMARK(BM_restore_frames)->ArgsProduct({{1, 0}, {6, 5}});
BENCHMARK(BM_restore_frames_orders)->Iterations(1);

}  // namespace
