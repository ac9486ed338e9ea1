// Files that fail: the message, the status, and what is left behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "cli_support.h"

namespace cli {
namespace {

struct CliFailures : CliTest {};

// Noise loud enough to compress poorly, not so loud that the output would
// outgrow the WAV file (which fails the file).
Bytes noise_data(size_t pairs, uint64_t seed = 11) {
    return wavgen::pcm_bytes(wavgen::white_noise(pairs, seed, 8192));
}

// Extraction failures: status 1, the message, no song.wav made, an existing
// song.wav unchanged, and nothing else left in the directory.
TEST_F(CliFailures, ExtractionFailureLeavesNoOutput) {
    // Noise compresses poorly, so the stream spans several reads.
    const Bytes wav = wavgen::canonical_wav(noise_data(20000));
    write("source.wav", wav);
    ASSERT_EQ(tolvo({"source.wav"}).exit_code, 0);
    const Bytes good = read("source.tvo");
    fs::remove(path("source.wav"));
    fs::remove(path("source.tvo"));
    ASSERT_GT(good.size(), 40000u);

    struct Case {
        const char* name;
        std::optional<Bytes> tvo;  // song.tvo, or none
        std::string message;
    };
    Bytes zeros = Bytes(good.begin(), good.begin() + 24);
    zeros.resize(24 + 4096, 0);
    Bytes bad_magic = good;
    bad_magic[0] = 'X';
    Bytes bad_frame = tolvo_header(3, 6, 32, 4000, 32, 1);
    bad_frame.resize(bad_frame.size() + 64, 0xFF);
    const Case cases[] = {
        {"truncated stream", Bytes(good.begin(), good.begin() + 24 + 4 * ((good.size() - 24) / 8)),
         "In Error reading from song.tvo!"},
        {"truncated inside a word", Bytes(good.begin(), good.end() - 4003), "In Error reading from song.tvo!"},
        {"header only", Bytes(good.begin(), good.begin() + 24), "Error reading from song.tvo!"},
        {"23 bytes", Bytes(good.begin(), good.begin() + 23),
         "This file is not long enough to contain a Tolvo header!"},
        {"empty file", Bytes{}, "This file is not long enough to contain a Tolvo header!"},
        {"corrupt stream", zeros, "The compressed stream of song.tvo is corrupt!"},
        {"bad magic", bad_magic, "File does not contain a TLVO header!"},
        {"frame size 32 in mode 6", bad_frame, "Invalid Frame Size: 32."},
        {"no such file", std::nullopt, "Can't open file: song.tvo!"},
    };
    const Bytes existing = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    // Variants: -x, -x over an existing song.wav, and -s (the message on
    // standard error; what WAV data went out before the failure is not
    // checked).
    enum Variant { kExtract, kOverExisting, kToStdout };
    for (const Case& c : cases) {
        for (const Variant v : {kExtract, kOverExisting, kToStdout}) {
            const bool with_existing = v == kOverExisting;
            SCOPED_TRACE(std::string(c.name) + (v == kOverExisting ? ", existing song.wav"
                                                : v == kToStdout   ? ", -s"
                                                                   : ""));
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            std::set<std::string> expected;
            if (c.tvo) {
                write("song.tvo", *c.tvo);
                expected.insert("song.tvo");
            }
            if (with_existing) {
                write("song.wav", existing);
                expected.insert("song.wav");
            }
            const Result r = tolvo({v == kToStdout ? "-s" : "-x", "song.tvo"});
            EXPECT_EQ(r.exit_code, 1);
            if (v == kToStdout) {
                EXPECT_EQ(r.err, failure(c.message));
                EXPECT_EQ(r.out.find(c.message), std::string::npos);
            } else {
                EXPECT_EQ(r.out, failure(c.message));
                EXPECT_EQ(r.err, "");
            }
            EXPECT_EQ(tree(dir_), expected);
            if (with_existing && exists("song.wav")) {
                EXPECT_TRUE(read("song.wav") == existing);
            }
        }
    }
}

// Compression failures, and an output that would be the input itself: status
// 1, the message, an existing song.tvo unchanged, nothing else left.
TEST_F(CliFailures, CompressionFailureLeavesNoOutput) {
    struct Case {
        const char* name;
        std::function<void(CliFailures&)> setup;  // makes song.wav and song.tvo
        std::string message;
        std::set<std::string> after;
        bool opened = true;  // song.wav could be opened, so -p names it first
    };
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    const Bytes sentinel = {'o', 'l', 'd', '\n'};
    // A WAV whose data chunk claims more bytes than it holds.
    const auto short_data = [&](size_t present, uint32_t claimed) {
        return [=](CliFailures& t) {
            Bytes short_wav = wavgen::canonical_wav(pcm_data(present));
            for (int i = 0; i < 4; ++i) short_wav[40 + i] = static_cast<uint8_t>(claimed >> (8 * i));
            t.write("song.wav", short_wav);
            t.write("song.tvo", sentinel);
        };
    };
    const auto short_message = [](int units) {
        return "Error: read " + std::to_string(units) +
               " units out of 1024 units.\n Error Reading PCM stream. Short Block count. Your WAV file is\n "
               "corrupt and is not as long as it should be.";
    };
    const Case cases[] = {
        {"short data chunk", short_data(1000, 4000), short_message(500), {"song.wav", "song.tvo"}},
        // Frames are read many at a time; the message still names the frame
        // where the data ends: here the third, then one in a later read.
        {"data ending in a later frame", short_data(5000, 40000), short_message(452), {"song.wav", "song.tvo"}},
        {"data ending after the first read", short_data(70000, 80000), short_message(184),
         {"song.wav", "song.tvo"}},
        {"mono",
         [&](CliFailures& t) {
             wavgen::FmtChunk mono;
             mono.channels = 1;
             t.write("song.wav", wavgen::WavBuilder().fmt(mono).data(pcm_data(400)).bytes());
             t.write("song.tvo", sentinel);
         },
         "This is a Mono WAV file. Tolvo can only compress stereo files.", {"song.wav", "song.tvo"}},
        {"no data",
         [&](CliFailures& t) {
             t.write("song.wav", wavgen::canonical_wav({}));
             t.write("song.tvo", sentinel);
         },
         "WAV file contains NO PCM data!", {"song.wav", "song.tvo"}},
        {"no such file", [&](CliFailures& t) { t.write("song.tvo", sentinel); }, "Can't open file: song.wav!",
         {"song.tvo"}, false},
        {"song.tvo a hard link to song.wav",
         [&](CliFailures& t) {
             t.write("song.wav", wav);
             fs::create_hard_link(t.path("song.wav"), t.path("song.tvo"));
         },
         "Can't write song.tvo: it is the input file song.wav itself!", {"song.wav", "song.tvo"}},
        {"song.tvo a symlink to song.wav",
         [&](CliFailures& t) {
             t.write("song.wav", wav);
             fs::create_symlink("song.wav", t.path("song.tvo"));
         },
         "Can't write song.tvo: it is the input file song.wav itself!", {"song.wav", "song.tvo"}},
    };
    for (const Case& c : cases) {
        for (const bool progress : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (progress ? ", -p" : ""));
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            c.setup(*this);
            const bool linked = fs::is_symlink(path("song.tvo")) || fs::hard_link_count(path("song.tvo")) > 1;
            const Bytes before_wav = exists("song.wav") ? read("song.wav") : Bytes{};
            const Result r = progress ? tolvo({"-p", "song.wav"}) : tolvo({"song.wav"});
            EXPECT_EQ(r.exit_code, 1);
            const std::string lead =
                progress ? kBanner + (c.opened ? "\nEncoding file: song.wav\n" : "") : std::string();
            EXPECT_EQ(steady(r, r.out), lead + failure(c.message));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(tree(dir_), c.after);
            if (exists("song.wav")) {
                EXPECT_TRUE(read("song.wav") == before_wav);
            }
            if (!linked) {
                EXPECT_TRUE(read("song.tvo") == sentinel);
            }
        }
    }
}

// Extracting onto the input itself is refused before anything is written.
TEST_F(CliFailures, ExtractionOntoTheInputIsRefused) {
    for (const bool symbolic : {false, true}) {
        SCOPED_TRACE(symbolic ? "symlink" : "hard link");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        make_tvo("song.wav", pcm_data(4000));
        fs::remove(path("song.wav"));
        const Bytes tvo = read("song.tvo");
        if (symbolic) {
            fs::create_symlink("song.tvo", path("song.wav"));
        } else {
            fs::create_hard_link(path("song.tvo"), path("song.wav"));
        }
        const Result r = tolvo({"-x", "song.tvo"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, failure("Can't write song.wav: it is the input file song.tvo itself!"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
        EXPECT_TRUE(read("song.tvo") == tvo);
    }
}

// An error ends the run: later files are not looked at.
TEST_F(CliFailures, ErrorStopsLaterFiles) {
    const Bytes wav = wavgen::canonical_wav(pcm_data(2000));
    write("a.wav", wav);
    write("c.wav", wav);
    const Result r = tolvo({"a.wav", "b.wav", "c.wav"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, failure("Can't open file: b.wav!"));
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"a.wav", "a.tvo", "c.wav"}));
}

// A file whose output grows past the size of its WAV file fails as one
// that does not compress: nothing but the WAV is left, -d keeps it, and the
// run stops there as at any failed file.
TEST_F(CliFailures, OutputOutgrowingTheWavFails) {
    struct Case {
        const char* name;
        Bytes wav;
    };
    const Case cases[] = {
        {"full-scale pulse wave", pulse_wav()},
        {"short full-scale pulses", pulse_wav(20000, 3)},
        {"full-scale noise", wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::white_noise(20000, 3)))},
    };
    const std::regex message(
        "\nsong\\.wav does not compress: its first [0-9]+\\.[0-9]% coded to [0-9]+\\.[0-9]{2}% of that "
        "size, and the \\.tvo outgrew the WAV file\\. The WAV file is kept\\.\n"
        "Was not able to finish\\. Exiting\\.\\.\\.\n");
    for (const Case& c : cases) {
        for (const Args& options : {Args{}, Args{"-d"}, Args{"-d", "-en", "1"}}) {
            SCOPED_TRACE(std::string(c.name) + " " + (options.empty() ? "" : options[0]));
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            write("song.wav", c.wav);
            write("later.wav", wavgen::canonical_wav(pcm_data(4000)));
            Args args = options;
            args.insert(args.end(), {"song.wav", "later.wav"});
            const Result r = tolvo(args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(std::regex_match(r.out, message)) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "later.wav"}));
            EXPECT_TRUE(read("song.wav") == c.wav);
        }
    }
    // What does compress, if only a little, is written as always.
    write("song.wav", wavgen::canonical_wav(noise_data(20000)));
    EXPECT_EQ(tolvo({"song.wav"}).exit_code, 0);
    EXPECT_LT(fs::file_size(path("song.tvo")), fs::file_size(path("song.wav")));
}

// A WAV file of more than 4 GiB whose writer kept its sizes modulo 2^32
// declares a short data chunk; the format cannot hold more than 4 GiB, so
// the file is refused before anything is written, and -d keeps it. Chunks
// that follow the data to the end of the file are no sign of that. The
// files are sparse.
TEST_F(CliFailures, SizesWrappedPast4GiBAreRefused) {
    constexpr uint64_t k4GiB = 1ull << 32;
    struct Case {
        const char* name;
        uint64_t data;           // real PCM data length
        uint64_t trailing;       // bytes of a chunk after the data (0: none)
        bool refused;
    };
    const Case cases[] = {
        {"data 4 GiB + 40000, sizes wrapped", k4GiB + 40000, 0, true},
        {"data 8 GiB + 4, sizes wrapped", 2 * k4GiB + 4, 0, true},
        {"data 40000, then a chunk of 4 GiB - 1", 40000, k4GiB - 1, false},
    };
    const std::string refusal = failure("The PCM data of song.wav is longer than 4 GiB, more than a .tvo file can hold!");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const auto declared = static_cast<uint32_t>(c.data);
        Bytes head = wavgen::canonical_header(declared);
        const Bytes pcm = pcm_data(40000);
        head.insert(head.end(), pcm.begin(), pcm.end());
        uint64_t size = 44 + c.data;
        if (c.trailing) {
            head.insert(head.end(), {'j', 'u', 'n', 'k'});
            put32(head, static_cast<uint32_t>(c.trailing));
            size += 8 + c.trailing + (c.trailing & 1);
        }
        write("song.wav", head);
        fs::resize_file(path("song.wav"), size);
        const Result r = tolvo({"-d", "song.wav"});
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, refusal);
            EXPECT_EQ(tree(dir_), std::set<std::string>{"song.wav"});
            EXPECT_EQ(fs::file_size(path("song.wav")), size);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_EQ(tree(dir_), std::set<std::string>{"song.tvo"});
            const Result x = tolvo({"-s", "song.tvo"});
            EXPECT_TRUE(x.out == as_text(wavgen::canonical_wav(pcm)));
        }
    }
}

}  // namespace
}  // namespace cli
