// Which file names are taken in each direction, and what a refused one stops.

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli_support.h"

namespace cli {
namespace {

// Runs the program on files in the test folder and judges each run by its exit code, its output
// and the set of names in the folder before and after. Tables of cases drive two of the tests,
// while the third derives its names from the folder's own limit. The folder is emptied before each
// case, so that a file left by one case can't pass for the output of the next. The listing is
// taken after the setup and before the run; taken earlier, it would count the setup's own files as
// output.
struct CliFileNames : CliTest {};

TEST_F(CliFileNames, ExtensionRule) {
    struct Case {
        const char* name;
        Args args;         // the file arguments last
        std::string file;  // file present before the run
        bool compressed;   // `file` is a .tvo made from a WAV
        std::string out;   // expected standard output (with -p: up to the file name)
        int exit_code;
        std::string made;  // file the run must create ("" for none)
    };
    // The literal is split before the "e" because a hex escape takes in as many hex digits as
    // follow: unsplit, "\x9f" and "e" would be read as a single escape, \x9fe, too large for a
    // char.
    const std::string utf8 = "gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xaa";
    // Capitals are refused in both directions, and a dot in a folder's name is no extension:
    // "dir.old/song" fails while "dir.old/song.wav" passes. An empty stem is accepted, so ".wav"
    // gives ".tvo". The percent signs would garble the printed line if the name were ever used as
    // a format string.
    const Case cases[] = {
        {"SONG.WAV", {"SONG.WAV"}, "SONG.WAV", false, kWavNameMessage, 2, ""},
        {"song.wav.bak", {"song.wav.bak"}, "song.wav.bak", false, kWavNameMessage, 2, ""},
        {"song without dot", {"song"}, "song", false, kWavNameMessage, 2, ""},
        {"song without dot, -x", {"-x", "song"}, "song", false, kTvoNameMessage, 2, ""},
        {"song.tvo in compress mode", {"song.tvo"}, "song.tvo", true, kWavNameMessage, 2, ""},
        {"song.wav in extract mode", {"-x", "song.wav"}, "song.wav", false, kTvoNameMessage, 2, ""},
        {"SONG.TVO", {"-x", "SONG.TVO"}, "SONG.TVO", false, kTvoNameMessage, 2, ""},
        {"dir.old/song.wav", {"dir.old/song.wav"}, "dir.old/song.wav", false, "", 0, "dir.old/song.tvo"},
        {"dir.old/song", {"dir.old/song"}, "dir.old/song", false, kWavNameMessage, 2, ""},
        {"dir.old/song.tvo, -x", {"-x", "dir.old/song.tvo"}, "dir.old/song.tvo", true, "", 0, "dir.old/song.wav"},
        {"dir.old/song, -x", {"-x", "dir.old/song"}, "dir.old/song", false, kTvoNameMessage, 2, ""},
        {".wav", {".wav"}, ".wav", false, "", 0, ".tvo"},
        {".tvo, -x", {"-x", ".tvo"}, ".tvo", true, "", 0, ".wav"},
        {"a.b.tvo, -x", {"-x", "a.b.tvo"}, "a.b.tvo", true, "", 0, "a.b.wav"},
        {"spaces", {"my song.wav"}, "my song.wav", false, "", 0, "my song.tvo"},
        {"spaces, -x", {"-x", "my song.tvo"}, "my song.tvo", true, "", 0, "my song.wav"},
        {"UTF-8", {utf8 + ".wav"}, utf8 + ".wav", false, "", 0, utf8 + ".tvo"},
        {"UTF-8, -x", {"-x", utf8 + ".tvo"}, utf8 + ".tvo", true, "", 0, utf8 + ".wav"},
        {"percent signs", {"-p", "100%s%n.wav"}, "100%s%n.wav", false,
         kBanner + "\nEncoding file: 100%s%n.wav\n", 0, "100%s%n.tvo"},
    };
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        fs::create_directory(path("dir.old"));
        // Cases that need a .tvo compress a WAV of the same stem first: "a.b.tvo" loses three
        // characters and becomes "a.b.wav". That WAV is removed again, so extraction has to create
        // it.
        if (c.compressed) {
            const std::string source = c.file.substr(0, c.file.size() - 3) + "wav";
            make_tvo(source, pcm_data(4000));
            fs::remove(path(source));
        } else {
            write(c.file, wav);
        }
        const std::set<std::string> before = tree(dir_);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        std::string out = c.out;
        // The size of the .tvo is known only after the run, so this part of the expected text is
        // added here. The exists check keeps file_size from throwing when the file was not made.
        if (c.args.front() == "-p" && exists(c.made)) {
            out += compression_line(fs::file_size(path(c.made)), 4000) + "\nTotal elapsed time: 0:00\n";
        }
        EXPECT_EQ(steady(r, r.out), out);
        EXPECT_EQ(r.err, "");
        std::set<std::string> expected = before;
        // A refused name has an empty `made`, and the folder must then be exactly as before.
        if (!c.made.empty()) expected.insert(c.made);
        EXPECT_EQ(tree(dir_), expected);
        if (!c.made.empty() && c.compressed) {
            EXPECT_TRUE(read(c.made) == wav);
        }
    }
}

// A name as long as the folder allows works in both directions: the output
// name has the same length, so nothing stands in the way of writing it.
TEST_F(CliFileNames, LongestNameTheFolderAllows) {
    // pathconf gives -1 when there is no limit or on an error, and the range check below turns
    // that into a skip. The lower bound also keeps the subtraction of 4 from wrapping round to a
    // huge size_t.
    const long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
    if (name_max < 16 || name_max > 4096) GTEST_SKIP() << "no usable name limit";
    // Four characters are left for the extension: with a limit of 255 the stem has 251.
    const std::string stem(static_cast<size_t>(name_max) - 4, 'n');
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    for (const bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "-x" : "compress");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string input = stem + (extract ? ".tvo" : ".wav");
        const std::string output = stem + (extract ? ".wav" : ".tvo");
        if (extract) {
            // The .tvo is made under a short name and then renamed, so the extract case doesn't
            // depend on compression coping with the long name.
            make_tvo("short.wav", pcm_data(4000));
            fs::remove(path("short.wav"));
            fs::rename(path("short.tvo"), path(input));
        } else {
            write(input, wav);
        }
        const Result r = extract ? tolvo({"-x", input}) : tolvo({input});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tree(dir_), (std::set<std::string>{input, output}));
        if (extract && exists(output)) {
            EXPECT_TRUE(read(output) == wav);
        }
    }
}

// Files before a refused name stay processed, files after it are untouched;
// after the first file argument every argument is a file name.
TEST_F(CliFileNames, RefusedNameStopsTheRun) {
    struct Case {
        const char* name;
        Args args;
        std::set<std::string> made;
        std::string out;
    };
    // In the second and third cases "-p" and "-x" come after a file, so they count as names and
    // are refused for lacking ".wav". In the last case bad.wav does exist, so its name is the
    // reason for the refusal.
    const Case cases[] = {
        {"good.wav bad.txt other.wav", {"good.wav", "bad.txt", "other.wav"}, {"good.tvo"}, kWavNameMessage},
        {"a.wav -p", {"a.wav", "-p"}, {"a.tvo"}, kWavNameMessage},
        {"a.wav -x other.wav", {"a.wav", "-x", "other.wav"}, {"a.tvo"}, kWavNameMessage},
        {"-x good.tvo bad.wav other.tvo", {"-x", "good.tvo", "bad.wav", "other.tvo"}, {"good.wav"},
         kTvoNameMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const Bytes data = pcm_data(2000);
        // The files named after the refused one exist as well; if the run went on, their output
        // would show up in the listing.
        for (const char* n : {"good", "other", "a", "bad"}) write(std::string(n) + ".wav", wavgen::canonical_wav(data));
        write("bad.txt", {'h', 'i', '\n'});
        // Extraction needs good.wav gone beforehand, or its return could not be told from the file
        // already there.
        if (c.args.front() == "-x") {
            make_tvo("good.wav", data);
            make_tvo("other.wav", data);
            fs::remove(path("good.wav"));
            fs::remove(path("other.wav"));
        }
        const std::set<std::string> before = tree(dir_);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        std::set<std::string> expected = before;
        expected.insert(c.made.begin(), c.made.end());
        EXPECT_EQ(tree(dir_), expected);
    }
}

}  // namespace
}  // namespace cli
