// -s: WAV data on standard output, every message on standard error.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli_support.h"

namespace cli {
namespace {

// Runs the program with standard output captured, closed or full, and checks what lands on each
// stream, the exit status and the files left in the directory. Extraction with -s must give the
// WAV's exact bytes and nothing else, while messages go to standard error. Tests that need a
// special descriptor start the program through child with their own options; the others use tolvo.
struct CliStdout : CliTest {};

const std::string kOneToStdout = "Tolvo can only extract one file at a time to stdout!\n";

TEST_F(CliStdout, ExtractionWritesOnlyTheWav) {
    struct Case {
        const char* name;
        Args options;
        size_t data_bytes;
    };
    // Option order and the coding options must make no difference to the output. The sizes 1001
    // and 3 are odd, so neither is a whole number of 16-bit samples, and the leftover bytes must
    // come back too.
    const Case cases[] = {
        {"-s", {"-s"}, 40000},
        {"-x -s", {"-x", "-s"}, 40000},
        {"-s -x", {"-s", "-x"}, 40000},
        {"-s with -p -v -h -d", {"-s", "-p", "-v", "-h", "-d"}, 40000},
        {"coding options ignored", {"-s", "-pr", "0", "-fr", "4096", "-en", "1", "-ns"}, 40000},
        {"data not whole pairs", {"-s"}, 1001},
        {"3 bytes of data", {"-s"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wav = make_tvo("song.wav", pcm_data(c.data_bytes));
        // With the WAV gone, the tree check below proves that extraction recreated no file on
        // disk.
        fs::remove(path("song.wav"));
        Args args = c.options;
        args.push_back("song.tvo");
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), wav.size());
        EXPECT_TRUE(r.out == as_text(wav)) << "standard output is not the original WAV";
        EXPECT_EQ(tree(dir_), std::set<std::string>{"song.tvo"});
    }
}

TEST_F(CliStdout, MessagesGoToStandardError) {
    struct Case {
        const char* name;
        Args args;
        std::string err;
        // Status 2 goes with a refused command line (a wrong name or too many files), 1 with a
        // file that could not be processed.
        int exit_code;
        // This set is both the expected result and part of the setup: the loop creates other.wav
        // and song.wav.tvo only for cases that list them here.
        std::set<std::string> after;
    };
    // In the second two-file refusal x.tvo does not exist, yet the message is about the count, so
    // the count is checked before any file is opened.
    const Case cases[] = {
        {"-s -c compresses", {"-s", "-c", "song.wav"}, "", 0, {"song.wav", "song.tvo", "other.tvo"}},
        {"-s -c -p", {"-s", "-c", "-p", "song.wav"}, "\nEncoding file: song.wav\n", 0,
         {"song.wav", "song.tvo", "other.tvo"}},
        {"-s -c two files", {"-s", "-c", "song.wav", "other.wav"}, "", 0,
         {"song.wav", "song.tvo", "other.tvo", "other.wav"}},
        {"-s with two files", {"-s", "other.tvo", "other.tvo"}, kOneToStdout, 2, {"song.wav", "other.tvo"}},
        {"-s -x with two files", {"-s", "-x", "other.tvo", "x.tvo"}, kOneToStdout, 2, {"song.wav", "other.tvo"}},
        {"-s bad name", {"-s", "song.wav"}, kTvoNameMessage, 2, {"song.wav", "other.tvo"}},
        {"-s -c bad name", {"-s", "-c", "other.tvo"}, kWavNameMessage, 2, {"song.wav", "other.tvo"}},
        {"-s missing file", {"-s", "missing.tvo"}, failure("Can't open file: missing.tvo!"), 1,
         {"song.wav", "other.tvo"}},
        {"-s -c missing file", {"-s", "-c", "missing.wav"}, failure("Can't open file: missing.wav!"), 1,
         {"song.wav", "other.tvo"}},
        {"-s corrupt file", {"-s", "song.wav.tvo"}, failure("File does not contain a TLVO header!"), 1,
         {"song.wav", "other.tvo", "song.wav.tvo"}},
    };
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases leave different files behind, so each starts from an empty directory.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        // Making other.tvo also leaves other.wav, which is removed so that it exists only where a
        // case asks for it.
        make_tvo("other.wav", pcm_data(4000));
        fs::remove(path("other.wav"));
        write("song.wav", wav);
        if (c.after.count("other.wav")) write("other.wav", wav);
        // Plain WAV bytes under a .tvo name pass the name check and fail only at the header.
        if (c.after.count("song.wav.tvo")) write("song.wav.tvo", wav);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(steady(r, r.err), c.err);
        EXPECT_EQ(tree(dir_), c.after);
        EXPECT_TRUE(read("song.wav") == wav);
    }
}

// Standard output carries the WAV file only; compressing with -s writes none,
// so even the -h print of the input's header must stay off it.
TEST_F(CliStdout, HeaderPrintWhileCompressingStaysOffStandardOutput) {
    write("song.wav", wavgen::canonical_wav(pcm_data(4000)));
    const Result r = tolvo({"-s", "-c", "-h", "song.wav"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // Either outcome is accepted: no header print at all, or the whole print on standard error.
    EXPECT_TRUE(r.err.empty() || r.err == wav_header_print(4000)) << r.err;
    EXPECT_TRUE(exists("song.tvo"));
}

// A standard output that was closed at the start is nowhere to extract to:
// the run fails before it reads anything, where success would let a script
// remove the .tvo.
TEST_F(CliStdout, ClosedStandardOutputFailsTheRun) {
    const Bytes wav = make_tvo("song.wav", pcm_data(40000));
    struct Case {
        const char* name;
        Args args;
        std::string err;
    };
    const Case cases[] = {
        {"-s", {"-s", "song.tvo"}, "Tolvo can't extract to stdout: it is closed!\n"},
        {"-o -", {"-o", "-", "song.wav"}, "Tolvo can't write to stdout: it is closed!\n"},
        {"-m -", {"-m", "-", "song.wav"}, "Tolvo can't write the manifest to stdout: it is closed!\n"},
    };
    child::Options o;
    // With descriptor 1 free, the next file opened would get that number, and output meant for
    // standard output could end up inside it.
    o.closed_fds = {1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const child::Outcome r = child::run(dir_, c.args, o);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        // Both files come from make_tvo, so an equal tree means that the refused run added and
        // removed nothing.
        EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
        EXPECT_TRUE(read("song.wav") == wav);
    }
    // Closed, standard output is no fault of a run that does not write to it.
    EXPECT_EQ(child::run(dir_, {"-x", "song.tvo"}, o).exit_code, 0);
}

// A write failure on standard output is a failed file.
TEST_F(CliStdout, FullDeviceFailsTheFile) {
    make_tvo("song.wav", pcm_data(40000));
    // On /dev/full opening succeeds and writes fail for lack of space, so the error shows up only
    // once WAV data is written.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    child::Options o;
    o.stdout_fd = full;
    const child::Started started = child::start(dir_, {"-s", "song.tvo"}, o);
    // The child has its own copy by now. Closing ours before the assertion keeps it from leaking
    // when the start failed.
    close(full);
    ASSERT_GT(started.pid, 0);
    const child::Outcome r = child::finish(started);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("Error writing to standard output!"));
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
}

}  // namespace
}  // namespace cli
