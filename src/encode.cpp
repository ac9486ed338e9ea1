// Compressing one WAV file.
#include "encode.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "bits.h"
#include "decode.h"
#include "header.h"
#include "predictor.h"
#include "rice.h"
#include "tolvo.h"

namespace {

// Pairs coded at a time; a longer frame is coded in pieces.
constexpr uint32_t kChunkPairs = 4096;
// Shorter frames are read this many pairs' worth of whole frames at a time,
// straight into the block (the input has no stream buffer of its own).
constexpr uint32_t kReadPairs = 16384;
// Words collected before they are written, straight to the file.
constexpr uint32_t kOutputWords = 16384;
constexpr uint32_t kMinFrameSize = 64;

// The data ended `got` bytes into a frame (or piece) of `bytes`.
[[noreturn]] void short_data(RunContext* ctx, size_t got, uint32_t bytes) {
    fail(ctx,
         "Error: read %d units out of %ld units.\n Error Reading PCM stream. Short Block "
         "count. Your WAV file is\n corrupt and is not as long as it should be.",
         static_cast<int>(got / 2), static_cast<long>((bytes + 1) / 2));
}

// Reads `bytes` bytes of PCM data into the block as whole pairs: a last pair
// that the data only partly covers is completed with zero bytes. Returns the
// bytes read, fewer only where the file ends early; the whole values read
// are then in place too (the frames before the end are coded from them).
size_t read_data(PcmBlock* block, uint32_t bytes, RunContext* ctx) {
    const uint32_t pairs = (bytes + 3) / 4;
    block->first = 0;
    auto* dst = reinterpret_cast<unsigned char*>(block->samples.data());
    const size_t got = std::fread(dst, 1, bytes, ctx->in_file);
    if (got < bytes && std::ferror(ctx->in_file)) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
    if (got == bytes) std::memset(dst + bytes, 0, pairs * 4 - bytes);
    if constexpr (std::endian::native == std::endian::big) {
        const size_t values = got == bytes ? 2 * size_t{pairs} : got / 2;
        for (size_t i = 0; i < values; ++i)
            block->samples[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(block->samples[i])));
    }
    if (got == bytes) block->count = 2 * pairs;
    return got;
}

void read_pairs(PcmBlock* block, uint32_t bytes, RunContext* ctx) {
    const size_t got = read_data(block, bytes, ctx);
    if (got < bytes) short_data(ctx, got, bytes);
}

// Predicts and codes the pairs held in the block with the given orders.
void code_pairs(PcmBlock* block, CodecState* cs, RunContext* ctx, BlockOrders orders) {
    int32_t mid_res[kChunkPairs], ave_res[kChunkPairs];
    const uint32_t pairs = block->count / 2;
    predict_block(&cs->predictor_state, orders, ctx->use_stereo, block->samples.data() + block->first,
                  pairs, mid_res, ave_res);
    if (ctx->verbose) {
        for (uint32_t i = 0; i < pairs; ++i) collect_prediction_stats(cs, mid_res[i], ave_res[i]);
    }
    rice_encode_pairs(cs, mid_res, ave_res, pairs, ctx, block);
}

void push_order_codes(CodecState* cs, RunContext* ctx, PcmBlock* block, int ave_code, int mid_code) {
    push_bits(cs, static_cast<uint32_t>(ave_code), 3, ctx, block);
    push_bits(cs, static_cast<uint32_t>(mid_code), 3, ctx, block);
}

// A frame longer than the block buffer in the frame-adaptive mode: choose
// its orders in one pass over the data, then go back and code it.
void encode_long_frame(PcmBlock* block, CodecState* cs, RunContext* ctx, uint32_t frame_bytes) {
    const uint32_t chunk_bytes = kChunkPairs * 4;
    const off_t start = ftello(ctx->in_file);
    const PredictorState* ps = &cs->predictor_state;
    int32_t trial_mid[3] = {ps->mid_history[0], ps->mid_history[1], ps->mid_history[2]};
    int32_t trial_ave[3] = {ps->ave_history[0], ps->ave_history[1], ps->ave_history[2]};
    OrderSums sums;
    for (uint32_t done = 0; done < frame_bytes; done += chunk_bytes) {
        read_pairs(block, std::min(chunk_bytes, frame_bytes - done), ctx);
        accumulate_order_sums(&sums, trial_mid, trial_ave, block->samples.data(), block->count / 2);
    }
    if (start < 0 || fseeko(ctx->in_file, start, SEEK_SET) != 0)
        fail(ctx, "Can't go back in %s to code its frame!", ctx->in_name.c_str());
    const int ave_order = choose_order(sums.ave), mid_order = choose_order(sums.mid);
    push_order_codes(cs, ctx, block, ave_order + 1, mid_order + 1);
    for (uint32_t done = 0; done < frame_bytes; done += chunk_bytes) {
        read_pairs(block, std::min(chunk_bytes, frame_bytes - done), ctx);
        code_pairs(block, cs, ctx, {6, mid_order, ave_order});
    }
}

// The format cannot store samples as they are, and on some signals (full-
// scale square and pulse waves, where K falls to 0 in the flat parts and
// each edge costs a long unary code) the output grows many times past the
// WAV file. The file is given up as soon as it outgrows the WAV, so time
// and disk stay proportional to the input, and the WAV stays as it is.
[[noreturn]] void does_not_compress(RunContext* ctx, const PcmBlock* block) {
    const off_t at = ftello(ctx->in_file);
    const double read = at > ctx->data_offset ? static_cast<double>(at - ctx->data_offset) : 0.0;
    const double total = block->data_length;
    fail(ctx,
         "%s does not compress: its first %.1f%% coded to %.2f%% of that size, and the .tvo "
         "outgrew the WAV file. The WAV file is kept.",
         ctx->in_name.c_str(), total > 0 ? 100.0 * std::min(read, total) / total : 0.0,
         read > 0 ? 100.0 * static_cast<double>(ctx->out_bytes) / std::min(read, total) : 0.0);
}

void delete_input(RunContext* ctx) {
    if (std::remove(ctx->in_name.c_str()) != 0) {
        std::fprintf(console(ctx), "Was not able to delete file %s.\n", ctx->in_name.c_str());
        ctx->exit_status = kExitFileFailed;
    }
}

}  // namespace

void write_tolvoblock(RunContext* ctx, CodecState* cs, PcmBlock* block) {
    ctx->out_bytes += (ctx->out_file ? 0 : kTolvoHeaderBytes) + 4ull * cs->word_count;
    if (ctx->limit_growth && ctx->out_bytes > ctx->wav_size) does_not_compress(ctx, block);
    if (!ctx->out_file) {
        ctx->out_name = output_name(ctx->in_name, "tvo");
        create_output(ctx);
        TolvoHeader hdr;
        create_tolvo_header(&hdr, ctx, block->data_length);
        uint8_t bytes[kTolvoHeaderBytes];
        tolvo_header_bytes(&hdr, bytes);
        if (std::fwrite(bytes, 1, sizeof bytes, ctx->out_file) != sizeof bytes)
            fail(ctx, "Error writing Header to %s!", ctx->out_name.c_str());
    }
    uint32_t* words = cs->word_buffer.data();
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < cs->word_count; ++i) words[i] = __builtin_bswap32(words[i]);
    }
    if (!write_through(ctx->out_file, words, 4 * static_cast<size_t>(cs->word_count)))
        fail(ctx, "Error writing to %s!", ctx->out_name.c_str());
    if (ctx->progress) cs->processed_count += cs->word_count;
}

void encode_pcmblock(PcmBlock* block, CodecState* cs, RunContext* ctx) {
    BlockOrders orders{ctx->predictor, 0, 0};
    if (ctx->predictor == 6) {
        int32_t ave_code = 1, mid_code = 1;
        precompute_predictor(cs, block, &ave_code, &mid_code);
        push_order_codes(cs, ctx, block, ave_code, mid_code);
        orders.ave_order = ave_code - 1;
        orders.mid_order = mid_code - 1;
    }
    code_pairs(block, cs, ctx, orders);
}

void compress(WavHeader* wav, RunContext* ctx) {
    if (!open_input(ctx, ctx->in_name)) fail(ctx, "Can't open file: %s!", ctx->in_name.c_str());
    if (ctx->progress) std::fprintf(console(ctx), "\nEncoding file: %s\n", ctx->in_name.c_str());

    parse_wave_header(wav, ctx);
    const uint32_t data_length = wav->data_length;
    check_output_is_not_input(ctx, output_name(ctx->in_name, "tvo"));
    const long long data_offset = ftello(ctx->in_file);
    struct stat in_st{};
    const uint64_t file_size = fstat(fileno(ctx->in_file), &in_st) == 0 ? static_cast<uint64_t>(in_st.st_size) : 0;
    ctx->wav_size = std::max<uint64_t>(file_size, kWavHeaderBytes + uint64_t{data_length});
    ctx->data_offset = data_offset;
    ctx->out_bytes = 0;

    // A frame no longer than the data, never below what a decoder accepts,
    // and made of whole pairs. It stays in force for the later files.
    ctx->frame_size = std::max(kMinFrameSize, std::min(ctx->frame_size, data_length)) & ~1u;
    frame_size_decided(ctx);
    const uint32_t frame_pairs = ctx->frame_size / 2;

    PcmBlock block;
    CodecState cs;
    block.data_length = data_length;
    const bool short_frames = frame_pairs <= kChunkPairs;
    const uint32_t frames_per_read = short_frames ? std::max(1u, kReadPairs / frame_pairs) : 1;
    block.samples.resize(2 * (short_frames ? frames_per_read * frame_pairs : kChunkPairs));
    cs.word_buffer.resize(kOutputWords);
    zero_predictor_table(&cs.predictor_state, ctx);

    const uint64_t frame_bytes = 4ull * frame_pairs;
    for (uint64_t remaining = data_length; remaining > 0;) {
        if (short_frames) {
            // Whole frames (the last may be short) coded one by one where
            // they were read; a file that ends early fails in the frame
            // where it ends, as if read one frame at a time.
            const auto wanted = static_cast<uint32_t>(std::min(remaining, frames_per_read * frame_bytes));
            const size_t got = read_data(&block, wanted, ctx);
            const uint32_t values = 2 * ((wanted + 3) / 4);
            for (uint32_t first = 0; first < values; first += 2 * frame_pairs) {
                if (ctx->progress) print_progress(&cs, remaining / 2, ctx, data_length, 0);
                const size_t at = 2 * static_cast<size_t>(first);
                const auto bytes = static_cast<uint32_t>(std::min(remaining, frame_bytes));
                if (got < at + bytes) short_data(ctx, got - at, bytes);
                block.first = first;
                block.count = std::min(values - first, 2 * frame_pairs);
                encode_pcmblock(&block, &cs, ctx);
                remaining -= std::min(remaining, frame_bytes);
            }
            continue;
        }
        if (ctx->progress) print_progress(&cs, remaining / 2, ctx, data_length, 0);
        const uint32_t bytes = static_cast<uint32_t>(std::min(remaining, frame_bytes));
        if (ctx->predictor == 6) {
            encode_long_frame(&block, &cs, ctx, bytes);
        } else {
            for (uint32_t done = 0; done < bytes; done += kChunkPairs * 4) {
                read_pairs(&block, std::min(kChunkPairs * 4, bytes - done), ctx);
                code_pairs(&block, &cs, ctx, {ctx->predictor, 0, 0});
            }
        }
        remaining -= bytes;
    }
    cleanup_bits(&cs, ctx, &block);
    finish_output(ctx);
    // -d: the input may go only once its .tvo is known to restore it.
    if (ctx->delete_input) verify_compressed(ctx, data_offset);
    put_output_in_place(ctx);
    handle_verbose(ctx, &cs, &block);
    if (ctx->delete_input) delete_input(ctx);
    free_allocated(&block, &cs, ctx);
}
