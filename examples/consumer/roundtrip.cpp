// Compresses a WAV file with the installed tolvo library, extracts it again
// and checks that the restored PCM data is the original's, byte for byte.
//
//   tolvo_roundtrip [FILE.wav]
//
// The file is copied into a fresh temporary folder first, so it is never
// touched. Without a file the program writes its own: a 44-byte canonical
// header and a few seconds of a synthetic stereo signal.
//
// Exit status: 0 when the PCM data came back unchanged, 1 when it did not
// or a step failed, 2 for a bad command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode.h"
#include "encode.h"
#include "header.h"
#include "tolvo.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool read_whole(const std::string& path, Bytes* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    unsigned char piece[1 << 16];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) out->insert(out->end(), piece, piece + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_whole(const std::string& path, const Bytes& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

void put16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<unsigned char>(v));
    b->push_back(static_cast<unsigned char>(v >> 8));
}

void put32(Bytes* b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

void put_id(Bytes* b, const char* id) { b->insert(b->end(), id, id + 4); }

// A canonical 16-bit stereo 44100 Hz WAV file: two tones per channel that
// drift apart, a slow swell and a little noise, so that both the stereo
// transform and the predictors have something to do.
Bytes synthetic_wav(double seconds) {
    const uint32_t rate = 44100;
    const auto pairs = static_cast<uint32_t>(seconds * rate);
    const uint32_t data_length = pairs * 4;
    Bytes wav;
    put_id(&wav, "RIFF");
    put32(&wav, 36 + data_length);
    put_id(&wav, "WAVE");
    put_id(&wav, "fmt ");
    put32(&wav, 16);
    put16(&wav, 1);  // PCM
    put16(&wav, 2);  // channels
    put32(&wav, rate);
    put32(&wav, rate * 4);  // bytes per second
    put16(&wav, 4);         // bytes per pair
    put16(&wav, 16);        // bits per sample
    put_id(&wav, "data");
    put32(&wav, data_length);

    const double pi = 3.14159265358979323846;
    uint32_t noise = 12345;
    auto next_noise = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        return static_cast<double>(static_cast<int32_t>(noise) >> 20);  // about +-2048
    };
    for (uint32_t i = 0; i < pairs; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double swell = 0.55 + 0.45 * std::sin(2 * pi * 0.5 * t);
        const double left = swell * (9000 * std::sin(2 * pi * 220.0 * t) + 4000 * std::sin(2 * pi * 1318.5 * t));
        const double right = swell * (9000 * std::sin(2 * pi * 220.7 * t + 0.3) + 3000 * std::sin(2 * pi * 987.8 * t));
        for (const double v : {left + 0.25 * next_noise(), right + 0.25 * next_noise()}) {
            const long s = std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)));
            put16(&wav, static_cast<uint32_t>(s) & 0xFFFF);
        }
    }
    return wav;
}

// The settings the program starts from when it is given no options.
RunContext default_context(int32_t mode, const std::string& in_name) {
    RunContext ctx;
    ctx.mode = mode;  // 0 compress, 1 extract
    ctx.progress = 0;
    ctx.verbose = 0;
    ctx.show_header = 0;
    ctx.to_stdout = 0;
    ctx.k_history_size = 32;
    ctx.use_stereo = 1;
    ctx.delete_input = 0;
    ctx.frame_size = 1024;
    ctx.predictor = 6;  // -pr 5: orders chosen per frame
    ctx.encoder = 3;
    ctx.in_name = in_name;
    return ctx;
}

// After a failure the library leaves the streams of the file to its caller.
void release(RunContext* ctx) {
    discard_output(ctx);
    if (ctx->in_file) std::fclose(ctx->in_file);
    ctx->in_file = nullptr;
}

// NAME.wav to NAME.tvo beside it.
bool compress_file(const std::string& wav_name) {
    RunContext ctx = default_context(0, wav_name);
    try {
        WavHeader wav{};
        compress(&wav, &ctx);
        return true;
    } catch (const TolvoError& e) {
        std::fprintf(stderr, "compressing %s failed (status %d): %s\n", wav_name.c_str(), e.status,
                     ctx.error_message.c_str());
        release(&ctx);
        return false;
    }
}

// NAME.tvo to NAME.wav beside it; the coding settings come from its header.
bool extract_file(const std::string& tvo_name) {
    RunContext ctx = default_context(1, tvo_name);
    try {
        TolvoHeader hdr{};
        decompress(&hdr, &ctx);
        return true;
    } catch (const TolvoError& e) {
        std::fprintf(stderr, "extracting %s failed (status %d): %s\n", tvo_name.c_str(), e.status,
                     ctx.error_message.c_str());
        release(&ctx);
        return false;
    }
}

// The PCM data of a WAV file, found by the library's own header reader
// (which also accepts files with more chunks than the canonical header).
bool read_pcm(const std::string& path, Bytes* pcm, long long* offset) {
    RunContext ctx = default_context(0, path);
    if (!open_input(&ctx, path)) {
        std::fprintf(stderr, "Can't open %s\n", path.c_str());
        return false;
    }
    try {
        WavHeader wav{};
        parse_wave_header(&wav, &ctx);
        *offset = ftello(ctx.in_file);
        pcm->resize(wav.data_length);
        if (std::fread(pcm->data(), 1, pcm->size(), ctx.in_file) != pcm->size())
            fail(&ctx, "%s holds less PCM data than its header says", path.c_str());
    } catch (const TolvoError&) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), ctx.error_message.c_str());
        release(&ctx);
        return false;
    }
    std::fclose(ctx.in_file);
    return true;
}

long long file_size(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Returns the exit status; sets *keep when the files are worth a look.
int round_trip(const std::string& folder, const std::string& source, bool* keep) {
    Bytes original;
    if (!read_whole(source, &original)) {
        std::fprintf(stderr, "Can't read %s\n", source.c_str());
        return 1;
    }
    Bytes original_pcm;
    long long original_offset = 0;
    if (!read_pcm(source, &original_pcm, &original_offset)) return 1;

    const std::string wav_name = folder + "/work.wav";
    const std::string tvo_name = folder + "/work.tvo";
    if (!write_whole(wav_name, original)) {
        std::fprintf(stderr, "Can't write %s\n", wav_name.c_str());
        return 1;
    }
    if (!compress_file(wav_name)) return 1;
    const long long tvo_size = file_size(tvo_name);
    if (tvo_size < 24) {
        std::fprintf(stderr, "%s is missing or shorter than its header\n", tvo_name.c_str());
        return 1;
    }
    // The restored file must come from the .tvo alone.
    if (std::remove(wav_name.c_str()) != 0) {
        std::fprintf(stderr, "Can't remove %s\n", wav_name.c_str());
        return 1;
    }
    if (!extract_file(tvo_name)) return 1;

    Bytes restored, restored_pcm;
    long long restored_offset = 0;
    if (!read_whole(wav_name, &restored) || !read_pcm(wav_name, &restored_pcm, &restored_offset))
        return 1;
    *keep = true;
    if (restored_offset != 44 || restored.size() != 44 + restored_pcm.size()) {
        std::fprintf(stderr, "%s is not a canonical WAV file (data at %lld, %zu bytes)\n",
                     wav_name.c_str(), restored_offset, restored.size());
        return 1;
    }
    if (restored_pcm != original_pcm) {
        size_t at = 0;
        while (at < restored_pcm.size() && at < original_pcm.size() && restored_pcm[at] == original_pcm[at]) ++at;
        std::fprintf(stderr, "PCM data differs: %zu bytes restored, %zu original, first difference at byte %zu\n",
                     restored_pcm.size(), original_pcm.size(), at);
        return 1;
    }
    std::printf("%s: %zu bytes of PCM data, %lld bytes compressed (ratio %.4f), restored exactly%s\n",
                source.c_str(), original_pcm.size(), tvo_size,
                static_cast<double>(tvo_size) / static_cast<double>(original.size()),
                restored == original ? " (the whole file too)" : " (its other chunks are not kept)");
    *keep = false;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: %s [FILE.wav]\n", argv[0]);
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvo-roundtrip.XXXXXX";
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }

    std::string source;
    if (argc == 2) {
        source = argv[1];
    } else {
        source = folder + "/synthetic.wav";
        if (!write_whole(source, synthetic_wav(3.0))) {
            std::fprintf(stderr, "Can't write %s\n", source.c_str());
            return 1;
        }
    }

    bool keep = false;
    const int status = round_trip(folder, source, &keep);
    if (keep) {
        std::fprintf(stderr, "The files are kept in %s\n", folder.c_str());
        return status;
    }
    for (const char* name : {"/work.wav", "/work.tvo", "/synthetic.wav"}) std::remove((folder + name).c_str());
    rmdir(folder.c_str());
    return status;
}
