#include "support/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <tolvo/tolvo.h>

#include "pipeline.h"
#include "support/wavgen.h"
#include "tolvo.h"

namespace harness {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvo-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

namespace {

void apply(RunContext* ctx, const Options& o) {
    ctx->encoder = static_cast<uint16_t>(o.encoder);
    ctx->predictor = static_cast<uint16_t>(o.predictor);
    ctx->k_history_size = o.k_history_size;
    ctx->frame_size = o.frame_size;
    ctx->use_stereo = o.use_stereo;
    ctx->two_stages = o.threads ? o.threads == 2 : two_stages_by_default();
}

// Closes whatever a failed file left open.
void release(RunContext* ctx) {
    discard_output(ctx);
    if (ctx->in_file) std::fclose(ctx->in_file);
    ctx->in_file = nullptr;
}

}  // namespace

Result compress_wav(const std::vector<uint8_t>& wav, const Options& options) {
    TempDir dir;
    wavgen::write_file(dir.file("in.wav"), wav);
    RunContext ctx;
    apply(&ctx, options);
    ctx.in_name = dir.file("in.wav");
    Result r;
    try {
        compress(&ctx);
        r.ok = true;
        r.bytes = wavgen::read_file(dir.file("in.tvo"));
    } catch (const TolvoError& e) {
        release(&ctx);
        r.status = e.status;
        r.error = ctx.error_message;
    }
    return r;
}

namespace {

// The library's decoder alone, keeping to its portable loops, and the WAV
// header the program writes in front of the data.
Result extract_portable(const std::vector<uint8_t>& tvo) {
    Result r;
    tolvo_header_info info;
    tolvo_status st = tolvo_read_header(tvo.data(), tvo.size(), &info);
    if (st != TOLVO_OK) {
        r.error = tolvo_status_string(st);
        return r;
    }
    tolvo_decoder* d = tolvo_decoder_create();
    tolvo_decoder_begin(d, TOLVO_FLAG_PORTABLE_LOOPS);
    std::vector<uint8_t> pcm(info.pcm_bytes);
    tolvo_in_buffer in{tvo.data(), tvo.size(), 0};
    tolvo_out_buffer out{pcm.data(), pcm.size(), 0};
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

Result extract_tvo(const std::vector<uint8_t>& tvo, bool portable_loops, int threads) {
    if (portable_loops) return extract_portable(tvo);
    RunContext ctx;
    ctx.two_stages = threads ? threads == 2 : two_stages_by_default();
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
    std::fclose(ctx.stdout_stream);
    if (r.ok) r.bytes.assign(out, out + out_size);
    std::free(out);
    return r;
}

std::vector<uint8_t> data_of(const std::vector<uint8_t>& wav) {
    return wav.size() < 44 ? std::vector<uint8_t>{} : std::vector<uint8_t>(wav.begin() + 44, wav.end());
}

}  // namespace harness
