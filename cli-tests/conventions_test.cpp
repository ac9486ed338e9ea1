// --help and --version, modification times, closed standard streams.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli_support.h"

namespace cli {
namespace {

// Checks the program's behaviour around its main work: which command lines print help or version
// text, which modification time an output gets, and what lands on disk when standard streams are
// closed. The first two groups go through the fixture's tolvo, which runs in its temporary
// directory. The closed-stream test starts the child directly, because it has to pass a list of
// descriptors to close. It compares two runs on the same input, one with open streams and one with
// closed, so it needs no stored expected bytes. Tests that loop over cases in one directory either
// leave it empty or recreate it for the next case.
struct CliConventions : CliTest {};

// Only the first argument can ask for help or the version; anywhere else,
// and with anything added, it is a file name like any other.
TEST_F(CliConventions, HelpAndVersionOnlyAsTheFirstArgument) {
    struct Case {
        const char* name;
        Args args;
        int exit_code;
        std::string out;
    };
    // The + 1 keeps the newline, since --version is expected to print the whole first line
    // including its end.
    const std::string first_banner_line = kBanner.substr(0, kBanner.find('\n') + 1);
    // The usage text as a refused command line prints it, then the
    // program's own options.
    const std::string help = kBannerAndUsage +
                             "Options of this program:\n"
                             " -j # Where # is the number of files to work on at once, 1 to\n"
                             "      256. Default 1. The result is that of one file at a time.\n"
                             "      Not with -s.\n"
                             " -t   Test TVO files: decode each whole, write nothing, and print\n"
                             "      the MD5 of its PCM data as md5sum does (for 16-bit stereo\n"
                             "      the MD5 flac keeps: metaflac --show-md5sum). Every file is\n"
                             "      tested; the status is 1 if any failed.\n"
                             " -m LIST  With -c, write the MD5 of each file's PCM data and its\n"
                             "      TVO name to LIST, as md5sum does. With -t, check the files\n"
                             "      LIST names: NAME.tvo: OK or NAME.tvo: FAILED.\n"
                             " -o NAME  Name the output of the one file given. Needed when the\n"
                             "      input is standard input; -o - writes the TVO to stdout.\n"
                             " -    As the file, standard input: a WAV file with -c (also one\n"
                             "      of unknown length, from a pipe), a TVO file with -x, -s, -t.\n"
                             " --help     Display this text. Only as the first argument.\n"
                             " --version  Display the version. Only as the first argument.\n"
                             "\n";
    // The two refusals differ: "-d --help" ends with status 2 and the name message, while "x.wav
    // --version" ends with status 1 because x.wav cannot be opened.
    const Case cases[] = {
        {"--help", {"--help"}, 0, help},
        {"--help and more", {"--help", "-x", "song.tvo"}, 0, help},
        {"--version", {"--version"}, 0, first_banner_line},
        {"--version and more", {"--version", "song.wav"}, 0, first_banner_line},
        {"--help after an option", {"-d", "--help"}, 2, kWavNameMessage},
        {"--version after a file", {"x.wav", "--version"}, 1, failure("Can't open file: x.wav!")},
        {"--help.wav", {"--help.wav"}, 1, failure("Can't open file: --help.wav!")},
        {"-x --version.tvo", {"-x", "--version.tvo"}, 1, failure("Can't open file: --version.tvo!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // The loop never clears the directory, so this also guarantees that each case starts with
        // no files, which the "Can't open file" cases depend on.
        EXPECT_TRUE(tree(dir_).empty());
    }

    // A file that is really called so is compressed and restored.
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    // Written only after the loop, because a case above expects opening --help.wav to fail.
    write("--help.wav", wav);
    const Result r = tolvo({"--help.wav"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    // With the original gone, the final read can only succeed on a file that the extraction made.
    fs::remove(path("--help.wav"));
    const Result x = tolvo({"-x", "--help.tvo"});
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_TRUE(read("--help.wav") == wav);
}

// --help names every option the program takes.
TEST_F(CliConventions, HelpListsEveryOption) {
    const Result r = tolvo({"--help"});
    // Each option is searched for with a space on both sides, so "-p" is not satisfied by "-pr",
    // nor "-h" by "--help".
    for (const char* option : {"-c", "-x", "-s", "-p", "-h", "-v", "-d", "-ns", "-pr", "-fr", "-en", "-kh", "-j",
                               "--help", "--version"}) {
        EXPECT_NE(r.out.find(std::string(" ") + option + " "), std::string::npos) << option;
    }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails, the
// zeroed struct yields time 0, which matches neither time used below.
timespec modification_time(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

// Sets access and modification time alike. A failed ASSERT here leaves only this helper, and the
// calling test goes on.
void set_modification_time(const fs::path& p, timespec t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Outputs carry the input's modification time, to the nanosecond, in both
// directions and in parallel runs.
TEST_F(CliConventions, OutputKeepsTheModificationTime) {
    struct Case {
        const char* name;
        Args options;
    };
    const Case cases[] = {{"one at a time", {}}, {"-j 2", {"-j", "2"}}, {"-d", {"-d"}}};
    // Both times lie far in the past, so a freshly written file cannot match by chance. The
    // nanosecond parts expose rounding: cut to microseconds, 123456789 would become 123456000 and
    // 5 would become 0.
    const timespec past[2] = {{1000000000, 123456789}, {1200000000, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        Args compress = c.options, extract = {"-x"};
        std::vector<Bytes> wavs;
        for (int i = 0; i < 2; ++i) {
            const std::string name = format("s%d", i);
            wavs.push_back(wavgen::canonical_wav(pcm_data(30000 + 4 * i, i + 3)));
            write(name + ".wav", wavs.back());
            // Must follow the write, which would itself reset the time.
            set_modification_time(path(name + ".wav"), past[i]);
            compress.push_back(name + ".wav");
            extract.push_back(name + ".tvo");
        }
        ASSERT_EQ(tolvo(compress).exit_code, 0);
        for (int i = 0; i < 2; ++i) {
            const std::string name = format("s%d", i);
            EXPECT_TRUE(modification_time(path(name + ".tvo")) == past[i]) << name << ".tvo";
            // Under -d the program has already deleted the WAV; fs::remove then just returns
            // false.
            fs::remove(path(name + ".wav"));
            // The restored file takes the time of the .tvo it comes from.
            set_modification_time(path(name + ".tvo"), past[1 - i]);
        }
        ASSERT_EQ(tolvo(extract).exit_code, 0);
        for (int i = 0; i < 2; ++i) {
            const std::string name = format("s%d", i);
            // The times were swapped between the runs, so s0.wav must now carry past[1]. Getting
            // past[0] would mean the time did not come from the .tvo.
            EXPECT_TRUE(modification_time(path(name + ".wav")) == past[1 - i]) << name << ".wav";
            EXPECT_TRUE(read(name + ".wav") == wavs[i]);
        }
    }
}

// Started with standard input, output or error closed, the program must
// not let a file of its own take descriptor 0, 1 or 2: the console text
// would go into it. The outputs are the same bytes as in a normal run.
TEST_F(CliConventions, ClosedStandardStreamsLeaveTheOutputsAlone) {
    struct Case {
        const char* name;
        Args options;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"-p -j 8, standard output closed", {"-p", "-j", "8"}, {1}},
        {"-p, standard output closed", {"-p"}, {1}},
        {"-v, standard input and output closed", {"-v"}, {0, 1}},
        {"-p -j 3, all three closed", {"-p", "-j", "3"}, {0, 1, 2}},
    };
    const Batch batch = synthetic_wavs(9);
    for (const Case& c : cases) {
        for (const bool extract : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (extract ? ", extracting" : ", compressing"));
            // Indexed by the bool closed: 0 is the normal run, 1 the run with closed descriptors.
            std::map<std::string, Bytes> results[2];
            for (const bool closed : {false, true}) {
                const fs::path dir = dir_ / (closed ? "closed" : "open");
                fs::remove_all(dir);
                fs::create_directories(dir);
                for (const auto& [name, bytes] : batch.files) wavgen::write_file((dir / name).string(), bytes);
                Args names(batch.args);
                if (extract) {
                    // The .tvo inputs are prepared with all streams open, so only the extraction
                    // itself runs under the closed descriptors.
                    ASSERT_EQ(run(dir, names).exit_code, 0);
                    for (std::string& n : names) {
                        fs::remove(dir / n);
                        // Swaps the last three characters, turning "a.wav" into "a.tvo"; the names
                        // must end in a three-letter extension.
                        n.replace(n.size() - 3, 3, "tvo");
                    }
                    // Added only after the renaming loop, which would otherwise treat "-x" as a
                    // file name and make replace throw on its two characters.
                    names.insert(names.begin(), "-x");
                }
                Args args = c.options;
                args.insert(args.end(), names.begin(), names.end());
                child::Options o;
                if (closed) o.closed_fds = c.closed;
                const child::Outcome r = child::run(dir, args, o);
                EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
                results[closed] = contents(dir);
            }
            // Equal counts, together with finding every name of the normal run below, rule out
            // extra files in the closed run.
            EXPECT_EQ(results[1].size(), results[0].size());
            for (const auto& [name, bytes] : results[0]) {
                const auto it = results[1].find(name);
                EXPECT_TRUE(it != results[1].end() && it->second == bytes) << name << " differs";
            }
        }
    }
}

}  // namespace
}  // namespace cli
