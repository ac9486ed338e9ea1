// -j: files on worker threads give what one file at a time gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "cli_support.h"

namespace cli {
namespace {

struct CliParallel : CliTest {};

// Runs the batch one file at a time and with -j in two fresh folders and
// expects the same status, the same console text and the same files, byte
// for byte.
void expect_same_as_one_at_a_time(const fs::path& root, const Batch& batch, int jobs,
                                  const std::function<void(const fs::path&)>& prepare = {}) {
    const fs::path one = root / "one", many = root / "many";
    Result results[2];
    int k = 0;
    for (const fs::path& dir : {one, many}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, bytes] : batch.files) wavgen::write_file((dir / name).string(), bytes);
        if (prepare) prepare(dir);
        Args args = batch.args;
        if (dir == many) args.insert(args.begin(), {"-j", std::to_string(jobs)});
        results[k++] = run(dir, args);
    }
    EXPECT_EQ(results[1].exit_code, results[0].exit_code);
    EXPECT_EQ(steady(results[1], results[1].out), steady(results[0], results[0].out));
    EXPECT_EQ(results[1].err, results[0].err);
    const auto expected = contents(one), got = contents(many);
    std::set<std::string> names_one, names_many;
    for (const auto& [name, bytes] : expected) names_one.insert(name);
    for (const auto& [name, bytes] : got) names_many.insert(name);
    EXPECT_EQ(names_many, names_one);
    for (const auto& [name, bytes] : expected) {
        const auto it = got.find(name);
        if (it != got.end()) {
            EXPECT_TRUE(it->second == bytes) << name << " differs from the run without -j";
        }
    }
}

TEST_F(CliParallel, SameResultAsOneAtATime) {
    struct Case {
        const char* name;
        Batch batch;
        std::function<void(const fs::path&)> prepare;
        int exit_code;  // of both runs
    };
    auto spoil = [](const std::string& name, const Bytes& bytes) {
        return [=](const fs::path& dir) { wavgen::write_file((dir / name).string(), bytes); };
    };
    Batch renamed = synthetic_wavs(12);
    renamed.args[6] = "f06.wave";
    Batch twice = synthetic_wavs(3, {"-d"});
    Bytes cut_short = wavgen::canonical_wav(pcm_data(9000));
    cut_short.resize(5000);
    twice.args.insert(twice.args.begin() + 2, "f00.wav");

    const Case cases[] = {
        {"40 files", synthetic_wavs(40), {}, 0},
        {"40 files, -pr 4 -fr 333 -kh 7", synthetic_wavs(40, {"-pr", "4", "-fr", "333", "-kh", "7"}), {}, 0},
        {"40 files with their headers", synthetic_wavs(40, {"-h"}), {}, 0},
        {"40 files, -p", synthetic_wavs(40, {"-p"}), {}, 0},
        {"40 files, -d", synthetic_wavs(40, {"-d"}), {}, 0},
        {"a bad file in the middle", synthetic_wavs(40), spoil("f20.wav", Bytes(300, 'x')), 1},
        {"a bad file in the middle, -d", synthetic_wavs(40, {"-d"}), spoil("f17.wav", Bytes(50, 0)), 1},
        {"a short file in the middle", synthetic_wavs(40),
         spoil("f11.wav", cut_short), 1},
        {"a file that does not compress in the middle", synthetic_wavs(40), spoil("f13.wav", pulse_wav()), 1},
        {"a missing file in the middle", synthetic_wavs(40),
         [](const fs::path& dir) { fs::remove(dir / "f25.wav"); }, 1},
        {"the first file bad", synthetic_wavs(10), spoil("f00.wav", Bytes(10, 'R')), 1},
        {"the last file bad", synthetic_wavs(10), spoil("f09.wav", Bytes(10, 'R')), 1},
        {"a name without .wav in the middle", renamed, {}, 2},
        {"one file twice with -d", twice, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_as_one_at_a_time(dir_, c.batch, 8, c.prepare);
        const Result check = run(dir_ / "many", {"--version"});  // the folder is still usable
        EXPECT_EQ(check.exit_code, 0);
        fs::remove_all(dir_ / "one");
        fs::remove_all(dir_ / "many");
    }
    // Statuses as expected, on a fresh pair of runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir_ / "s");
        for (const auto& [name, bytes] : c.batch.files) wavgen::write_file((dir_ / "s" / name).string(), bytes);
        if (c.prepare) c.prepare(dir_ / "s");
        Args args = c.batch.args;
        args.insert(args.begin(), {"-j", "4"});
        EXPECT_EQ(run(dir_ / "s", args).exit_code, c.exit_code);
        fs::remove_all(dir_ / "s");
    }
}

// Extraction in parallel: the same WAV files, and a corrupt .tvo in the
// middle stops the run where it would stop without -j.
TEST_F(CliParallel, ExtractionSameAsOneAtATime) {
    const Batch wavs = synthetic_wavs(30);
    for (const auto& [name, bytes] : wavs.files) write(name, bytes);
    ASSERT_EQ(run(dir_, wavs.args).exit_code, 0);
    Batch tvos;
    tvos.args = {"-x"};
    for (const auto& [name, bytes] : wavs.files) {
        const std::string tvo = name.substr(0, name.size() - 3) + "tvo";
        tvos.files.emplace_back(tvo, read(tvo));
        tvos.args.push_back(tvo);
    }
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt file 13" : "all good");
        Batch b = tvos;
        if (corrupt) {
            Bytes& spoilt = b.files[13].second;
            std::fill(spoilt.begin() + 28, spoilt.end(), 0);
        }
        expect_same_as_one_at_a_time(dir_ / "x", b, 8);
        for (const auto& [name, bytes] : wavs.files) {
            const fs::path restored = dir_ / "x" / "many" / name;
            if (fs::exists(restored)) {
                EXPECT_TRUE(wavgen::read_file(restored.string()) == bytes) << name;
            }
        }
        fs::remove_all(dir_ / "x");
    }
}

// The eight recordings compressed with -j 8 and without give the same bytes
// and the same text.
TEST_F(CliParallel, RecordingsSameAsOneAtATime) {
    const fs::path audio = TOLVO_AUDIO_DIR;
    ASSERT_TRUE(fs::is_directory(audio)) << "no recordings in " << audio;
    Batch b;
    b.args = {"-h"};
    for (const auto& e : fs::directory_iterator(audio)) {
        if (e.path().extension() != ".wav") continue;
        b.files.emplace_back(e.path().filename().string(), wavgen::read_file(e.path().string()));
        b.args.push_back(e.path().filename().string());
    }
    ASSERT_FALSE(b.files.empty()) << "no .wav files in " << audio;
    expect_same_as_one_at_a_time(dir_, b, 8);
}

TEST_F(CliParallel, RefusedWithStandardOutput) {
    make_tvo("song.wav", pcm_data(4000));
    for (const Args& args : {Args{"-j", "2", "-s", "song.tvo"}, Args{"-s", "-j", "1", "song.tvo"}}) {
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Tolvo can't use -j when extracting to stdout!\n");
    }
}

}  // namespace
}  // namespace cli
