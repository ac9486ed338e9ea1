// Restoring the PCM data of one .tvo file.
#include "decode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "bits.h"
#include "header.h"
#include "predictor.h"
#include "rice.h"
#include "tolvo.h"

namespace {

// Memory is fixed whatever a header claims: pairs restored at a time, pairs
// collected before they are written, and words read ahead from the stream.
constexpr uint32_t kChunkPairs = 1024;
constexpr uint32_t kStagePairs = 16384;
constexpr uint32_t kReadWords = 16384;

// The -d check: the restored data must equal what the input holds.
bool same_as_input(FILE* original, const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned char piece[16384];
    while (bytes > 0) {
        const size_t n = std::min(bytes, sizeof piece);
        // Reading goes on from where the last call stopped, so blocks must be compared in stream
        // order. An original that ends early counts as a difference.
        if (std::fread(piece, 1, n, original) != n || std::memcmp(piece, p, n) != 0) return false;
        p += n;
        bytes -= n;
    }
    return true;
}

// The ave code comes first, then the mid code, 3 bits each, in the order the encoder pushes them.
// Swapping the two reads would give each channel the other's order.
void read_order_codes(CodecState* cs, PcmBlock* block, RunContext* ctx) {
    block->ave_code = static_cast<int32_t>(bit_suck(cs, 3, block, ctx));
    block->mid_code = static_cast<int32_t>(bit_suck(cs, 3, block, ctx));
}

const char* output_label(const RunContext* ctx) {
    return ctx->to_stdout ? "standard output" : ctx->out_name.c_str();
}

}  // namespace

// Appends the restored pairs after the block->count values already held. The caller keeps pairs
// within kChunkPairs, the size of each residual half, and within the room left in samples.
void decode_tolvoblock(CodecState* cs, PcmBlock* block, RunContext* ctx, uint32_t pairs) {
    // Both channels share one array, with ave_res starting kChunkPairs values after mid_res; the
    // assertion ties that distance to the constant declared outside this file.
    static_assert(kChunkPairs == kJoinedResidualGap);
    int32_t residuals[2 * kChunkPairs];
    int32_t* const mid_res = residuals;
    int32_t* const ave_res = residuals + kChunkPairs;
    rice_decode_pairs(cs, mid_res, ave_res, pairs, ctx);
    if (ctx->verbose && !ctx->to_stdout) {
        for (uint32_t i = 0; i < pairs; ++i) collect_prediction_stats(cs, mid_res[i], ave_res[i]);
    }
    // Mid comes before ave here, the reverse of the order in which the codes are read.
    const BlockOrders orders{ctx->predictor, order_of_code(block->mid_code),
                             order_of_code(block->ave_code)};
    if (!restore_block(&cs->predictor_state, orders, ctx->use_stereo, mid_res, ave_res, pairs,
                       block->samples.data() + block->count))
        fail(ctx, "The compressed stream of %s is corrupt!", ctx->in_name.c_str());
    // Both counters are in single values, two per pair, and must advance together: write_pcmblock
    // subtracts one from the other to find where the block starts.
    block->count += 2 * pairs;
    cs->processed_count += 2 * pairs;
}

// Empties the block into the output or, for a check, compares it with the original. The output is
// created on the first call, so a stream found corrupt before the first full stage leaves no new
// file behind.
void write_pcmblock(RunContext* ctx, CodecState* cs, PcmBlock* block) {
    // Bytes of this block that still belong to the data: the last pair may
    // have been completed with padding.
    const uint64_t before = 2 * (cs->processed_count - block->count);
    // With 10 bytes of data, 3 pairs are restored, which is 12 bytes; before is 0 and left is 10,
    // so the 2 padding bytes are not written.
    const uint64_t left = block->data_length > before ? block->data_length - before : 0;
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(2ull * block->count, left));
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < block->count; ++i)
            block->samples[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(block->samples[i])));
    }
    // Cleared ahead of the early return below, so both paths leave an empty block; bytes already
    // holds the amount to handle.
    block->count = 0;

    // A check ends here, before any output is opened.
    if (ctx->compare_file) {
        if (!same_as_input(ctx->compare_file, block->samples.data(), bytes))
            fail(ctx, "%s does not restore the PCM data exactly!", ctx->in_name.c_str());
        return;
    }
    if (!ctx->out_file) {
        if (ctx->to_stdout) {
            ctx->out_file = ctx->stdout_stream;  // POSIX streams are binary already
            // Only the real standard output; a stream in memory keeps its own.
            if (ctx->out_file == stdout) buffer_stream(ctx->out_file, &ctx->out_buffer);
        } else {
            ctx->out_name = output_name(ctx->in_name, "wav");
            create_output(ctx);
        }
        WavHeader wav;
        // The sizes come from the length in the .tvo header, as this goes out before the rest of
        // the data is decoded.
        create_wave_header(&wav, block->data_length);
        uint8_t header[kWavHeaderBytes];
        wave_header_bytes(&wav, header);
        if (std::fwrite(header, 1, sizeof header, ctx->out_file) != sizeof header)
            fail(ctx, "Error writing Header to %s!", output_label(ctx));
    }
    if (bytes && !write_through(ctx->out_file, block->samples.data(), bytes))
        fail(ctx, "Error writing to %s!", output_label(ctx));
}

// Restores the whole stream in steps that stop at the nearest of four limits: the frame's end, the
// data's end, the residual arrays' size and the stage's free room. The .tvo header must have been
// parsed already, since the frame size and predictor are taken from ctx.
void decode_stream(const TolvoHeader* hdr, RunContext* ctx, PcmBlock* b, CodecState* c) {
    PcmBlock& block = *b;
    CodecState& cs = *c;
    block.data_length = hdr->data_length;
    // Rounds up to whole pairs, so 10 bytes give 13 / 4 = 3. The cast comes before the addition so
    // that a length near the 32-bit limit can't wrap.
    const uint64_t total_pairs = (static_cast<uint64_t>(hdr->data_length) + 3) / 4;
    block.samples.resize(2 * kStagePairs);
    cs.word_buffer.resize(kReadWords);
    zero_predictor_table(&cs.predictor_state, ctx);
    // Even a stream for empty data holds the encoder's closing word, so finding no word at all is
    // an error.
    if (load_words(&cs, ctx) == 0) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());

    const uint64_t frame_size = ctx->frame_size;
    const bool frame_adaptive = ctx->predictor == 6;
    const bool show_progress = ctx->progress && !ctx->to_stdout;
    // The encoder writes no order codes when there are no pairs.
    if (frame_adaptive && total_pairs > 0) read_order_codes(&cs, &block, ctx);

    // A frame ends once the values restored reach the next multiple of the
    // frame size; the next frame's order codes follow while pairs remain.
    uint64_t pairs_done = 0, frame_end = frame_size;
    while (pairs_done < total_pairs) {
        const uint64_t values_done = 2 * pairs_done;
        if (show_progress && values_done % frame_size == 0)
            print_progress(&cs, values_done / 2, ctx, hdr->data_length / 2, 1);
        // Rounds up for an odd frame size. With 65, the first frame takes 33 pairs, or 66 values;
        // the next ends at 130 and takes (130 - 66 + 1) / 2 = 32.
        const uint64_t to_frame_end = (frame_end - values_done + 1) / 2;
        // Never 0, because a full stage is written out in the same round that fills it.
        const uint64_t room = kStagePairs - block.count / 2;
        const auto pairs = static_cast<uint32_t>(
            std::min({to_frame_end, total_pairs - pairs_done, static_cast<uint64_t>(kChunkPairs), room}));
        decode_tolvoblock(&cs, &block, ctx, pairs);
        if (block.count == 2 * kStagePairs) write_pcmblock(ctx, &cs, &block);
        pairs_done += pairs;
        if (2 * pairs_done >= frame_end) {
            frame_end += frame_size;
            // No codes follow the last frame, so reading them there would take bits that are not
            // order codes or run past the end of the stream.
            if (frame_adaptive && pairs_done < total_pairs) read_order_codes(&cs, &block, ctx);
        }
    }
    // Called even when the block is empty: for a file without data this is the call that creates
    // the output and writes the WAV header.
    write_pcmblock(ctx, &cs, &block);
}

void decompress(TolvoHeader* hdr, RunContext* ctx) {
    if (!open_input(ctx, ctx->in_name)) fail(ctx, "Can't open file: %s!", ctx->in_name.c_str());
    if (ctx->progress && !ctx->to_stdout)
        std::fprintf(console(ctx), "\nDecoding file: %s\n", ctx->in_name.c_str());
    parse_tolvo_header(hdr, ctx);
    // Done before any decoding, as write_pcmblock may create that output long before the stream
    // ends.
    if (!ctx->to_stdout) check_output_is_not_input(ctx, output_name(ctx->in_name, "wav"));
    PcmBlock block;
    CodecState cs;
    decode_stream(hdr, ctx, &block, &cs);
    // Reached only after the whole stream has decoded, since each failure above leaves through
    // fail.
    commit_output(ctx);
    handle_verbose(ctx, &cs, &block);
    free_allocated(&block, &cs, ctx);
}

// Decodes the new file with a run context of its own and compares it with the input's PCM data,
// which starts at data_offset. It moves the input's read position, and it returns normally only
// when everything matched.
void verify_compressed(RunContext* ctx, long long data_offset) {
    // The finished file under its temporary name: it goes in place only
    // once it decodes to the input.
    RunContext check;
    // Messages name the file by its final name, though the one opened below is still the temporary
    // one.
    check.in_name = ctx->out_name;
    check.compare_file = ctx->in_file;
    open_input(&check, ctx->temp_name);
    // The input was read while compressing, so it goes back to the first PCM byte. The result is
    // tested inside the try block, where a failure still gets check's file closed.
    const bool positioned = fseeko(ctx->in_file, data_offset, SEEK_SET) == 0;
    try {
        if (!check.in_file) fail(&check, "Can't open file: %s!", check.in_name.c_str());
        if (!positioned) fail(&check, "Can't read %s again!", ctx->in_name.c_str());
        TolvoHeader hdr;
        PcmBlock block;
        CodecState cs;
        parse_tolvo_header(&hdr, &check);
        decode_stream(&hdr, &check, &block, &cs);
        free_allocated(&block, &cs, &check);
    } catch (const TolvoError&) {
        // Only the compressed file is closed here; compare_file is borrowed from ctx and stays
        // open for its owner.
        if (check.in_file) std::fclose(check.in_file);
        // Raised again on the caller's context, which keeps compress from reaching the step that
        // deletes the input.
        fail(ctx, "%s\nThe check of %s failed, so %s was not deleted.", check.error_message.c_str(),
             ctx->out_name.c_str(), ctx->in_name.c_str());
    }
}
