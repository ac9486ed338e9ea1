// -m: the manifest -c writes (md5sum's lines for the PCM data as read) and
// -t checks, catching what the format cannot: a flipped bit that still
// decodes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli_support.h"

namespace cli {
namespace {

struct CliManifest : CliTest {
    // The MD5 coreutils' md5sum gives for `data`.
    std::string md5sum(const Bytes& data) {
        write("md5.in", data);
        EXPECT_EQ(shell(dir_, "md5sum < md5.in > md5.out"), 0);
        const Bytes out = read("md5.out");
        fs::remove(path("md5.in"));
        fs::remove(path("md5.out"));
        return as_text(Bytes(out.begin(), out.begin() + 32));
    }
};

TEST_F(CliManifest, WrittenWhileCompressingCheckedByTest) {
    const Batch batch = synthetic_wavs(6);
    std::string expected;
    for (const auto& [name, bytes] : batch.files) {
        const std::string tvo = name.substr(0, name.size() - 3) + "tvo";
        expected += md5sum(Bytes(bytes.begin() + 44, bytes.end())) + "  " + tvo + "\n";
    }
    for (const Args& options : {Args{"-m", "LIST"}, Args{"-j", "4", "-m", "LIST"}}) {
        SCOPED_TRACE(options.size() == 2 ? "one at a time" : "-j 4");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        for (const auto& [name, bytes] : batch.files) write(name, bytes);
        Args args = options;
        args.insert(args.end(), batch.args.begin(), batch.args.end());
        const Result r = tolvo(args, 027);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(as_text(read("LIST")), expected);
        EXPECT_EQ(fs::status(path("LIST")).permissions(), fs::perms(0640)) << "not a new file's mode";
    }

    std::string ok;
    for (const auto& [name, bytes] : batch.files) ok += name.substr(0, name.size() - 3) + "tvo: OK\n";
    const Result checked = tolvo({"-t", "-m", "LIST"});
    EXPECT_EQ(checked.exit_code, 0);
    EXPECT_EQ(checked.out, ok);
    EXPECT_EQ(checked.err, "");
    const Result summary = tolvo({"-j", "3", "-p", "-t", "-m", "LIST"});
    EXPECT_EQ(steady(summary, summary.out),
              kBanner + ok + "\nChecked 6 files against LIST: 6 OK, 0 FAILED.\nTotal elapsed time: 0:00\n");
}

// A bit flipped in the codes of a sample's remainder still decodes, to
// other audio: only the manifest tells. A missing file fails too, and the
// run goes on to every file the list names.
TEST_F(CliManifest, CatchesFlippedBitsThatDecodeAndMissingFiles) {
    const Batch batch = synthetic_wavs(4);
    for (const auto& [name, bytes] : batch.files) write(name, bytes);
    Args args = {"-m", "LIST"};
    args.insert(args.end(), batch.args.begin(), batch.args.end());
    ASSERT_EQ(tolvo(args).exit_code, 0);
    const Bytes tvo = read("f01.tvo");
    const Result before = tolvo({"-t", "f01.tvo"});
    bool found = false;
    for (size_t at = tvo.size() / 2; at < tvo.size() / 2 + 256 && !found; ++at) {
        Bytes b = tvo;
        b[at] ^= 1;
        write("f01.tvo", b);
        const Result r = tolvo({"-t", "f01.tvo"});
        found = r.exit_code == 0 && r.out != before.out;
    }
    ASSERT_TRUE(found) << "no flipped bit that still decodes";
    // It still extracts: the format alone cannot tell.
    EXPECT_EQ(tolvo({"-x", "f01.tvo"}).exit_code, 0);
    fs::remove(path("f02.tvo"));
    for (const Args& options : {Args{"-t", "-m", "LIST"}, Args{"-t", "-j", "2", "-m", "LIST"}}) {
        const Result r = tolvo(options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "f00.tvo: OK\nf01.tvo: FAILED\nf02.tvo: FAILED\nf03.tvo: OK\n");
        EXPECT_EQ(r.err, "f02.tvo: Can't open file: f02.tvo!\n");
    }
}

// A run that stops at a failed file leaves the lines of the files before
// it, the ones whose .tvo is in place; with -j as well.
TEST_F(CliManifest, StoppedRunKeepsTheFilesDone) {
    Batch batch = synthetic_wavs(5);
    wavgen::FmtChunk mono;
    mono.channels = 1;
    batch.files[2].second = wavgen::WavBuilder().fmt(mono).data(pcm_data(400)).bytes();
    std::string expected;
    for (int i = 0; i < 2; ++i) {
        const Bytes& wav = batch.files[static_cast<size_t>(i)].second;
        expected += md5sum(Bytes(wav.begin() + 44, wav.end())) + format("  f%02d.tvo\n", i);
    }
    for (const Args& options : {Args{"-m", "LIST"}, Args{"-j", "3", "-m", "LIST"}}) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        for (const auto& [name, bytes] : batch.files) write(name, bytes);
        write("LIST", Bytes{'o', 'l', 'd', '\n'});
        Args args = options;
        args.insert(args.end(), batch.args.begin(), batch.args.end());
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, failure("This is a Mono WAV file. Tolvo can only compress stereo files."));
        EXPECT_EQ(as_text(read("LIST")), expected);
    }
}

// Lines as md5sum writes and reads them: "*" for binary mode, names with
// a backslash or a line break escaped, CRLF line ends; other lines are
// reported and fail the run.
TEST_F(CliManifest, ReadsWhatMd5sumWrites) {
    const Bytes data = pcm_data(20000);
    make_tvo("song.wav", data);
    write("odd\\name.wav", wavgen::canonical_wav(data));
    ASSERT_EQ(tolvo({"-m", "WRITTEN", "odd\\name.wav"}).exit_code, 0);
    const std::string md5 = md5sum(data);
    EXPECT_EQ(as_text(read("WRITTEN")), "\\" + md5 + "  odd\\\\name.tvo\n");
    const std::string list = md5 + " *song.tvo\r\n" + "\\" + md5 + "  odd\\\\name.tvo\n" + "not a line\n\n" +
                             std::string(32, '0') + "  song.tvo\n";
    write("LIST", Bytes(list.begin(), list.end()));
    const Result r = tolvo({"-t", "-m", "LIST"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "song.tvo: OK\n\\odd\\\\name.tvo: OK\nsong.tvo: FAILED\n");
    EXPECT_EQ(r.err, "LIST: line 3 is not a checksum line!\n");
    // md5sum -c itself reads the lines this program writes (here of the
    // WAV data, which is what the manifest sums).
    write("odd\\name.pcm", data);
    const std::string for_md5sum = "\\" + md5 + "  odd\\\\name.pcm\n";
    write("PCMLIST", Bytes(for_md5sum.begin(), for_md5sum.end()));
    EXPECT_EQ(shell(dir_, "md5sum --quiet -c PCMLIST"), 0);

    // "-": the lines on standard output, and read from standard input.
    const Result printed = tolvo({"-m", "-", "song.wav"});
    EXPECT_EQ(printed.exit_code, 0);
    EXPECT_EQ(printed.out, md5 + "  song.tvo\n");
    Feed feed;
    feed.bytes = Bytes(printed.out.begin(), printed.out.end());
    const Result from_stdin = run_fed(dir_, {"-t", "-m", "-"}, feed);
    EXPECT_EQ(from_stdin.exit_code, 0);
    EXPECT_EQ(from_stdin.out, "song.tvo: OK\n");
    const Result both = tolvo({"-m", "-", "-o", "-", "song.wav"});
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_EQ(both.err, "Tolvo can't write both the .tvo and the manifest to stdout!\n");

    const Result missing = tolvo({"-t", "-m", "NOLIST"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, failure("Can't open file: NOLIST!"));
}

TEST_F(CliManifest, RefusedCommandLines) {
    make_tvo("song.wav", pcm_data(4000));
    struct Case {
        Args args;
        std::string err;
    };
    const Case cases[] = {
        {{"-x", "-m", "LIST", "song.tvo"}, "Tolvo writes a manifest (-m) when compressing and checks one with -t!\n"},
        {{"-s", "-m", "LIST", "song.tvo"}, "Tolvo writes a manifest (-m) when compressing and checks one with -t!\n"},
        {{"-t", "-m", "LIST", "song.tvo"}, "Tolvo checks the files the manifest names: -t -m takes no file!\n"},
    };
    const std::set<std::string> before = tree(dir_);
    for (const Case& c : cases) {
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(tree(dir_), before);
    }
    // -m last, without its name: as any option that lacks its value.
    const Result r = tolvo({"-c", "-m"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, kBannerAndUsage);
}

}  // namespace
}  // namespace cli
