// Writes the .tvo image of raw PCM data (the bytes of a WAV data chunk)
// with tolvo_compress, for fuzz/make_seeds.sh. The options are the
// program's names for the settings, so that the seeds keep their names:
//
//   fuzz_seed_encode PCM_FILE TVO_FILE [-en N] [-pr N] [-kh N] [-fr N] [-ns]
//
// -pr counts from 0, as the program's option does (tolvo_predictor - 1).
// Unlike the program it writes images that outgrow their data.
#include <tolvo/tolvo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_all(const char* path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

int usage(const char* name) {
    std::fprintf(stderr, "usage: %s PCM_FILE TVO_FILE [-en N] [-pr N] [-kh N] [-fr N] [-ns]\n", name);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage(argv[0]);
    tolvo_settings s;
    tolvo_default_settings(&s);
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-ns") {
            s.stereo = TOLVO_STEREO_NONE;
            continue;
        }
        if (i + 1 >= argc) return usage(argv[0]);
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (opt == "-en") {
            s.encoder = static_cast<int>(value);
        } else if (opt == "-pr") {
            s.predictor = static_cast<int>(value + 1);
        } else if (opt == "-kh") {
            s.k_history_size = static_cast<uint32_t>(value);
        } else if (opt == "-fr") {
            s.frame_size = static_cast<uint32_t>(value);
        } else {
            return usage(argv[0]);
        }
    }

    std::vector<uint8_t> pcm;
    if (!read_all(argv[1], &pcm)) {
        std::fprintf(stderr, "%s: can't read %s\n", argv[0], argv[1]);
        return 1;
    }
    uint8_t none = 0;
    const uint8_t* src = pcm.empty() ? &none : pcm.data();
    size_t needed = 0;
    tolvo_status st = tolvo_compress(&none, 0, &needed, src, pcm.size(), &s);
    std::vector<uint8_t> tvo(needed);
    size_t written = 0;
    if (st == TOLVO_ERROR_OUTPUT_TOO_SMALL) st = tolvo_compress(tvo.data(), tvo.size(), &written, src, pcm.size(), &s);
    if (st != TOLVO_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], tolvo_status_string(st));
        return 1;
    }
    FILE* f = std::fopen(argv[2], "wb");
    const bool ok = f && std::fwrite(tvo.data(), 1, written, f) == written;
    if (!f || std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "%s: can't write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
