/*
 * Turns one in-memory file into another by one of two routes, chosen by whether the flags argument
 * is zero. With zero flags the program's own functions work on a RunContext, compression through
 * files in a TempDir and extraction through memory streams, and a TolvoError becomes the status
 * and message of the Result. With flags set, the library's encoder or decoder is driven directly,
 * and a failure is told by ok and error alone, with status left at 0.
 */
#include "support/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <tolvo/tolvo.h>

#include "support/wavgen.h"
#include "program.h"

namespace harness {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvo-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's writable buffer, and path
    // is taken from it only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without a filesystem exception, which would
    // end the process if it left a destructor.
    std::filesystem::remove_all(path, ec);
}

namespace {

void apply(RunContext* ctx, const Options& o) {
    ctx->encoder = static_cast<uint16_t>(o.encoder);
    ctx->predictor = static_cast<uint16_t>(o.predictor);
    ctx->k_history_size = o.k_history_size;
    ctx->frame_size = o.frame_size;
    ctx->use_stereo = o.use_stereo;
    // A count of 2 gives 2, 1 gives 0, and 0 leaves the choice to two_stages_by_default().
    ctx->two_stages = o.threads ? (o.threads == 2 ? 2 : 0) : two_stages_by_default();
}

// Closes whatever a failed file left open.
void release(RunContext* ctx) {
    discard_output(ctx);
    if (ctx->in_file) std::fclose(ctx->in_file);
    ctx->in_file = nullptr;
}

}  // namespace

namespace {

// The library's encoder alone on the PCM data of a canonical WAV file.
Result compress_library(const std::vector<uint8_t>& wav, const Options& o, unsigned flags) {
    Result r;
    const std::vector<uint8_t> pcm = data_of(wav);
    tolvo_settings s;
    s.encoder = o.encoder;
    s.predictor = o.predictor;
    s.k_history_size = static_cast<uint32_t>(o.k_history_size);
    s.frame_size = o.frame_size;
    s.stereo = o.use_stereo == 1 ? TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
    tolvo_encoder* e = tolvo_encoder_create();
    tolvo_status st = tolvo_encoder_begin(e, &s, pcm.size(), flags);
    tolvo_in_buffer in{pcm.data(), pcm.size(), 0};
    std::vector<uint8_t> room(1 << 16);
    // An error from begin skips the loop. The input position lives outside it, so each
    // TOLVO_NEED_OUTPUT round resumes where the last stopped, with the 64 KiB room empty again.
    while (st == TOLVO_OK || st == TOLVO_NEED_OUTPUT) {
        tolvo_out_buffer out{room.data(), room.size(), 0};
        st = tolvo_encoder_compress(e, &out, &in, 1);
        r.bytes.insert(r.bytes.end(), room.data(), room.data() + out.pos);
    }
    tolvo_encoder_free(e);
    r.ok = st == TOLVO_END;
    if (!r.ok) r.error = tolvo_status_string(st);
    return r;
}

}  // namespace

Result compress_wav(const std::vector<uint8_t>& wav, const Options& options, unsigned encoder_flags) {
    // On this route options.threads has no effect.
    if (encoder_flags) return compress_library(wav, options, encoder_flags);
    TempDir dir;
    wavgen::write_file(dir.file("in.wav"), wav);
    RunContext ctx;
    apply(&ctx, options);
    ctx.in_name = dir.file("in.wav");
    Result r;
    try {
        compress(&ctx);
        r.ok = true;
        // Must be read here, as dir deletes the file on return.
        r.bytes = wavgen::read_file(dir.file("in.tvo"));
    } catch (const TolvoError& e) {
        release(&ctx);
        r.status = e.status;
        r.error = ctx.error_message;
    }
    return r;
}

namespace {

// The library's decoder alone, with the given flags, and the WAV header
// the program writes in front of the data.
Result extract_library(const std::vector<uint8_t>& tvo, unsigned flags) {
    Result r;
    tolvo_header_info info;
    tolvo_status st = tolvo_read_header(tvo.data(), tvo.size(), &info);
    if (st != TOLVO_OK) {
        r.error = tolvo_status_string(st);
        return r;
    }
    tolvo_decoder* d = tolvo_decoder_create();
    tolvo_decoder_begin(d, flags);
    std::vector<uint8_t> pcm(info.pcm_bytes);
    tolvo_in_buffer in{tvo.data(), tvo.size(), 0};
    tolvo_out_buffer out{pcm.data(), pcm.size(), 0};
    // The buffer has the size the header declares and all input is given at once, so one call must
    // reach TOLVO_END; even a request for more output counts as failure.
    st = tolvo_decoder_decompress(d, &out, &in, 1);
    tolvo_decoder_free(d);
    if (st != TOLVO_END) {
        r.error = tolvo_status_string(st);
        return r;
    }
    r.ok = true;
    r.bytes = wavgen::canonical_wav(pcm);
    return r;
}

}  // namespace

Result extract_tvo(const std::vector<uint8_t>& tvo, unsigned decoder_flags, int threads) {
    if (decoder_flags) return extract_library(tvo, decoder_flags);
    RunContext ctx;
    ctx.two_stages = threads ? (threads == 2 ? 2 : 0) : two_stages_by_default();
    ctx.mode = 1;
    ctx.to_stdout = 1;
    ctx.in_name = "in.tvo";
    std::vector<uint8_t> copy = tvo;
    if (copy.empty()) copy.push_back(0);  // fmemopen needs a buffer; the length below is what counts
    ctx.in_file = fmemopen(copy.data(), tvo.size(), "rb");
    char* out = nullptr;
    size_t out_size = 0;
    ctx.stdout_stream = open_memstream(&out, &out_size);
    Result r;
    try {
        TolvoFileHeader header;
        parse_tolvo_header(&header, &ctx);
        decode_stream(&header, &ctx);
        commit_output(&ctx);
        r.ok = true;
    } catch (const TolvoError& e) {
        r.status = e.status;
        r.error = ctx.error_message;
    }
    if (ctx.in_file) std::fclose(ctx.in_file);
    // open_memstream settles out and out_size only on a flush or close, so this comes before the
    // copy; the buffer is then the caller's to free.
    std::fclose(ctx.stdout_stream);
    if (r.ok) r.bytes.assign(out, out + out_size);
    std::free(out);
    return r;
}

std::vector<uint8_t> data_of(const std::vector<uint8_t>& wav) {
    // 43 bytes or fewer give an empty result instead of an iterator past the end; 48 bytes give
    // the last 4.
    return wav.size() < 44 ? std::vector<uint8_t>{} : std::vector<uint8_t>(wav.begin() + 44, wav.end());
}

}  // namespace harness
