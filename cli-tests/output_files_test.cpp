// Output files: replacing an existing one, and the permissions it gets.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli_support.h"

namespace cli {
namespace {

// Checks what is left on disk after a run: the content of a replaced file, and the mode bits of a
// new one in both directions under two umasks.
struct CliOutputFiles : CliTest {};

TEST_F(CliOutputFiles, ExtractionReplacesAnExistingWav) {
    const Bytes wav = make_tvo("song.wav", pcm_data(40000));
    // The old file is longer than the 40044 bytes of the restored WAV, so a tail left in place
    // would make the comparison fail.
    write("song.wav", Bytes(100000, 0x33));
    const Result r = tolvo({"-x", "song.tvo"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(read("song.wav") == wav);
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
}

// The output takes its input's permission bits, whatever the umask: a
// private recording stays private, and a shared one stays shared.
TEST_F(CliOutputFiles, PermissionsFollowTheInput) {
    using P = fs::perms;
    const P cases[] = {
        P::owner_read | P::owner_write,
        P::owner_read | P::owner_write | P::group_read | P::others_read,
        P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read | P::others_write,
        P::owner_read | P::group_read,
    };
    // A plain create under umask 022 would turn 0666 into 0644, and under 077 into 0600, so the
    // wider modes show whether the bits are set explicitly.
    for (const mode_t mask : {022, 077}) {
        for (const P mode : cases) {
            SCOPED_TRACE(format("mode %03o, umask %03o", static_cast<unsigned>(mode), static_cast<unsigned>(mask)));
            write("song.wav", wavgen::canonical_wav(pcm_data(4000)));
            fs::permissions(path("song.wav"), mode);
            ASSERT_EQ(tolvo({"song.wav"}, mask).exit_code, 0);
            EXPECT_EQ(fs::status(path("song.tvo")).permissions(), mode) << "compressed file";
            // Were the WAV left here, its old mode could pass for one set by the extraction.
            fs::remove(path("song.wav"));
            // Setting the mode again makes the extraction half independent of the result of the
            // compression half.
            fs::permissions(path("song.tvo"), mode);
            ASSERT_EQ(tolvo({"-x", "song.tvo"}, mask).exit_code, 0);
            EXPECT_EQ(fs::status(path("song.wav")).permissions(), mode) << "restored file";
            fs::remove(path("song.wav"));
            fs::remove(path("song.tvo"));
        }
    }
}

}  // namespace
}  // namespace cli
