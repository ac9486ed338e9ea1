// -t: every file decoded and checked, nothing written; the MD5 of the PCM
// data as md5sum prints it, the same as flac keeps for the same audio.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli_support.h"

namespace cli {
namespace {

struct CliTestMode : CliTest {
    // The .tvo of `name` with one bit flipped at `at` (the stream, after
    // the header).
    Bytes flipped(const Bytes& tvo, size_t at) const {
        Bytes b = tvo;
        b.at(at) ^= 1;
        return b;
    }
};

// The program's MD5 is RFC 1321's: its test messages as PCM data (any
// length is PCM data the program codes) give the RFC's digests.
TEST_F(CliTestMode, DigestsOfTheReferenceMessages) {
    struct Case {
        std::string message, md5;
    };
    const Case cases[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    Args args = {"-t"};
    std::string expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = format("m%zu", i);
        // Text codes to more than its size: a chunk after the data makes
        // the WAV file large enough for its .tvo.
        write(name + ".wav", wavgen::WavBuilder()
                                 .fmt()
                                 .data(Bytes(cases[i].message.begin(), cases[i].message.end()))
                                 .chunk("LIST", Bytes(256))
                                 .bytes());
        ASSERT_EQ(tolvo({name + ".wav"}).exit_code, 0) << cases[i].message;
        args.push_back(name + ".tvo");
        expected += cases[i].md5 + "  " + name + ".tvo\n";
    }
    const std::set<std::string> before = tree(dir_);
    const Result r = tolvo(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(dir_), before) << "-t wrote a file";
}

// Every file is tested, whatever failed before it; the status is 1 when any
// failed. With -j the lines come in the same order; -p adds the summary.
TEST_F(CliTestMode, EveryFileIsTestedAndFailuresCount) {
    const Bytes data = pcm_data(200000);
    make_tvo("good.wav", data);
    make_tvo("other.wav", pcm_data(30001, 9));
    const Bytes tvo = read("good.tvo");
    // Cut short, and a flipped bit early in the stream, where it throws the
    // codes out of step.
    write("short.tvo", Bytes(tvo.begin(), tvo.begin() + static_cast<long>(tvo.size() / 2)));
    write("header.tvo", Bytes(tvo.begin(), tvo.begin() + 10));
    Bytes wrong_magic = tvo;
    wrong_magic[0] = 'X';
    write("magic.tvo", wrong_magic);
    const Result intact = tolvo({"-t", "good.tvo", "other.tvo"});
    ASSERT_EQ(intact.exit_code, 0) << intact.out;
    const std::string good_line = intact.out.substr(0, intact.out.find('\n') + 1);
    const std::string other_line = intact.out.substr(good_line.size());
    ASSERT_EQ(good_line.size(), 32 + 2 + 8 + 1);

    // A flipped bit that the decoder sees: the first of the stream's bits
    // whose flip ends in an error.
    std::string corrupt_line;
    for (size_t at = 24; at < 24 + 64 && corrupt_line.empty(); ++at) {
        write("flipped.tvo", flipped(tvo, at));
        const Result r = tolvo({"-t", "flipped.tvo"});
        if (r.exit_code == 1) corrupt_line = r.out;
    }
    ASSERT_FALSE(corrupt_line.empty()) << "no flipped bit in the first words failed to decode";
    EXPECT_TRUE(corrupt_line == "flipped.tvo: The compressed stream of flipped.tvo is corrupt!\n" ||
                corrupt_line == "flipped.tvo: In Error reading from flipped.tvo!\n")
        << corrupt_line;

    const Args files = {"short.tvo", "good.tvo", "missing.tvo", "header.tvo", "magic.tvo",
                        "flipped.tvo", "good.wav", "other.tvo"};
    const std::string expected = "short.tvo: In Error reading from short.tvo!\n" + good_line +
                                 "missing.tvo: Can't open file: missing.tvo!\n"
                                 "header.tvo: This file is not long enough to contain a Tolvo header!\n"
                                 "magic.tvo: File does not contain a TLVO header!\n" +
                                 corrupt_line + "good.wav: Tolvo can only uncompress files that end in a .tvo!\n" +
                                 other_line;
    const std::set<std::string> before = tree(dir_);
    for (const Args& options : {Args{"-t"}, Args{"-t", "-j", "3"}, Args{"-j", "8", "-t"}}) {
        SCOPED_TRACE(options.size() == 1 ? "one at a time" : "-j");
        Args args = options;
        args.insert(args.end(), files.begin(), files.end());
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(dir_), before);
    }
    const Result summary = tolvo({"-t", "-p", "good.tvo", "short.tvo", "other.tvo"});
    EXPECT_EQ(summary.exit_code, 1);
    EXPECT_EQ(steady(summary, summary.out), kBanner + good_line + "short.tvo: In Error reading from short.tvo!\n" +
                                                other_line +
                                                "\nTested 3 files: 2 intact, 1 failed.\nTotal elapsed time: 0:00\n");
}

// -t on what a later mode option replaces, and -h's print with it.
TEST_F(CliTestMode, LastModeGivenWins) {
    const Bytes wav = make_tvo("song.wav", pcm_data(4000));
    const Result tested = tolvo({"-t", "song.tvo"});
    ASSERT_EQ(tested.exit_code, 0);
    fs::remove(path("song.wav"));
    EXPECT_EQ(tolvo({"-s", "-t", "song.tvo"}).out, tested.out);
    EXPECT_EQ(tolvo({"-t", "-x", "song.tvo"}).out, "");
    EXPECT_TRUE(read("song.wav") == wav);
    const Result header = tolvo({"-t", "-h", "song.tvo"});
    EXPECT_EQ(header.exit_code, 0);
    EXPECT_EQ(header.out.substr(0, kBanner.size()), kBanner);
    EXPECT_NE(header.out.find("Tolvo File Header:\n"), std::string::npos);
    EXPECT_EQ(header.out.substr(header.out.size() - tested.out.size()), tested.out);
}

// For 16-bit stereo the MD5 of the PCM data is the one flac keeps in its
// STREAMINFO: the same hash for every recording, from flac's side and ours.
TEST_F(CliTestMode, SameMd5AsFlacKeeps) {
    const std::string flac = required_program("flac", "flac");
    const std::string metaflac = required_program("metaflac", "flac");
    if (flac.empty() || metaflac.empty()) return;
    const std::vector<fs::path> songs = recordings();
    ASSERT_EQ(songs.size(), 8u);
    Args args = {"-j", "4", "-t"};
    std::string expected;
    for (const fs::path& song : songs) {
        const std::string stem = song.stem().string();
        fs::copy_file(song, path(stem + ".wav"));
        ASSERT_EQ(shell(dir_, "'" + flac + "' -s -o '" + stem + ".flac' '" + stem + ".wav' && '" + metaflac +
                                  "' --show-md5sum '" + stem + ".flac' > '" + stem + ".md5'"),
                  0);
        const Bytes md5 = read(stem + ".md5");
        ASSERT_EQ(md5.size(), 33u) << stem;
        expected += as_text(Bytes(md5.begin(), md5.begin() + 32)) + "  " + stem + ".tvo\n";
        args.push_back(stem + ".tvo");
    }
    Args compress = {"-j", "4"};
    for (const fs::path& song : songs) compress.push_back(song.stem().string() + ".wav");
    ASSERT_EQ(tolvo(compress).exit_code, 0);
    const Result r = tolvo(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace cli
