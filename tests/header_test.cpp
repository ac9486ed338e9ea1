// The WAV header reader and writer, and the 24-byte header of a compressed
// file: every refusal with its exact message and in its order, the chunk
// layouts the reader walks, cuts at every byte of the canonical header, the
// unknown data length, the real recordings, the written bytes field by field,
// the printed headers and the copy of the coding settings into the context.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "header.h"
#include "support/wavgen.h"
#include "program.h"
#include "wav.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wavgen::FmtChunk;
using wavgen::WavBuilder;

// Lets a unique_ptr own a C stream, so a test that leaves early through a failed ASSERT still
// closes its file. The result of fclose is dropped, as the streams are only read once they are set
// up.
struct FileCloser {
    void operator()(FILE* f) const {
        // unique_ptr does not call its deleter for a null pointer; the test covers a direct call,
        // since fclose(nullptr) is undefined.
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An input stream over a copy of some bytes. In memory (fmemopen) unless a
// regular file is asked for; an empty input is always a temporary file,
// since a memory stream of size 0 is not portable.
class Input {
public:
    // The choice matters when the data length is 0xFFFFFFFF: with a regular file the tests expect
    // the length to be worked out from the file, with a memory stream they expect the marker to
    // stay.
    enum class Kind { memory, regular_file };

    // Takes the bytes by value and moves them into bytes_, because fmemopen reads straight from
    // that buffer and does not copy it. If opening or filling the stream fails, file_ stays null
    // and nothing is thrown, so callers check get() before use.
    explicit Input(Bytes bytes, Kind kind = Kind::memory) : bytes_(std::move(bytes)) {
        if (kind == Kind::memory && !bytes_.empty()) {
            file_.reset(fmemopen(bytes_.data(), bytes_.size(), "rb"));
        } else {
            // tmpfile gives a real file that is deleted on closing, so nothing needs cleaning up.
            // An empty input also comes here, whatever kind was asked for.
            file_.reset(std::tmpfile());
            // A short write would look like a truncated header to the parser and blame the wrong
            // code. The stream is dropped instead, which callers see as a null get().
            if (file_ && !bytes_.empty() &&
                std::fwrite(bytes_.data(), 1, bytes_.size(), file_.get()) != bytes_.size())
                file_.reset();
            // Writing left the position at the end. Going back to the start makes the content
            // readable, and C also requires a reposition or flush between writing and reading on
            // the same stream.
            if (file_) std::rewind(file_.get());
        }
    }
    // Deleting the copies also suppresses the implicit moves, so an Input stays where it was
    // built, with its stream tied to its own buffer.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Lends the stream without giving up ownership: the pointer is good only while this Input
    // lives, and is null if the stream could not be opened.
    FILE* get() const { return file_.get(); }

    // Everything from the current position to the end of the stream.
    Bytes rest() const {
        // Reading consumes the stream, so a second call returns nothing. The method can still be
        // const because only the FILE behind the pointer changes. The stream must be open.
        Bytes out;
        // An int, not a char: fgetc returns 0 to 255 or EOF, and a narrower type could confuse the
        // byte 0xFF with the end.
        int c;
        while ((c = std::fgetc(file_.get())) != EOF) out.push_back(static_cast<uint8_t>(c));
        return out;
    }

private:
    // Declared before file_ on purpose. Members are destroyed in reverse order, so the stream is
    // closed while the buffer it reads from still exists.
    Bytes bytes_;
    File file_;
};

// ---- little-endian helpers, independent of the library's own ---------------

void put16(Bytes& b, uint16_t v) {
    // The cast keeps the low eight bits, so 0x1234 is appended as 0x34, 0x12.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    // Shifts by 0, 8, 16 and 24 bits, lowest byte first: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The explicit length is needed because a four-byte header id has no terminating zero. The pointer
// must have four readable bytes behind it, and the space in "fmt " is kept.
std::string id4(const char* c) { return std::string(c, 4); }

// ---- WAV reader --------------------------------------------------------------

// Eight distinct bytes, so a stream left at the wrong offset shows.
const Bytes kPayload = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Builds a fmt chunk whose derived fields agree with the given ones, so that a refusal comes from
// the value a test chose and not from an inconsistent block size. The length argument only sets
// the declared chunk length; 14, 17 or 40 make short, odd or long chunks.
FmtChunk make_fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                  uint32_t length = 16) {
    FmtChunk f;
    f.format_tag = tag;
    f.channels = channels;
    f.sample_rate = rate;
    f.bits_per_sample = bits;
    // Bytes for one sample of all channels: 2 * 16 / 8 = 4. It has to be set before byte_rate,
    // which is computed from it: 44100 * 4 = 176400.
    f.block_align = static_cast<uint16_t>(channels * bits / 8);
    f.byte_rate = rate * f.block_align;
    f.length = length;
    return f;
}
// The one plain format the reader accepts: tag 1, two channels, 44100 Hz, 16 bits. Rows that test
// something other than the format use it so that the format checks pass.
const FmtChunk kPcm = make_fmt(1, 2, 44100, 16);

// What one run of the WAV parser left behind. After a refusal message and status are set and rest
// stays empty; after acceptance it is the other way round.
struct WavOutcome {
    bool accepted = false;
    std::string message;  // error_message after a refusal
    int status = 0;       // status carried by the refusal
    WavHeader header{};
    Bytes rest;           // what follows the header on the stream once accepted
};

// Runs the parser on an open stream and turns its exception into plain values that tests can
// compare. Only TolvoError is caught, so an exception of another type still fails the test by
// itself. The context is local, hence its error message is copied out before it disappears.
WavOutcome read_wav(const Input& in, int show_header = 0) {
    WavOutcome out;
    RunContext ctx;
    ctx.in_file = in.get();
    ctx.in_name = "input.wav";
    ctx.show_header = show_header;
    try {
        parse_wave_header(&out.header, &ctx);
        out.accepted = true;
        // Read straight after the parser returns, so the first byte here is the one at which the
        // parser left the stream.
        out.rest = in.rest();
    } catch (const TolvoError& e) {
        out.message = ctx.error_message;
        out.status = e.status;
    }
    return out;
}

// Convenience form over a memory stream, or a temporary file when there are no bytes. It returns a
// value, so it cannot use ASSERT; it records the failure and returns an outcome that is not
// accepted and has an empty message.
WavOutcome read_wav(const Bytes& bytes) {
    const Input in(bytes);
    if (in.get() == nullptr) {
        ADD_FAILURE() << "could not open the input stream";
        return {};
    }
    return read_wav(in);
}

// The expected texts are spelled out here and not taken from the library, so a reworded message in
// the reader fails these tests.
constexpr const char* kNotRiff = "File does not contain a RIFF header!";
constexpr const char* kNotWave = "File does not contain a WAVE Header!";
constexpr const char* kNoFmt = "Could not find the fmt chunk in the WAV header!";
constexpr const char* kNotPcm = "WAV file contains non PCM data!";
// Also the expected message for six channels and for a channel count cut off by the end of the
// file, not just for one channel.
constexpr const char* kNotStereo =
    "This is a Mono WAV file. Tolvo can only compress stereo files.";
constexpr const char* kNoData = "Could not find the data chunk in the WAV header!";
constexpr const char* kEmptyData = "WAV file contains NO PCM data!";
// Shows the rate as read, so a header that ends before its rate field is expected to report 0 hz.
std::string rate_message(unsigned long hz) {
    return "Tolvo can only compress 44100 hz WAV Files. This one is " + std::to_string(hz) +
           " hz.";
}
std::string bits_message(long bits) {
    return "Tolvo can only compress 16 bit data files. This one is " + std::to_string(bits) +
           " bits.";
}

// One malformed WAV file and the exact text that must refuse it. The message is a std::string
// because the rate and bits texts are put together at run time.
struct RefusalCase {
    const char* name;
    Bytes bytes;
    std::string message;
};

// Runs each row through a fresh stream and context. Plain EXPECT checks let the later rows run
// after a mismatch, and the trace puts the row's name in the failure text.
void expect_refusals(const std::vector<RefusalCase>& cases) {
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const WavOutcome r = read_wav(c.bytes);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.status, kExitFileFailed);
    }
}

// Each row breaks its own field and every field read after it, so a check
// made out of order shows up as the wrong message.
TEST(WavHeaderRefusal, EachCheckInOrderWithItsMessage) {
    // Each of these three chunks is right up to one field and wrong from there on. With
    // bad_from_tag the tag 3 must be reported although the mono, 48000 Hz and 24-bit values are
    // wrong too; bad_from_channels repairs the tag, so mono is the first fault, and bad_from_rate
    // repairs the channels as well.
    const FmtChunk bad_from_tag = make_fmt(3, 1, 48000, 24);
    const FmtChunk bad_from_channels = make_fmt(1, 1, 48000, 24);
    const FmtChunk bad_from_rate = make_fmt(1, 2, 48000, 24);
    // The search for chunks runs forward only: a data chunk in front of fmt is skipped while fmt
    // is being looked for and is not returned to, so that row ends with the missing-data message.
    // A data chunk that is found but has length 0 gets a message of its own.
    const std::vector<RefusalCase> cases = {
        {"RIFX instead of RIFF, WAVE also wrong",
         WavBuilder().ids("RIFX", "AVI ").fmt(bad_from_tag).data(kPayload).bytes(), kNotRiff},
        {"AVI form instead of WAVE",
         WavBuilder().ids("RIFF", "AVI ").fmt(bad_from_tag).data(kPayload).bytes(), kNotWave},
        {"no fmt chunk, only data", WavBuilder().data(kPayload).bytes(), kNoFmt},
        {"no chunk at all after WAVE", WavBuilder().bytes(), kNoFmt},
        {"IEEE float tag 3, also mono 48000 Hz 24 bits",
         WavBuilder().fmt(bad_from_tag).data(kPayload).bytes(), kNotPcm},
        {"fmt length 14 below the 16 bytes of PCM",
         WavBuilder().fmt(make_fmt(1, 2, 44100, 16, 14)).data(kPayload).bytes(), kNotPcm},
        {"mono, also 48000 Hz 24 bits",
         WavBuilder().fmt(bad_from_channels).data(kPayload).bytes(), kNotStereo},
        {"six channels", WavBuilder().fmt(make_fmt(1, 6, 44100, 16)).data(kPayload).bytes(),
         kNotStereo},
        {"48000 Hz, also 24 bits", WavBuilder().fmt(bad_from_rate).data(kPayload).bytes(),
         rate_message(48000)},
        {"24 bits", WavBuilder().fmt(make_fmt(1, 2, 44100, 24)).data(kPayload).bytes(),
         bits_message(24)},
        {"no data chunk, a fact chunk then the end",
         WavBuilder().fmt(kPcm).chunk("fact", {4, 0, 0, 0}).bytes(), kNoData},
        {"data chunk only before the fmt chunk",
         WavBuilder().data(kPayload).fmt(kPcm).bytes(), kNoData},
        {"data length 0", WavBuilder().fmt(kPcm).data({}).bytes(), kEmptyData},
    };
    expect_refusals(cases);
}

// A successful read: the fields the reader fills and the offset of the first
// data byte, checked through what the stream delivers next.
struct AcceptCase {
    // The expected header values that differ between rows are stored here; those common to all
    // accepted files are written out in expect_accepted.
    const char* name;
    Bytes bytes;
    uint32_t fmt_length;
    // The tag as stored in the file: an extensible header keeps 0xFFFE here and is not rewritten
    // to 1.
    uint16_t format_tag;
    // Counted from the start of the file: 12 bytes of RIFF header, then 8 bytes plus the
    // even-rounded body for each chunk, then the 8 bytes in front of the data. A LIST of 18 bytes
    // before a 16-byte fmt gives 12 + 26 + 24 + 8 = 70.
    size_t data_offset;
};

// Checks the parsed fields and then the position of the stream. Rows here must carry kPayload as
// their data and end with it, since the data length is compared with its size.
void expect_accepted(const std::vector<AcceptCase>& cases) {
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const WavOutcome r = read_wav(c.bytes);
        // ASSERT leaves this function, so a refused row also ends the rows after it; its header
        // fields would not be worth comparing.
        ASSERT_TRUE(r.accepted) << r.message;
        const WavHeader& w = r.header;
        EXPECT_EQ(id4(w.riff_id), "RIFF");
        // The RIFF length leaves out its own id and length field, 8 bytes together: the canonical
        // file of 44 + 8 = 52 bytes states 44.
        EXPECT_EQ(w.riff_length, c.bytes.size() - 8);
        EXPECT_EQ(id4(w.wave_id), "WAVE");
        EXPECT_EQ(id4(w.fmt_id), "fmt ");
        EXPECT_EQ(w.fmt_length, c.fmt_length);
        EXPECT_EQ(w.format_tag, c.format_tag);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.sample_rate, 44100u);
        EXPECT_EQ(w.byte_rate, 176400u);
        EXPECT_EQ(w.block_align, 4);
        EXPECT_EQ(w.bits_per_sample, 16);
        EXPECT_EQ(id4(w.data_id), "data");
        EXPECT_EQ(w.data_length, kPayload.size());
        // Comparing the remaining bytes with the tail of the input proves the offset: if a pad
        // byte were missed, the result would begin one byte early and be one byte longer.
        EXPECT_EQ(r.rest, Bytes(c.bytes.begin() + static_cast<long>(c.data_offset), c.bytes.end()));
    }
}

TEST(WavHeaderChunks, ForeignChunksAndLongFmtAreSkipped) {
    // Three bytes of body take 8 + 3 + 1 = 12 bytes in the file, because chunks start at even
    // offsets while the stored length stays 3. A reader that trusts the length alone would look
    // for the next id one byte too soon.
    const Bytes odd3 = {0xA1, 0xA2, 0xA3};
    // A realistic LIST body of 18 bytes: the list type, then one nested entry with its id, a
    // length of 6 and a zero-terminated text. The reader has to pass over the nested entry as part
    // of the LIST.
    const Bytes info = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 6, 0, 0, 0,
                        't', 'o', 'l', 'v', 'o', 0};
    // In the offset sums 12 is the RIFF header, 24 a fmt chunk of 8 + 16 bytes and the final 8 the
    // data chunk's id and length. The fmt rows of 17, 18 and 40 bytes check that whatever follows
    // the 16 PCM bytes is skipped.
    const std::vector<AcceptCase> cases = {
        {"canonical 44 bytes", wavgen::canonical_wav(kPayload), 16, 1, 44},
        {"LIST before fmt", WavBuilder().chunk("LIST", info).fmt(kPcm).data(kPayload).bytes(),
         16, 1, 12 + 8 + 18 + 24 + 8},
        {"fact between fmt and data",
         WavBuilder().fmt(kPcm).chunk("fact", {0x10, 0x27, 0, 0}).data(kPayload).bytes(), 16, 1,
         12 + 24 + 12 + 8},
        {"odd LIST of 3 bytes and its pad byte",
         WavBuilder().chunk("LIST", odd3).fmt(kPcm).data(kPayload).bytes(), 16, 1,
         12 + 12 + 24 + 8},
        {"odd fact of 3 bytes and its pad byte",
         WavBuilder().fmt(kPcm).chunk("fact", odd3).data(kPayload).bytes(), 16, 1,
         12 + 24 + 12 + 8},
        {"odd fmt of 17 bytes and its pad byte",
         WavBuilder().fmt(make_fmt(1, 2, 44100, 16, 17)).data(kPayload).bytes(), 17, 1,
         12 + 8 + 18 + 8},
        {"fmt of 18 bytes", WavBuilder().fmt(make_fmt(1, 2, 44100, 16, 18)).data(kPayload).bytes(),
         18, 1, 12 + 26 + 8},
        {"fmt of 40 bytes with tag 1",
         WavBuilder().fmt(make_fmt(1, 2, 44100, 16, 40)).data(kPayload).bytes(), 40, 1,
         12 + 48 + 8},
    };
    expect_accepted(cases);
}

TEST(WavHeaderExtensible, PcmSubFormatAcceptedLikeTagOne) {
    FmtChunk odd_length = FmtChunk::extensible();
    // An odd length one above the usual 40: the body then takes 42 bytes with its pad, so the data
    // starts at 12 + 8 + 42 + 8 = 70.
    odd_length.length = 41;
    const std::vector<AcceptCase> cases = {
        {"40-byte extensible PCM",
         WavBuilder().fmt(FmtChunk::extensible()).data(kPayload).bytes(), 40, 0xFFFE, 12 + 48 + 8},
        {"41-byte extensible PCM and its pad byte",
         WavBuilder().fmt(odd_length).data(kPayload).bytes(), 41, 0xFFFE, 12 + 8 + 42 + 8},
        {"extensible PCM behind a LIST chunk",
         WavBuilder().chunk("LIST", {'I', 'N', 'F', 'O'}).fmt(FmtChunk::extensible())
             .data(kPayload).bytes(),
         40, 0xFFFE, 12 + 12 + 48 + 8},
    };
    expect_accepted(cases);
}

TEST(WavHeaderExtensible, OtherSubFormatsRefusedAsNonPcm) {
    // Each variant starts from the chunk accepted in the test above and changes one thing, so the
    // refusal can only come from that change. The tag 0xFFFE alone does not make a file PCM; the
    // whole 16-byte sub-format must match.
    FmtChunk ieee_float = FmtChunk::extensible();
    ieee_float.sub_format[0] = 0x03;  // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    FmtChunk wrong_tail = FmtChunk::extensible();
    wrong_tail.sub_format[15] = 0x72;  // code 1, but not the PCM GUID
    FmtChunk sixteen_bytes = FmtChunk::extensible();
    sixteen_bytes.length = 16;  // no room for the sub-format
    FmtChunk eighteen_bytes = FmtChunk::extensible();
    eighteen_bytes.length = 18;
    const std::vector<RefusalCase> cases = {
        {"IEEE float sub-format", WavBuilder().fmt(ieee_float).data(kPayload).bytes(), kNotPcm},
        {"GUID with the PCM code but another tail",
         WavBuilder().fmt(wrong_tail).data(kPayload).bytes(), kNotPcm},
        {"extensible tag in a 16-byte fmt",
         WavBuilder().fmt(sixteen_bytes).data(kPayload).bytes(), kNotPcm},
        {"extensible tag in an 18-byte fmt",
         WavBuilder().fmt(eighteen_bytes).data(kPayload).bytes(), kNotPcm},
    };
    expect_refusals(cases);
}

// The expected message for a canonical header cut after n bytes: that of the
// field the cut falls in. A field not read is left at 0, which is what the
// rate and bits messages show.
std::string cut_message(size_t n) {
    // The limits are the end offsets of the fields, tested in rising order, so the first match is
    // the field that is incomplete. A cut at 23 leaves half of the channel count and gives the
    // stereo message. A cut at 30 falls in byte_rate, which is not checked, so the missing bits
    // value is reported as 0.
    if (n < 4) return kNotRiff;        // riff_id
    if (n < 12) return kNotWave;       // riff_length (unchecked), wave_id
    if (n < 16) return kNoFmt;         // fmt_id
    if (n < 22) return kNotPcm;        // fmt_length, format_tag
    if (n < 24) return kNotStereo;     // channels
    if (n < 28) return rate_message(0);  // sample_rate
    if (n < 36) return bits_message(0);  // byte_rate, block_align (unchecked), bits
    // Cuts from 36 to 43 bytes end up here: a data id without its complete length counts as no
    // data chunk.
    return kNoData;                    // data_id, data_length
}

TEST(WavHeaderTruncation, EveryCutGivesTheMessageOfItsField) {
    // 1044 bytes in all, so each cut below 44 removes part of the header as well as all the
    // samples.
    const Bytes whole = wavgen::canonical_wav(Bytes(1000, 0x5A));
    for (size_t n = 0; n < 44; ++n) {
        SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
        const WavOutcome r = read_wav(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.message, cut_message(n));
    }
    // The whole header without its samples is still a header.
    const WavOutcome r = read_wav(Bytes(whole.begin(), whole.begin() + 44));
    ASSERT_TRUE(r.accepted) << r.message;
    // The length comes from the header and is not compared with what the stream still holds: 1000
    // is reported although no sample follows.
    EXPECT_EQ(r.header.data_length, 1000u);
    EXPECT_TRUE(r.rest.empty());
}

// data_length 0xFFFFFFFF: the length was never filled in.
TEST(WavHeaderUnknownLength, RegularFileTakesTheRestOfTheFile) {
    // An odd count written without a pad byte (Pad::no), so the file ends on its last data byte.
    // With padding the rest of the file would be 8 bytes and the expected length would no longer
    // be the 7 bytes of data.
    const Bytes odd7 = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* name;
        Bytes bytes;
        size_t data_offset;
    };
    const Case cases[] = {
        {"canonical header, 1000 bytes of data",
         WavBuilder().fmt(kPcm).data(Bytes(1000, 0x5A), 0xFFFFFFFFu).bytes(), 44},
        {"LIST first, 7 bytes of data",
         WavBuilder().chunk("LIST", {'I', 'N', 'F', 'O'}).fmt(kPcm)
             .data(odd7, 0xFFFFFFFFu, WavBuilder::Pad::no).bytes(),
         56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Input file(c.bytes, Input::Kind::regular_file);
        ASSERT_NE(file.get(), nullptr);
        const WavOutcome r = read_wav(file);
        ASSERT_TRUE(r.accepted) << r.message;
        // The marker must have been replaced by the size of the file less the data offset: 1044 -
        // 44 = 1000 in the first row, 63 - 56 = 7 in the second. Taking 44 as a fixed offset would
        // give 19 in the second.
        EXPECT_EQ(r.header.data_length, c.bytes.size() - c.data_offset);
        EXPECT_EQ(r.rest, Bytes(c.bytes.begin() + static_cast<long>(c.data_offset), c.bytes.end()));
    }
}

TEST(WavHeaderUnknownLength, RegularFileWithNothingAfterTheHeaderIsEmpty) {
    // The file ends at byte 44, so the length worked out is 44 - 44 = 0 and gets the same refusal
    // as a stored length of 0.
    const Input file(WavBuilder().fmt(kPcm).data({}, 0xFFFFFFFFu).bytes(),
                     Input::Kind::regular_file);
    ASSERT_NE(file.get(), nullptr);
    const WavOutcome r = read_wav(file);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.message, kEmptyData);
}

TEST(WavHeaderUnknownLength, MemoryStreamKeepsTheMarker) {
    // The same bytes as in the first regular-file row, now through fmemopen. The file is still
    // accepted, and whoever reads the samples has to go on to the end of the stream, as the length
    // field says nothing.
    const Bytes bytes = WavBuilder().fmt(kPcm).data(Bytes(1000, 0x5A), 0xFFFFFFFFu).bytes();
    const WavOutcome r = read_wav(bytes);
    ASSERT_TRUE(r.accepted) << r.message;
    EXPECT_EQ(r.header.data_length, 0xFFFFFFFFu);
    EXPECT_EQ(r.rest, Bytes(1000, 0x5A));
}

TEST(WavHeaderRecordings, AllAcceptedWithTheStreamAtByte44) {
    const std::filesystem::path dir = TOLVO_AUDIO_DIR;
    // With an error_code is_directory reports a missing path as false and does not throw, so the
    // assertion can name the directory.
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::is_directory(dir, ec)) << "no recordings: " << dir << " is absent";
    // Counted so that a directory without recordings fails at the end and does not pass with
    // nothing checked.
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The comparison is case-sensitive, so a file ending in .WAV is passed over and not
        // counted.
        if (entry.path().extension() != ".wav") continue;
        ++seen;
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        const File file(std::fopen(path.c_str(), "rb"));
        ASSERT_NE(file.get(), nullptr);
        const auto size = static_cast<uint64_t>(std::filesystem::file_size(entry.path()));
        // Calls the parser directly and not through read_wav, which would load the samples of each
        // recording into memory and move the position that is checked below.
        RunContext ctx;
        ctx.in_file = file.get();
        ctx.in_name = path;
        WavHeader w{};
        try {
            parse_wave_header(&w, &ctx);
        } catch (const TolvoError&) {
            ADD_FAILURE() << "refused: " << ctx.error_message;
            // The header is incomplete after a refusal, so its checks are skipped, but the
            // remaining recordings are still tried.
            continue;
        }
        // These three checks hold only for files with the canonical 44-byte header and nothing
        // behind the samples. A recording with an extra chunk could be read correctly and still
        // fail here, so it does not belong in this directory.
        EXPECT_EQ(w.riff_length, size - 8);
        EXPECT_EQ(w.data_length, size - 44);
        EXPECT_EQ(std::ftell(file.get()), 44);
    }
    EXPECT_GT(seen, 0) << "no .wav file in " << dir;
}

// The RIFF length is the data length plus 36 while that fits 32 bits, and
// the largest length beyond (it must not wrap to a tiny number).
TEST(WavHeaderWriter, RiffLengthNearFourGigabytes) {
    // 0xFFFFFFDA + 36 is 0xFFFFFFFE and 0xFFFFFFDB + 36 is exactly the largest 32-bit value. From
    // 0xFFFFFFDC on the sum would wrap, to 0 there and to 35 for 0xFFFFFFFF, so the result has to
    // stay at 0xFFFFFFFF. The data length itself is stored unchanged.
    const std::pair<uint32_t, uint32_t> kCases[] = {
        {0xFFFFFFDAu, 0xFFFFFFFEu}, {0xFFFFFFDBu, 0xFFFFFFFFu}, {0xFFFFFFDCu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (auto [data, riff] : kCases) {
        WavHeader w;
        create_wave_header(&w, data);
        EXPECT_EQ(w.riff_length, riff) << data;
        EXPECT_EQ(w.data_length, data);
    }
}

TEST(WavHeaderWriter, HeaderForThousandBytesFieldByField) {
    WavHeader w;
    std::memset(&w, 0xCD, sizeof w);  // every field must be written
    create_wave_header(&w, 1000);
    EXPECT_EQ(id4(w.riff_id), "RIFF");
    // The 1000 data bytes plus the 36 header bytes that follow the RIFF length field.
    EXPECT_EQ(w.riff_length, 1036u);
    EXPECT_EQ(id4(w.wave_id), "WAVE");
    EXPECT_EQ(id4(w.fmt_id), "fmt ");
    EXPECT_EQ(w.fmt_length, 16u);
    EXPECT_EQ(w.format_tag, 1);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.sample_rate, 44100u);
    EXPECT_EQ(w.byte_rate, 176400u);
    EXPECT_EQ(w.block_align, 4);
    EXPECT_EQ(w.bits_per_sample, 16);
    EXPECT_EQ(id4(w.data_id), "data");
    EXPECT_EQ(w.data_length, 1000u);

    uint8_t out[kWavHeaderBytes];
    // The same fill as for the struct: a byte that wave_header_bytes leaves out stays 0xCD and
    // breaks the comparison.
    std::memset(out, 0xCD, sizeof out);
    wave_header_bytes(&w, out);
    // Written byte by byte, so that the byte order and the lack of padding between fields are
    // checked independently of the machine's struct layout.
    const Bytes expected = {
        'R', 'I', 'F', 'F',      //  0 riff_id
        0x0C, 0x04, 0x00, 0x00,  //  4 riff_length 1036
        'W', 'A', 'V', 'E',      //  8 wave_id
        'f', 'm', 't', ' ',      // 12 fmt_id
        0x10, 0x00, 0x00, 0x00,  // 16 fmt_length 16
        0x01, 0x00,              // 20 format_tag 1, PCM
        0x02, 0x00,              // 22 channels 2
        0x44, 0xAC, 0x00, 0x00,  // 24 sample_rate 44100
        0x10, 0xB1, 0x02, 0x00,  // 28 byte_rate 176400
        0x04, 0x00,              // 32 block_align 4
        0x10, 0x00,              // 34 bits_per_sample 16
        'd', 'a', 't', 'a',      // 36 data_id
        0xE8, 0x03, 0x00, 0x00,  // 40 data_length 1000
    };
    EXPECT_EQ(Bytes(out, out + kWavHeaderBytes), expected);

    // The reader takes the written header back, followed by its 1000 bytes.
    Bytes file(kWavHeaderBytes + 1000, 0x5A);
    // Replaces the first 44 bytes of the fill with the written header; the other 1000 stay as
    // samples and match its data length.
    std::memcpy(file.data(), out, kWavHeaderBytes);
    const WavOutcome r = read_wav(file);
    ASSERT_TRUE(r.accepted) << r.message;
    EXPECT_EQ(r.header.data_length, 1000u);
    EXPECT_EQ(r.rest.size(), 1000u);
}

TEST(WavHeaderPrint, ShowHeaderPrintsEveryField) {
    const Input in(wavgen::canonical_wav(Bytes(1000, 0x5A)));
    ASSERT_NE(in.get(), nullptr);
    // Capturing covers the parser call alone and ends before the first assertion. A failed ASSERT
    // returns from the test at once, and standard output would otherwise stay redirected for the
    // tests that follow.
    testing::internal::CaptureStdout();
    const WavOutcome r = read_wav(in, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.accepted) << r.message;
    // The whole text is compared, down to the space that belongs to "fmt " and the blank last
    // line, so a changed label, column or order fails as well.
    EXPECT_EQ(printed,
              "Wave File Header:\n"
              "   RIFF Header                 : RIFF\n"
              "   File length (minus 8 bytes) : 1036 bytes\n"
              "   RIFF Type                   : WAVE\n"
              "   Next chunk (should be fmt)  : fmt \n"
              "   Length of fmt data          : 16 bytes\n"
              "   Format tag (1 = PCM)        : 1\n"
              "   Number of Channels          : 2\n"
              "   Sapmpes per second (hz)     : 44100\n"
              "   Average Bytes per Second\n"
              "    Sample Rate * Block Align  : 176400\n"
              "   Block Align\n"
              "    Channels * Bits/Sample / 8 : 4\n"
              "   Bits Per Sample             : 16\n"
              "   Next chunk (should be data) : data\n"
              "   Length of Data Block        : 1000\n"
              "\n");
}

TEST(WavHeaderPrint, NothingPrintedWithoutShowHeader) {
    const Input in(wavgen::canonical_wav(Bytes(1000, 0x5A)));
    ASSERT_NE(in.get(), nullptr);
    testing::internal::CaptureStdout();
    const WavOutcome r = read_wav(in, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.accepted) << r.message;
    EXPECT_EQ(printed, "");
}

// ---- compressed-file header ------------------------------------------------

// The fields of a compressed-file header, written here without the library.
struct TvoFields {
    // The defaults form a valid header, so a test needs to name only the fields it changes. The
    // magic must stay four characters long, or every later field would move.
    std::string magic = "TLVO";
    uint16_t header_version = 1;
    uint16_t encoder = 3;
    // The stored number, one higher than the one given to -pr: 6 here is printed as 5.
    uint16_t predictor = 6;
    uint16_t k_history = 32;
    uint32_t data_length = 1000;
    uint32_t frame_size = 1024;
    uint16_t use_stereo = 1;
    uint16_t reserved = 0;

    // The order of the calls is the file layout: magic at 0, four 16-bit fields at 4 to 10, the
    // 32-bit lengths at 12 and 16, two 16-bit fields at 20 and 22, 24 bytes in all.
    Bytes bytes() const {
        Bytes b(magic.begin(), magic.end());
        put16(b, header_version);
        put16(b, encoder);
        put16(b, predictor);
        put16(b, k_history);
        put32(b, data_length);
        put32(b, frame_size);
        put16(b, use_stereo);
        put16(b, reserved);
        return b;
    }
};

// A context whose coding settings differ from every value a header can
// carry, so a setting that is not copied shows.
RunContext sentinel_context(FILE* in) {
    RunContext ctx;
    ctx.in_file = in;
    ctx.in_name = "input.tvo";
    ctx.encoder = 0;
    ctx.predictor = 0;
    ctx.k_history_size = 0;
    ctx.frame_size = 0;
    // The header field is unsigned and 65535 is expected to be reported as such, so -1 cannot come
    // from a file. Zero would not do here, since it is a legal stereo setting.
    ctx.use_stereo = -1;
    return ctx;
}

// Holds the context as well as the header, because the parser must deliver the settings in both.
// The printed text is kept for refused headers too.
struct TvoOutcome {
    bool accepted = false;
    std::string message;
    int status = 0;
    TolvoFileHeader header{};
    RunContext ctx;
    std::string printed;
    long position = -1;  // stream position after an accepted header
};

// Parses a compressed-file header from memory and gathers all its effects. The stream is checked
// before capturing starts, so the early return does not leave standard output redirected.
TvoOutcome read_tvo(const Bytes& bytes, int show_header = 0, int to_stdout = 0) {
    TvoOutcome out;
    const Input in(bytes);
    if (in.get() == nullptr) {
        ADD_FAILURE() << "could not open the input stream";
        return out;
    }
    out.ctx = sentinel_context(in.get());
    out.ctx.show_header = show_header;
    out.ctx.to_stdout = to_stdout;
    testing::internal::CaptureStdout();
    try {
        parse_tolvo_header(&out.header, &out.ctx);
        out.accepted = true;
        // Has to be asked here, while the stream is still open; it is closed when this function
        // returns.
        out.position = std::ftell(in.get());
    } catch (const TolvoError& e) {
        out.message = out.ctx.error_message;
        out.status = e.status;
    }
    out.printed = testing::internal::GetCapturedStdout();
    // The stream belongs to the local Input and ends with it, so the returned context must not
    // keep a pointer to it.
    out.ctx.in_file = nullptr;
    return out;
}

// Applies an edit to a fresh set of defaults, so one row cannot influence another. The plain
// function pointer accepts only lambdas without captures, which keeps each row's values in the row
// itself.
TvoFields with(void (*edit)(TvoFields&)) {
    TvoFields f;
    edit(f);
    return f;
}

// Rows in check order; each breaks its own field and all later ones.
TEST(TolvoHeaderRefusal, EachCheckInOrderWithItsMessage) {
    const Bytes valid = TvoFields().bytes();
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // The value 65535 has all 16 bits set and is expected as -1 for the encoder, the predictor and
    // the K history, which is how a signed 16-bit number reads it, but as 65535 for the stereo
    // option. The limits are tested from just outside: encoder 4, predictor 7, K history 257 and
    // frame size 63.
    const Case cases[] = {
        {"23 bytes", Bytes(valid.begin(), valid.begin() + 23),
         "This file is not long enough to contain a Tolvo header!"},
        {"empty file", {}, "This file is not long enough to contain a Tolvo header!"},
        {"magic TLVA, every field bad",
         with([](TvoFields& f) {
             f.magic = "TLVA";
             f.encoder = 0;
             f.predictor = 0;
             f.k_history = 0;
             f.use_stereo = 2;
         }).bytes(),
         "File does not contain a TLVO header!"},
        {"magic in lower case", with([](TvoFields& f) { f.magic = "tlvo"; }).bytes(),
         "File does not contain a TLVO header!"},
        {"encoder 0, later fields bad",
         with([](TvoFields& f) {
             f.encoder = 0;
             f.predictor = 7;
             f.k_history = 0;
             f.use_stereo = 2;
         }).bytes(),
         "Invalid Encoder Version: 0."},
        {"encoder 4", with([](TvoFields& f) { f.encoder = 4; }).bytes(),
         "Invalid Encoder Version: 4."},
        {"encoder 65535", with([](TvoFields& f) { f.encoder = 65535; }).bytes(),
         "Invalid Encoder Version: -1."},
        {"predictor 0, later fields bad",
         with([](TvoFields& f) {
             f.predictor = 0;
             f.k_history = 257;
             f.use_stereo = 2;
         }).bytes(),
         "Invalid Predictor Version: 0."},
        {"predictor 7", with([](TvoFields& f) { f.predictor = 7; }).bytes(),
         "Invalid Predictor Version: 7."},
        {"predictor 65535", with([](TvoFields& f) { f.predictor = 65535; }).bytes(),
         "Invalid Predictor Version: -1."},
        {"k history 0, frame and stereo bad",
         with([](TvoFields& f) {
             f.k_history = 0;
             f.frame_size = 32;
             f.use_stereo = 2;
         }).bytes(),
         "Invalid K History Size: 0."},
        {"k history 257", with([](TvoFields& f) { f.k_history = 257; }).bytes(),
         "Invalid K History Size: 257."},
        {"k history 300", with([](TvoFields& f) { f.k_history = 300; }).bytes(),
         "Invalid K History Size: 300."},
        {"k history 65535", with([](TvoFields& f) { f.k_history = 65535; }).bytes(),
         "Invalid K History Size: -1."},
        {"frame 32 with predictor 6, stereo bad",
         with([](TvoFields& f) {
             // A frame of 32 is an error with predictor 6, whereas the acceptance test below shows
             // it being replaced by 1024 with predictor 2.
             f.frame_size = 32;
             f.use_stereo = 2;
         }).bytes(),
         "Invalid Frame Size: 32."},
        {"frame 63 with predictor 6", with([](TvoFields& f) { f.frame_size = 63; }).bytes(),
         "Invalid Frame Size: 63."},
        {"frame 0 with predictor 6", with([](TvoFields& f) { f.frame_size = 0; }).bytes(),
         "Invalid Frame Size: 0."},
        {"stereo 2", with([](TvoFields& f) { f.use_stereo = 2; }).bytes(),
         "Invalid Stereo Option: 2."},
        {"stereo 65535 with predictor 1 and frame 64",
         with([](TvoFields& f) {
             // With a frame of 64 the stereo value is checked for predictor 1 too; the acceptance
             // test has a stereo value of 5 passing with predictor 2 and a frame of 32.
             f.predictor = 1;
             f.frame_size = 64;
             f.use_stereo = 65535;
         }).bytes(),
         "Invalid Stereo Option: 65535."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TvoOutcome r = read_tvo(c.bytes);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.status, kExitFileFailed);
    }
}

TEST(TolvoHeaderAccept, SettingsCopiedIntoTheContext) {
    struct Case {
        const char* name;
        TvoFields fields;
        // Kept apart from the written field because the two can differ: frame sizes 32 and 0 in
        // the last two rows must come back as 1024.
        uint32_t frame_size;  // as kept in the header and the context
    };
    const Case cases[] = {
        {"defaults", TvoFields(), 1024},
        {"header version 7", with([](TvoFields& f) { f.header_version = 7; }), 1024},
        {"lower bounds, frame 64",
         with([](TvoFields& f) {
             f.encoder = 1;
             f.predictor = 1;
             f.k_history = 1;
             f.frame_size = 64;
             f.use_stereo = 0;
         }),
         64},
        {"upper bounds, large frame and data length, reserved not read",
         with([](TvoFields& f) {
             // The frame size has its top bit set and the data length is the largest possible, so
             // a signed 32-bit step on the way would show as a changed value.
             f.encoder = 3;
             f.predictor = 6;
             f.k_history = 256;
             f.frame_size = 0x80000000u;
             f.data_length = 0xFFFFFFFFu;
             f.reserved = 0xBEEF;
         }),
         0x80000000u},
        {"frame 32 with predictor 2 becomes 1024, stereo 5 not checked",
         with([](TvoFields& f) {
             f.encoder = 2;
             f.predictor = 2;
             f.frame_size = 32;
             f.use_stereo = 5;
         }),
         1024},
        {"frame 0 with predictor 5 becomes 1024",
         with([](TvoFields& f) {
             f.predictor = 5;
             f.frame_size = 0;
             f.use_stereo = 0;
         }),
         1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.fields.bytes();
        // With more bytes available, a parser that reads too far ends at a position other than 24,
        // which the position check below catches.
        bytes.insert(bytes.end(), {0xAB, 0xCD});  // the stream that follows
        const TvoOutcome r = read_tvo(bytes);
        ASSERT_TRUE(r.accepted) << r.message;
        const tolvo_header_info& h = r.header.info;
        EXPECT_EQ(std::string(r.header.bytes, r.header.bytes + 4), "TLVO");
        // Version 7 comes back as stored: the header version is carried along and is no ground for
        // refusal.
        EXPECT_EQ(h.header_version, c.fields.header_version);
        EXPECT_EQ(h.encoder, c.fields.encoder);
        EXPECT_EQ(h.predictor, c.fields.predictor);
        EXPECT_EQ(h.k_history_size, c.fields.k_history);
        EXPECT_EQ(h.pcm_bytes, c.fields.data_length);
        EXPECT_EQ(h.frame_size, c.frame_size);
        EXPECT_EQ(h.stereo, c.fields.use_stereo);
        // The context is compared with the values written to the file, not with the parsed header,
        // so an error common to both copies cannot hide.
        EXPECT_EQ(r.ctx.encoder, c.fields.encoder);
        EXPECT_EQ(r.ctx.predictor, c.fields.predictor);
        EXPECT_EQ(r.ctx.k_history_size, c.fields.k_history);
        EXPECT_EQ(r.ctx.frame_size, c.frame_size);
        EXPECT_EQ(r.ctx.use_stereo, c.fields.use_stereo);
        EXPECT_EQ(r.position, kTolvoHeaderBytes);
        EXPECT_EQ(r.printed, "");  // show_header is off
    }
}

// Builds the expected text for any settings. pr is the number as printed, one below the stored
// predictor. The data length is unsigned so that 0xFFFFFFFF reads 4294967295, while the header
// version is signed because 65535 is printed as -1.
std::string tolvo_print(int header_version, int encoder, int pr, unsigned long data_length,
                        int k_history, int use_stereo, long frame_size) {
    return "Tolvo File Header:\n"
           "   TLVO Header                 : TLVO\n"
           "   Tolvo Header Version        : " + std::to_string(header_version) + "\n" +
           "   Encoder Version             : " + std::to_string(encoder) + "\n" +
           "   Predictor Version           : " + std::to_string(pr) + "\n" +
           "   Length of Data Block        : " + std::to_string(data_length) + "\n" +
           "   K History Size              : " + std::to_string(k_history) + "\n" +
           "   Use Stereo Data for Comp    : " + std::to_string(use_stereo) + "\n" +
           "   Frame Size                  : " + std::to_string(frame_size) + "\n" +
           "\n";
}

TEST(TolvoHeaderPrint, DefaultFileShowsTheDefaultSettings) {
    // This file comes from the library's own writer with default settings, so the test also pins
    // those defaults. The expected text is spelled out in full, which keeps it independent of
    // tolvo_print.
    TolvoHeader written{};
    create_tolvo_header(&written, Settings{}, 1000);
    uint8_t bytes[kTolvoHeaderBytes];
    tolvo_header_bytes(&written, bytes);
    const TvoOutcome r = read_tvo(Bytes(bytes, bytes + kTolvoHeaderBytes), 1);
    ASSERT_TRUE(r.accepted) << r.message;
    // Predictor 6 is printed as its -pr number 5.
    EXPECT_EQ(r.printed,
              "Tolvo File Header:\n"
              "   TLVO Header                 : TLVO\n"
              "   Tolvo Header Version        : 1\n"
              "   Encoder Version             : 3\n"
              "   Predictor Version           : 5\n"
              "   Length of Data Block        : 1000\n"
              "   K History Size              : 32\n"
              "   Use Stereo Data for Comp    : 1\n"
              "   Frame Size                  : 1024\n"
              "\n");
}

TEST(TolvoHeaderPrint, PrintedValuesFollowTheHeader) {
    struct Case {
        const char* name;
        TvoFields fields;
        std::string expected;
    };
    // The first row shows that the values in use are printed: the stored frame size 32 appears as
    // the 1024 that replaces it. The predictors 2 and 1 appear as 1 and 0.
    const Case cases[] = {
        {"frame 32 with predictor 2 printed as 1024",
         with([](TvoFields& f) {
             f.header_version = 7;
             f.encoder = 2;
             f.predictor = 2;
             f.k_history = 200;
             f.data_length = 123456;
             f.frame_size = 32;
             f.use_stereo = 5;
         }),
         tolvo_print(7, 2, 1, 123456, 200, 5, 1024)},
        {"header version 65535 printed as -1, frame 64",
         with([](TvoFields& f) {
             f.header_version = 65535;
             f.encoder = 1;
             f.predictor = 1;
             f.k_history = 1;
             f.data_length = 0xFFFFFFFFu;
             f.frame_size = 64;
             f.use_stereo = 0;
         }),
         tolvo_print(-1, 1, 0, 4294967295ul, 1, 0, 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TvoOutcome r = read_tvo(c.fields.bytes(), 1);
        ASSERT_TRUE(r.accepted) << r.message;
        EXPECT_EQ(r.printed, c.expected);
    }
}

TEST(TolvoHeaderPrint, NothingPrintedWhenWritingToStandardOutput) {
    // Both options are on: show_header asks for the text, but to_stdout wins, since text printed
    // there would be mixed with the output data.
    const TvoOutcome r = read_tvo(TvoFields().bytes(), 1, 1);
    ASSERT_TRUE(r.accepted) << r.message;
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.ctx.frame_size, 1024u);  // the settings are still copied
    EXPECT_EQ(r.ctx.use_stereo, 1);
}

TEST(TolvoHeaderRoundTrip, CreateBytesParse) {
    // Each setting differs from its default, so a field filled from the defaults instead of the
    // argument shows. The expected numbers 2 and 4 tie the enumerators dual_k and order3 to their
    // values in the file.
    Settings settings;
    settings.encoder = Encoder::dual_k;
    settings.predictor = PredictorMode::order3;
    settings.k_history_size = 200;
    settings.frame_size = 4096;
    settings.stereo = Stereo::none;
    TolvoHeader h;
    std::memset(&h, 0xCD, sizeof h);  // every field must be written
    // Four different bytes, so a wrong byte order cannot give the same result.
    create_tolvo_header(&h, settings, 0x12345678u);
    EXPECT_EQ(id4(h.magic), "TLVO");
    EXPECT_EQ(h.header_version, 1);
    EXPECT_EQ(h.encoder_version, 2);
    EXPECT_EQ(h.predictor_version, 4);
    EXPECT_EQ(h.k_history_size, 200);
    EXPECT_EQ(h.data_length, 0x12345678u);
    EXPECT_EQ(h.frame_size, 4096u);
    EXPECT_EQ(h.use_stereo, 0);
    EXPECT_EQ(h.reserved, 0);

    uint8_t out[kTolvoHeaderBytes];
    std::memset(out, 0xCD, sizeof out);
    tolvo_header_bytes(&h, out);
    const Bytes expected = {
        'T', 'L', 'V', 'O',      //  0 magic
        0x01, 0x00,              //  4 header_version 1
        0x02, 0x00,              //  6 encoder_version 2
        0x04, 0x00,              //  8 predictor_version 4 (-pr 3)
        0xC8, 0x00,              // 10 k_history_size 200
        0x78, 0x56, 0x34, 0x12,  // 12 data_length 0x12345678
        0x00, 0x10, 0x00, 0x00,  // 16 frame_size 4096
        0x00, 0x00,              // 20 use_stereo 0
        0x00, 0x00,              // 22 reserved
    };
    EXPECT_EQ(Bytes(out, out + kTolvoHeaderBytes), expected);

    // Parses the hand-written bytes and not the writer's output, so that reader and writer are
    // each held to the same fixed layout and cannot agree on a shared mistake.
    const TvoOutcome r = read_tvo(expected);
    ASSERT_TRUE(r.accepted) << r.message;
    EXPECT_EQ(Bytes(r.header.bytes, r.header.bytes + 4), Bytes(h.magic, h.magic + 4));
    const tolvo_header_info& info = r.header.info;
    EXPECT_EQ(info.header_version, h.header_version);
    EXPECT_EQ(info.encoder, h.encoder_version);
    EXPECT_EQ(info.predictor, h.predictor_version);
    EXPECT_EQ(info.k_history_size, h.k_history_size);
    EXPECT_EQ(info.pcm_bytes, h.data_length);
    EXPECT_EQ(info.frame_size, h.frame_size);
    EXPECT_EQ(info.stereo, h.use_stereo);
    // The header information carries the settings twice: above as the raw numbers of the file,
    // here as the constants of the public interface. Both must describe the same choice.
    EXPECT_EQ(info.settings.encoder, TOLVO_ENCODER_DUAL_K);
    EXPECT_EQ(info.settings.predictor, TOLVO_PREDICTOR_ORDER_3);
    EXPECT_EQ(info.settings.k_history_size, 200u);
    EXPECT_EQ(info.settings.frame_size, 4096u);
    EXPECT_EQ(info.settings.stereo, TOLVO_STEREO_NONE);
    EXPECT_EQ(r.ctx.encoder, 2);
    EXPECT_EQ(r.ctx.predictor, 4);
    EXPECT_EQ(r.ctx.k_history_size, 200);
    EXPECT_EQ(r.ctx.frame_size, 4096u);
    EXPECT_EQ(r.ctx.use_stereo, 0);
}

TEST(TolvoHeaderRoundTrip, CreateKeepsTheLow16BitsOfTheSettings) {
    Settings settings;
    // 65568, one bit more than the 16-bit field can hold: the upper part is dropped and 0x20, or
    // 32, is stored. The writer does not refuse such a value, so a range check has to happen
    // before it is called.
    settings.k_history_size = 0x10020;
    TolvoHeader h{};
    create_tolvo_header(&h, settings, 0);
    EXPECT_EQ(h.k_history_size, 0x20);
    EXPECT_EQ(h.use_stereo, 1);
}

}  // namespace
