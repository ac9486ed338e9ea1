#include "cli_support.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <regex>

namespace cli {
namespace {

const char* const kUsageLines[] = {
    "Useage:",
    "tolvo [MODE] [OPTION]... FILE",
    "",
    "Mode:",
    " -c   Compress a WAV file. This is the default if no mode is given.",
    "      A WAV file is the input and a TVO file is the output.",
    " -x   Extract a TVO file to a WAV.",
    " -s   Extract a TVO file to stdout.",
    "",
    "Options:",
    " -p   Display a progress bar and ending statistics during",
    "      compression/extraction.",
    "      Default is to display NO data whatsoever.",
    " -h   Display full WAV header if in Compress Mode.",
    "      Display full TOLVO header if in Uncompress (Extract) Mode.",
    " -v   Display Verbose performance/debugging data during",
    "      procesing. Enabling this also assumes and enables -p.",
    " -d   When encoding, delete the WAV file after the encode is",
    "      finished.",
    " -ns  Do NOT use similarities between stereo channels when",
    "      encoding. Note: This almost always results in worse",
    "      compression, so only use it if you know you need it.",
    "",
    "Predictors when encoding:",
    " -pr # Where # is:",
    "      0 Use Zero order predictors.",
    "      1 Use First order predictors.",
    "      2 Use Second order predictors.",
    "      3 Use Third order predictors.",
    "      4 Use predictive Predictors. The predictor uses the best",
    "      order predictors based on the LAST values.",
    "      5 Break the data stream down into frames, preprocess, and",
    "      use the best order predictors for that frame. Default.",
    " -fr # Where # is the frame size you want to use. Default 1024.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
    "Encoders used to compress:",
    " -en # Where # is:",
    "      1 Single K Pseudo Rice encoding.",
    "      2 Dual K Pseudo Rice encoding.",
    "      3 Dual K Pseudo Rice encoding with Variable History.",
    "      Defaiult. The Variable history size is setable via -kh",
    " -kh # Where # is the K history size you want to use. Default 32.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
};
static_assert(std::size(kUsageLines) == 47);

std::string usage() {
    std::string text;
    for (const char* line : kUsageLines) text += std::string(line) + "\n";
    return text;
}

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

timeval now() {
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

}  // namespace

const std::string kBanner =
    "Tolvo 1.0  Copyright (c) 2026 the Tolvo developers. Free software, no warranty.\n"
    "Lossless compressor for CD audio: 16-bit stereo 44100 Hz WAV files.\n"
    "Compresses song.wav to song.tvo beside it; -x restores song.wav bit for bit.\n"
    "Run tolvo without arguments to see every option.\n";

const std::string kBannerAndUsage = kBanner + usage();
const std::string kWavNameMessage = "Tolvo can only compress files that end in a .wav!\n";
const std::string kTvoNameMessage = "Tolvo can only uncompress files that end in a .tvo!\n";

std::string failure(const std::string& message) {
    return "\n" + message + "\nWas not able to finish. Exiting...\n";
}

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

Bytes pcm_data(size_t bytes, uint64_t seed) {
    Bytes data = wavgen::pcm_bytes(wavgen::music((bytes + 3) / 4 + 1, seed));
    data.resize(bytes);
    return data;
}

Bytes pulse_wav(size_t pairs, size_t half_period) {
    return wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::square(pairs, half_period, true)));
}

uint32_t u32_at(const Bytes& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes tolvo_header(uint16_t encoder, uint16_t predictor, uint16_t k_history, uint32_t data_length,
                   uint32_t frame_size, uint16_t stereo) {
    Bytes b = {'T', 'L', 'V', 'O'};
    put16(b, 1);
    put16(b, encoder);
    put16(b, predictor);
    put16(b, k_history);
    put32(b, data_length);
    put32(b, frame_size);
    put16(b, stereo);
    put16(b, 0);
    return b;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(e.path().lexically_relative(dir).string());
    return names;
}

std::map<std::string, Bytes> contents(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).string();
        files[name] = e.is_regular_file() ? wavgen::read_file(e.path().string()) : Bytes{};
    }
    return files;
}

Batch synthetic_wavs(int count, const Args& options) {
    Batch b;
    b.args = options;
    for (int i = 0; i < count; ++i) {
        const std::string name = format("f%02d.wav", i);
        const size_t length = i % 9 == 4 ? 90 + 37 * i : 5000 + 3331 * static_cast<size_t>(i);
        b.files.emplace_back(name, wavgen::canonical_wav(pcm_data(length, 100 + i)));
        b.args.push_back(name);
    }
    return b;
}

Result run(const fs::path& dir, const Args& args, mode_t mask) {
    child::Options o;
    o.umask = mask;
    const timeval before = now();
    Result r;
    static_cast<child::Outcome&>(r) = child::run(dir, args, o);
    const timeval after = now();
    r.clock_seconds = after.tv_sec - before.tv_sec;
    const long micros = r.clock_seconds * 1000000L + (after.tv_usec - before.tv_usec);
    r.quiet = r.clock_seconds == 0 && micros < 250000;
    if (r.exit_code == 126 || r.exit_code == 127) ADD_FAILURE() << "could not start " << TOLVO_BINARY;
    return r;
}

std::string steady(const Result& r, const std::string& text) {
    static const std::regex progress(
        "Progress:[ 0-9.]{6,}%   Time: [0-9]+:[0-9]{2}   "
        "(K:[ 0-9]{3,}   (Pd\\(mid,ave\\)|mid,ave):|K\\(m,a\\):[ 0-9]{3,},[ 0-9]{3,}   "
        "(Pd\\(m,a\\)|mid,ave):)[ 0-9-]{6,},[ 0-9-]{6,}\r");
    std::string without;
    std::regex_replace(std::back_inserter(without), text.begin(), text.end(), progress, "");
    if (r.quiet && without != text)
        ADD_FAILURE() << "a progress line was printed within 250 ms of the start";

    static const std::regex elapsed("Total elapsed time: ([0-9]+):([0-9]{2})\n");
    std::string result;
    auto begin = without.cbegin();
    std::smatch m;
    while (std::regex_search(begin, without.cend(), m, elapsed)) {
        result.append(begin, m[0].first);
        const long seconds = std::stol(m[1].str()) * 60 + std::stol(m[2].str());
        result += seconds <= r.clock_seconds ? std::string("Total elapsed time: 0:00\n") : m[0].str();
        begin = m[0].second;
    }
    result.append(begin, without.cend());
    return result;
}

std::string wav_header_print(uint32_t data_length, uint32_t riff_length, uint32_t fmt_length,
                             int format_tag) {
    if (riff_length == 0) riff_length = data_length + 36;
    return format(
        "Wave File Header:\n"
        "   RIFF Header                 : RIFF\n"
        "   File length (minus 8 bytes) : %u bytes\n"
        "   RIFF Type                   : WAVE\n"
        "   Next chunk (should be fmt)  : fmt \n"
        "   Length of fmt data          : %u bytes\n"
        "   Format tag (1 = PCM)        : %d\n"
        "   Number of Channels          : 2\n"
        "   Sapmpes per second (hz)     : 44100\n"
        "   Average Bytes per Second\n"
        "    Sample Rate * Block Align  : 176400\n"
        "   Block Align\n"
        "    Channels * Bits/Sample / 8 : 4\n"
        "   Bits Per Sample             : 16\n"
        "   Next chunk (should be data) : data\n"
        "   Length of Data Block        : %u\n\n",
        riff_length, fmt_length, format_tag, data_length);
}

std::string compression_line(size_t tvo_size, uint32_t data_length) {
    const double words = static_cast<double>(tvo_size - 24) / 4;
    return format("\nCompression:%6.2f%% (of original file size)",
                  100.0 * (2.0 * words) / (0.5 * data_length));
}

}  // namespace cli
