// The fuzz targets of fuzz/ replayed on their seed corpora and on the
// inputs kept in fuzz/regress/, as part of the normal test build: a failed
// check of a target becomes a test failure naming the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#define TOLVO_FUZZ_THROW 1

#define TOLVO_FUZZ_ENTRY tolvo_fuzz_extract_one
#include "../fuzz/fuzz_extract.cpp"
#undef TOLVO_FUZZ_ENTRY

#define TOLVO_FUZZ_ENTRY tolvo_fuzz_wav_header_one
#include "../fuzz/fuzz_wav_header.cpp"
#undef TOLVO_FUZZ_ENTRY

#define TOLVO_FUZZ_ENTRY tolvo_fuzz_round_trip_one
#include "../fuzz/fuzz_round_trip.cpp"
#undef TOLVO_FUZZ_ENTRY

#define TOLVO_FUZZ_ENTRY tolvo_fuzz_stream_decode_one
#include "../fuzz/fuzz_stream_decode.cpp"
#undef TOLVO_FUZZ_ENTRY

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    int (*entry)(const uint8_t*, size_t);
    size_t min_seeds;  // the seed corpus must not have gone missing
};

// How the parameter shows in test names and messages.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

const Target kTargets[] = {
    {"fuzz_extract", tolvo_fuzz_extract_one, 20},
    {"fuzz_wav_header", tolvo_fuzz_wav_header_one, 20},
    {"fuzz_round_trip", tolvo_fuzz_round_trip_one, 20},
    {"fuzz_stream_decode", tolvo_fuzz_stream_decode_one, 20},
};

std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndRegressionInputsPass) {
    const Target& t = GetParam();
    const fs::path fuzz_dir = fs::path(TOLVO_SOURCE_DIR) / "fuzz";
    const std::vector<fs::path> seeds = inputs_in(fuzz_dir / "corpus" / t.name);
    EXPECT_GE(seeds.size(), t.min_seeds) << "seed corpus " << (fuzz_dir / "corpus" / t.name);
    std::vector<fs::path> all = seeds;
    const std::vector<fs::path> regress = inputs_in(fuzz_dir / "regress" / t.name);
    all.insert(all.end(), regress.begin(), regress.end());
    for (const fs::path& input : all) {
        const tolvo_fuzz::Bytes data = tolvo_fuzz::read_file(input.string());
        try {
            t.entry(data.data(), data.size());
        } catch (const std::exception& e) {
            ADD_FAILURE() << input << ": " << e.what();
        }
    }
}

// No prefix: the tests are FuzzReplay.SeedsAndRegressionInputsPass/<target>,
// which --gtest_filter='Fuzz*' picks.
INSTANTIATE_TEST_SUITE_P(, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
