// Files at the 4 GiB limit of the format, as sparse files in a folder on
// disk: a data chunk just under 4 GiB is compressed and restored through
// standard output with memory use that does not grow with the file, and a
// WAV whose data (behind the 0xFFFFFFFF length marker) runs past 4 GiB is
// refused.
//
// The round trip reads and writes 4 GiB twice (about a minute in a Release
// build here). It runs by default except in sanitizer builds, where it takes
// several minutes; TOLVO_LARGE_TESTS=1 runs it anyway, TOLVO_LARGE_TESTS=0
// skips it.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The program's memory must not depend on the file size; a generous bound.
constexpr long kRssBoundKb = (kSanitized ? 512 : 64) * 1024;

bool large_tests_wanted(std::string* why) {
    const char* v = std::getenv("TOLVO_LARGE_TESTS");
    if (v && *v) {
        *why = "TOLVO_LARGE_TESTS=0";
        return std::strcmp(v, "0") != 0;
    }
    *why = "takes minutes in a sanitizer build; set TOLVO_LARGE_TESTS=1 to run it";
    return !kSanitized;
}

// 64-bit FNV-1a over little-endian 64-bit words, the last bytes on their
// own, the length at the end; fed in pieces of any size.
class StreamHash {
public:
    void update(const uint8_t* p, size_t n) {
        length_ += n;
        while (n > 0 && fill_ > 0 && fill_ < 8) {
            carry_[fill_++] = *p++;
            --n;
            if (fill_ == 8) {
                word(carry_);
                fill_ = 0;
            }
        }
        for (; n >= 8; p += 8, n -= 8) word(p);
        while (n-- > 0) carry_[fill_++] = *p++;
    }
    uint64_t value() const {
        uint64_t h = h_;
        for (size_t i = 0; i < fill_; ++i) h = (h ^ carry_[i]) * kPrime;
        return (h ^ length_) * kPrime;
    }
    uint64_t length() const { return length_; }

private:
    static constexpr uint64_t kPrime = 1099511628211ull;
    void word(const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h_ = (h_ ^ w) * kPrime;
    }
    uint64_t h_ = 1469598103934665603ull;
    uint64_t length_ = 0;
    uint8_t carry_[8] = {};
    size_t fill_ = 0;
};

struct Outcome : child::Outcome {
    // The program's own peak since its exec (VmHWM), sampled while it runs.
    long vm_hwm_kb = 0;
};

long vm_hwm_kb(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb;
}

// Runs the program in `dir`. Its standard output goes to `sink` when given,
// else into Outcome::out; standard error into Outcome::err.
Outcome run(const fs::path& dir, const Args& args,
            const std::function<void(const uint8_t*, size_t)>& sink = nullptr) {
    Outcome r;
    child::Options o;
    o.cpu_seconds = 1800;
    o.stdout_sink = sink;
    o.tick = [&r](pid_t pid) { r.vm_hwm_kb = std::max(r.vm_hwm_kb, vm_hwm_kb(pid)); };
    static_cast<child::Outcome&>(r) = child::run(dir, args, o);
    return r;
}

std::string failure(const std::string& message) {
    return "\n" + message + "\nWas not able to finish. Exiting...\n";
}

uint32_t u32_at(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The first bytes of a real recording's data, or of synthesized music where
// the recordings are not at hand.
Bytes recording_data(const char* name, size_t bytes) {
    const std::string path = std::string(TOLVO_AUDIO_DIR) + "/" + name;
    if (!fs::exists(path)) {
        Bytes pcm = wavgen::pcm_bytes(wavgen::music(bytes / 4 + 1, std::hash<std::string>{}(name)));
        pcm.resize(bytes);
        return pcm;
    }
    const Bytes w = wavgen::read_file(path);
    return Bytes(w.begin() + 44, w.begin() + 44 + static_cast<std::ptrdiff_t>(bytes));
}

// A sparse file: its length, and pieces written at their offsets.
struct Piece {
    uint64_t offset;
    const Bytes* bytes;
};
void write_sparse(const fs::path& path, uint64_t length, const std::vector<Piece>& pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    for (const Piece& p : pieces) {
        ASSERT_EQ(pwrite(fd, p.bytes->data(), p.bytes->size(), static_cast<off_t>(p.offset)),
                  static_cast<ssize_t>(p.bytes->size()));
    }
    ASSERT_EQ(close(fd), 0);
}

uint64_t free_bytes(const fs::path& dir) {
    struct statvfs st{};
    if (statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Data length 4 GiB - 38: the largest that is not a multiple of four (so
// the last pair is completed with padding) and whose RIFF length, data
// length + 36, still fits 32 bits.
TEST(LargeFile, NearlyFourGigabytesRoundTrip) {
    std::string why;
    if (!large_tests_wanted(&why)) GTEST_SKIP() << why;
    harness::TempDir tmp;  // the system's temporary folder, on disk here
    const fs::path dir = tmp.path;
    if (free_bytes(dir) < (3ull << 30)) GTEST_SKIP() << "needs 3 GiB free in " << dir;

    constexpr uint32_t kDataLength = 0xFFFFFFDAu;
    const Bytes header = wavgen::canonical_header(kDataLength);
    const Bytes head = recording_data("loop_amen_full.wav", 1 << 20);
    const Bytes tail = recording_data("guit_em9.wav", (1 << 20) + 2);
    const uint64_t tail_at = kDataLength - tail.size();
    ASSERT_EQ(tail_at % 4, 0u);
    write_sparse(dir / "x.wav", 44ull + kDataLength, {{0, &header}, {44, &head}, {44 + tail_at, &tail}});

    const Outcome compressed = run(dir, {"x.wav"});
    ASSERT_EQ(compressed.exit_code, 0) << compressed.out << compressed.err;
    EXPECT_EQ(compressed.out, "");

    // The header of the .tvo: the default settings and the whole data length.
    const std::string tvo_path = (dir / "x.tvo").string();
    FILE* tvo = std::fopen(tvo_path.c_str(), "rb");
    ASSERT_NE(tvo, nullptr);
    Bytes tvo_header(24);
    ASSERT_EQ(std::fread(tvo_header.data(), 1, 24, tvo), 24u);
    std::fclose(tvo);
    EXPECT_EQ(std::string(tvo_header.begin(), tvo_header.begin() + 4), "TLVO");
    EXPECT_EQ(u16_at(tvo_header, 6), 3);      // encoder
    EXPECT_EQ(u16_at(tvo_header, 8), 6);      // frame-adaptive predictor
    EXPECT_EQ(u16_at(tvo_header, 10), 32);    // K history
    EXPECT_EQ(u32_at(tvo_header, 12), kDataLength);
    EXPECT_EQ(u32_at(tvo_header, 16), 1024u);  // frame size
    EXPECT_EQ(u16_at(tvo_header, 20), 1);      // stereo transform
    const uintmax_t tvo_size = fs::file_size(tvo_path);
    EXPECT_EQ((tvo_size - 24) % 4, 0u);

    // Extract to standard output and hash the stream as it arrives.
    StreamHash got;
    const Outcome extracted =
        run(dir, {"-s", "x.tvo"}, [&got](const uint8_t* p, size_t n) { got.update(p, n); });
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(extracted.err, "");

    StreamHash want;
    want.update(header.data(), header.size());
    want.update(head.data(), head.size());
    const Bytes zeros(1 << 20, 0);
    for (uint64_t left = tail_at - head.size(); left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        want.update(zeros.data(), n);
        left -= n;
    }
    want.update(tail.data(), tail.size());
    EXPECT_EQ(got.length(), 44ull + kDataLength);
    EXPECT_EQ(got.value(), want.value());

    // Peak memory, reported and bounded (the bound on the upper estimate).
    RecordProperty("compress_peak_rss_kb", static_cast<int>(compressed.vm_hwm_kb));
    RecordProperty("extract_peak_rss_kb", static_cast<int>(extracted.vm_hwm_kb));
    RecordProperty("tvo_bytes", std::to_string(tvo_size));
    std::printf("peak RSS of the program (VmHWM): compress %ld KiB, extract %ld KiB; wait4 upper bounds "
                "%ld and %ld KiB; %ju bytes of .tvo for %u bytes of PCM\n",
                compressed.vm_hwm_kb, extracted.vm_hwm_kb, compressed.max_rss_kb, extracted.max_rss_kb,
                tvo_size, kDataLength);
    EXPECT_LT(compressed.max_rss_kb, kRssBoundKb);
    EXPECT_LT(extracted.max_rss_kb, kRssBoundKb);
}

// The 0xFFFFFFFF data length marker means "the data runs to the end of the
// file"; more than 4 GiB of it cannot be recorded in a .tvo header.
TEST(LargeFile, LengthMarkerPastFourGigabytes) {
    struct Case {
        const char* name;
        uint64_t data_bytes;  // what follows the header in the file
        const char* message;  // nullptr: compressed
    };
    const Case cases[] = {
        {"exactly 4 GiB", 1ull << 32,
         "The PCM data of x.wav is longer than 4 GiB, more than a .tvo file can hold!"},
        {"4 GiB and a pair", (1ull << 32) + 4,
         "The PCM data of x.wav is longer than 4 GiB, more than a .tvo file can hold!"},
        {"8 GiB", 1ull << 33, "The PCM data of x.wav is longer than 4 GiB, more than a .tvo file can hold!"},
        {"no data", 0, "WAV file contains NO PCM data!"},
        {"1001 bytes", 1001, nullptr},
    };
    const Bytes marker = wavgen::canonical_header(0xFFFFFFFFu);
    const Bytes existing = {'o', 'l', 'd', '\n'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir tmp;
        const fs::path dir = tmp.path;
        const Bytes audio = recording_data("perc_bell.wav", static_cast<size_t>(std::min<uint64_t>(c.data_bytes, 1 << 16)));
        write_sparse(dir / "x.wav", 44 + c.data_bytes, {{0, &marker}, {44, &audio}});
        wavgen::write_file((dir / "x.tvo").string(), existing);

        const Outcome r = run(dir, {"-d", "x.wav"});
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        if (c.message) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, failure(c.message));
            EXPECT_EQ(names, (Args{"x.tvo", "x.wav"}));
            EXPECT_EQ(wavgen::read_file((dir / "x.tvo").string()), existing);
            EXPECT_EQ(fs::file_size(dir / "x.wav"), 44 + c.data_bytes);
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(names, (Args{"x.tvo"}));  // -d removed the input after its check
        const Bytes tvo = wavgen::read_file((dir / "x.tvo").string());
        ASSERT_GE(tvo.size(), 24u);
        EXPECT_EQ(u32_at(tvo, 12), c.data_bytes);
        const Outcome restored = run(dir, {"-s", "x.tvo"});
        EXPECT_EQ(restored.exit_code, 0) << restored.err;
        EXPECT_TRUE(restored.out == std::string(reinterpret_cast<const char*>(wavgen::canonical_wav(audio).data()),
                                                44 + audio.size()));
    }
}

}  // namespace
