// -h: the WAV header when compressing, the .tvo header when extracting.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli_support.h"

namespace cli {
namespace {

// Compares what -h prints, character for character, with text built from the values each case
// expects. For WAV files the cases vary the chunks and the data length; for .tvo files they vary
// the options given when compressing and when extracting. The extraction cases also check that the
// audio comes back unchanged.
struct CliHeaders : CliTest {};

struct TvoFields {
    int encoder, pr, k_history;
    uint32_t data_length, frame;
    int stereo;
};

// The arguments follow the order of the printed lines, not that of the struct: the data length
// comes before the K history. Both uint32_t fields need %u. The text ends with an empty line,
// which is part of the comparison.
std::string tvo_header_print(const TvoFields& f) {
    return format(
        "Tolvo File Header:\n"
        "   TLVO Header                 : TLVO\n"
        "   Tolvo Header Version        : 1\n"
        "   Encoder Version             : %d\n"
        "   Predictor Version           : %d\n"
        "   Length of Data Block        : %u\n"
        "   K History Size              : %d\n"
        "   Use Stereo Data for Comp    : %d\n"
        "   Frame Size                  : %u\n\n",
        f.encoder, f.pr, f.data_length, f.k_history, f.stereo, f.frame);
}

TEST_F(CliHeaders, WavHeaderWhenCompressing) {
    struct Case {
        const char* name;
        Bytes wav;
        std::string print;
    };
    const Bytes data = pcm_data(400);
    wavgen::FmtChunk fmt18;
    fmt18.length = 18;
    // The second number is the RIFF size: 4 + (8 + 18) + (8 + 400) = 438 for the 18-byte fmt
    // chunk, and 4 + 18 + 48 + 12 + 408 = 490 with the LIST, extensible fmt and fact chunks. The
    // -2 is the extensible format tag 0xFFFE read as a signed 16-bit number.
    const Case cases[] = {
        {"4000 bytes", wavgen::canonical_wav(pcm_data(4000)), wav_header_print(4000)},
        {"1001 bytes", wavgen::canonical_wav(pcm_data(1001)), wav_header_print(1001)},
        {"3 bytes", wavgen::canonical_wav(pcm_data(3)), wav_header_print(3)},
        {"fmt of 18 bytes", wavgen::WavBuilder().fmt(fmt18).data(data).bytes(),
         wav_header_print(400, 438, 18)},
        {"extensible, LIST and fact chunks",
         wavgen::WavBuilder()
             .chunk("LIST", Bytes(10, 0))
             .fmt(wavgen::FmtChunk::extensible())
             .chunk("fact", {1, 2, 3, 4})
             .data(data)
             .bytes(),
         wav_header_print(400, 490, 40, -2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is not cleared between cases, so from the second case on the run also has to
        // replace an existing song.tvo.
        write("song.wav", c.wav);
        const Result r = tolvo({"-h", "song.wav"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kBanner + c.print);
        EXPECT_EQ(r.err, "");
    }
    // With -p the header follows the file name.
    write("song.wav", wavgen::canonical_wav(pcm_data(3)));
    const Result p = tolvo({"-h", "-p", "song.wav"});
    EXPECT_EQ(steady(p, p.out), kBanner + "\nEncoding file: song.wav\n" + wav_header_print(3) +
                                    compression_line(fs::file_size(path("song.tvo")), 3) +
                                    "\nTotal elapsed time: 0:00\n");
}

TEST_F(CliHeaders, TolvoHeaderWhenExtracting) {
    struct Case {
        const char* name;
        Args compress_options;
        Args extract_options;
        TvoFields fields;
    };
    // A frame of 5001 is cut to the 4000 data bytes. The last case passes coding options to the
    // extraction, and the header must still show the values the file was compressed with.
    const Case cases[] = {
        {"defaults", {}, {}, {3, 5, 32, 4000, 1024, 1}},
        {"all coding options", {"-en", "2", "-pr", "3", "-kh", "7", "-fr", "300", "-ns"}, {},
         {2, 3, 7, 4000, 300, 0}},
        {"frame above the data", {"-en", "1", "-pr", "0", "-fr", "5001"}, {}, {1, 0, 32, 4000, 4000, 1}},
        {"options ignored when extracting", {}, {"-pr", "0", "-fr", "4096", "-en", "1", "-kh", "9", "-ns"},
         {3, 5, 32, 4000, 1024, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wav = make_tvo("song.wav", pcm_data(4000), c.compress_options);
        fs::remove(path("song.wav"));
        Args args = {"-x", "-h"};
        // The options have to go in before the file name, since anything after the first file
        // argument is taken as a name.
        args.insert(args.end(), c.extract_options.begin(), c.extract_options.end());
        args.push_back("song.tvo");
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kBanner + tvo_header_print(c.fields));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read("song.wav") == wav);
    }
}

}  // namespace
}  // namespace cli
