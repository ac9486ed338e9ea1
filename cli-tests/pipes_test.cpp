// "-" and -o: WAV data from a pipe (also of a length its writer never
// filled in), .tvo files from and to pipes, outputs named by -o; each the
// same bytes as the file-based run.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli_support.h"

namespace cli {
namespace {

struct CliPipes : CliTest {};

// A WAV header as a writer into a pipe leaves it: both sizes `size`.
Bytes unfilled_wav(const Bytes& data, uint32_t size) {
    return wavgen::WavBuilder().riff_length(size).fmt().data(data, size, wavgen::WavBuilder::Pad::no).bytes();
}

TEST_F(CliPipes, WavFromStandardInputGivesTheFilesBytes) {
    struct Case {
        const char* name;
        Bytes data;
        uint32_t unfilled;  // 1: the sizes as they are
        Args options;
    };
    const Case cases[] = {
        {"sizes given", pcm_data(300000), 1, {}},
        {"sizes 0xFFFFFFFF", pcm_data(300000), 0xFFFFFFFFu, {}},
        {"sizes 0", pcm_data(300000), 0, {}},
        {"unknown, not whole pairs", pcm_data(100003), 0xFFFFFFFFu, {}},
        {"unknown, shorter than a frame", pcm_data(200), 0xFFFFFFFFu, {}},
        // Long frames are read twice from a file, held whole from a pipe.
        {"long frames", pcm_data(400000), 1, {"-fr", "50000"}},
        {"long frames, unknown", pcm_data(400000), 0xFFFFFFFFu, {"-fr", "50000", "-pr", "5"}},
        {"other settings, unknown", pcm_data(300000), 0xFFFFFFFFu, {"-pr", "2", "-en", "1", "-ns", "-kh", "7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const Bytes wav = c.unfilled == 1 ? wavgen::canonical_wav(c.data) : unfilled_wav(c.data, c.unfilled);
        write("song.wav", wavgen::canonical_wav(c.data));
        Args args = c.options;
        args.push_back("song.wav");
        ASSERT_EQ(tolvo(args).exit_code, 0);
        const Bytes expected = read("song.tvo");

        Args piped = c.options;
        piped.insert(piped.end(), {"-o", "piped.tvo", "-"});
        Feed feed;
        feed.bytes = wav;
        for (const int threads : child::kThreadCounts) {
            SCOPED_TRACE(threads);
            const child::Threads coded_on(threads);
            fs::remove(path("piped.tvo"));
            const Result r = run_fed(dir_, piped, feed, 027);
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_TRUE(read("piped.tvo") == expected) << "from a pipe, not the file's bytes";
            EXPECT_EQ(fs::status(path("piped.tvo")).permissions(), fs::perms(0640)) << "not a new file's mode";
            EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo", "piped.tvo"}));
        }

        // The same header in a file given as standard input: the length is
        // that of the rest of the file.
        write("unfilled.wav", wav);
        Feed from_file;
        from_file.stdin_file = "unfilled.wav";
        EXPECT_EQ(run_fed(dir_, piped, from_file).exit_code, 0);
        EXPECT_TRUE(read("piped.tvo") == expected) << "from a file on standard input";
    }
}

// What users pipe in: ffmpeg decoding a FLAC file, its WAV header with
// sizes it could not fill in, into -o song.tvo -.
TEST_F(CliPipes, FromFfmpegTheSameAsFromTheWav) {
    const std::string flac = required_program("flac", "flac");
    const std::string ffmpeg = required_program("ffmpeg", "ffmpeg");
    if (flac.empty() || ffmpeg.empty()) return;
    for (const fs::path& song : recordings()) {
        SCOPED_TRACE(song.filename().string());
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        fs::copy_file(song, path("song.wav"));
        ASSERT_EQ(shell(dir_, "'" + flac + "' -s -o song.flac song.wav"), 0);
        ASSERT_EQ(tolvo({"song.wav"}).exit_code, 0);
        ASSERT_EQ(shell(dir_, "'" + ffmpeg + "' -v error -i song.flac -f wav - | \"$TOLVO\" -o piped.tvo -"), 0);
        EXPECT_TRUE(read("piped.tvo") == read("song.tvo"));
    }
}

TEST_F(CliPipes, TvoFromStandardInput) {
    const Bytes wav = make_tvo("song.wav", pcm_data(250001));
    const Result tested = tolvo({"-t", "song.tvo"});
    Feed feed;
    feed.bytes = read("song.tvo");
    const Result s = run_fed(dir_, {"-s", "-"}, feed);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_TRUE(s.out == as_text(wav));
    EXPECT_EQ(s.err, "");
    const Result x = run_fed(dir_, {"-x", "-o", "back.wav", "-"}, feed);
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_TRUE(read("back.wav") == wav);
    const Result x_stdout = run_fed(dir_, {"-x", "-o", "-", "-"}, feed);
    EXPECT_TRUE(x_stdout.out == as_text(wav)) << "-x -o - is -s";
    const Result t = run_fed(dir_, {"-t", "-"}, feed);
    EXPECT_EQ(t.exit_code, 0);
    EXPECT_EQ(t.out, tested.out.substr(0, 32) + "  -\n");
    feed.bytes.resize(feed.bytes.size() / 2);
    const Result cut = run_fed(dir_, {"-s", "-"}, feed);
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_EQ(cut.err.substr(cut.err.size() - 70),
              failure("In Error reading from standard input!").substr(
                  failure("In Error reading from standard input!").size() - 70));
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo", "back.wav"}));
}

// -o names the output of one file, either way; -o - puts the .tvo on
// standard output, where an unknown length needs a regular file.
TEST_F(CliPipes, NamedOutputs) {
    const Bytes data = pcm_data(200000);
    const Bytes wav = make_tvo("song.wav", data);
    const Bytes tvo = read("song.tvo");
    fs::remove(path("song.tvo"));
    ASSERT_EQ(tolvo({"-o", "named.tvo", "song.wav"}).exit_code, 0);
    EXPECT_TRUE(read("named.tvo") == tvo);
    ASSERT_EQ(tolvo({"-x", "-o", "named.wav", "named.tvo"}).exit_code, 0);
    EXPECT_TRUE(read("named.wav") == wav);
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "named.tvo", "named.wav"}));

    const Result to_stdout = tolvo({"-p", "-o", "-", "song.wav"});
    EXPECT_EQ(to_stdout.exit_code, 0);
    EXPECT_TRUE(to_stdout.out == as_text(tvo));
    EXPECT_NE(to_stdout.err.find("\nEncoding file: song.wav\n"), std::string::npos) << "messages on stderr";

    Feed unknown;
    unknown.bytes = unfilled_wav(data, 0xFFFFFFFFu);
    const std::string refusal = failure(
        "Can't write standard output: the length of the PCM data of standard input is known only at its "
        "end, when the .tvo header is written again, and only a regular file can take that!");
    const Result into_pipe = run_fed(dir_, {"-o", "-", "-"}, unknown);
    EXPECT_EQ(into_pipe.exit_code, 1);
    EXPECT_EQ(into_pipe.out, "") << "written before the refusal";
    EXPECT_EQ(into_pipe.err, refusal);
    unknown.stdout_file = "stdout.tvo";
    for (const char* name : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        fs::remove(path("stdout.tvo"));
        const Result into_file = run_fed(dir_, {"-o", name, "-"}, unknown);
        EXPECT_EQ(into_file.exit_code, 0) << into_file.out << into_file.err;
        EXPECT_TRUE(read("stdout.tvo") == tvo);
    }
    // Names under /dev are what they stand for: the manifest on standard
    // output, /dev/stdout left as it is.
    const Result listed = tolvo({"-m", "/dev/stdout", "-o", "listed.tvo", "song.wav"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, tolvo({"-t", "listed.tvo"}).out);
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    fs::remove(path("listed.tvo"));

    // A pipe that -o names is written into, not replaced by a file; with
    // an unknown length it is refused before it is opened (nothing reads
    // it here, so an open would wait for ever).
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    unknown.stdout_file.clear();
    const Result fifo = run_fed(dir_, {"-o", "fifo", "-"}, unknown);
    EXPECT_EQ(fifo.exit_code, 1);
    EXPECT_EQ(fifo.out, failure("Can't write fifo: the length of the PCM data of standard input is known only at "
                                "its end, when the .tvo header is written again, and only a regular file can "
                                "take that!"));
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
    ASSERT_EQ(shell(dir_, "cat fifo > from_fifo.tvo & \"$TOLVO\" -o fifo song.wav; wait"), 0);
    EXPECT_TRUE(read("from_fifo.tvo") == tvo);
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

TEST_F(CliPipes, RefusedCommandLines) {
    make_tvo("song.wav", pcm_data(4000));
    struct Case {
        Args args;
        std::string err;
    };
    const std::string needs_o = "Tolvo needs -o NAME to name the output of standard input!\n";
    const std::string no_d = "Tolvo can't use -d with standard input!\n";
    const Case cases[] = {
        {{"-"}, needs_o},
        {{"-c", "-"}, needs_o},
        {{"-x", "-"}, needs_o},
        {{"-d", "-o", "x.tvo", "-"}, no_d},
        {{"-d", "-s", "-"}, no_d},
        {{"-d", "-t", "-"}, no_d},
        {{"-o", "x.tvo", "song.wav", "song.wav"}, "Tolvo can only name the output of one file with -o!\n"},
        {{"-o", "x.tvo", "-j", "2", "song.wav", "-"}, "Tolvo can only name the output of one file with -o!\n"},
        {{"-t", "-o", "x.tvo", "song.tvo"}, "Tolvo can't use -o when testing: -t writes nothing!\n"},
        {{"-s", "-o", "x.wav", "song.tvo"}, "Tolvo can't use -o when extracting to stdout!\n"},
    };
    const std::set<std::string> before = tree(dir_);
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        Feed feed;
        feed.bytes = read("song.wav");
        const Result r = run_fed(dir_, c.args, feed);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(tree(dir_), before);
    }
    const Result r = tolvo({"-o", "", "song.wav"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "-o needs a file name!\n" + kBannerAndUsage);
}

}  // namespace
}  // namespace cli
