/*
 * Helps tests drive the command-line program: it builds WAV data and headers, composes the text
 * expected from the program, starts it and collects what came of it. There are two ways to start
 * it: run goes through child::run, while run_fed spawns the program itself so that standard input
 * and output can be pipes or files. Both record how long the program took, and steady uses that to
 * remove the time-dependent parts of its output before a comparison. Problems in the setup are
 * mostly reported as test failures on the spot, and the caller still gets a result.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <regex>

namespace cli {
namespace {

// One entry per line without its newline, which usage() adds; an empty entry is a blank line.
const char* const kUsageLines[] = {
    "Useage:",
    "tolvo [MODE] [OPTION]... FILE",
    "",
    "Mode:",
    " -c   Compress a WAV file. This is the default if no mode is given.",
    "      A WAV file is the input and a TVO file is the output.",
    " -x   Extract a TVO file to a WAV.",
    " -s   Extract a TVO file to stdout.",
    "",
    "Options:",
    " -p   Display a progress bar and ending statistics during",
    "      compression/extraction.",
    "      Default is to display NO data whatsoever.",
    " -h   Display full WAV header if in Compress Mode.",
    "      Display full TOLVO header if in Uncompress (Extract) Mode.",
    " -v   Display Verbose performance/debugging data during",
    "      procesing. Enabling this also assumes and enables -p.",
    " -d   When encoding, delete the WAV file after the encode is",
    "      finished.",
    " -ns  Do NOT use similarities between stereo channels when",
    "      encoding. Note: This almost always results in worse",
    "      compression, so only use it if you know you need it.",
    "",
    "Predictors when encoding:",
    " -pr # Where # is:",
    "      0 Use Zero order predictors.",
    "      1 Use First order predictors.",
    "      2 Use Second order predictors.",
    "      3 Use Third order predictors.",
    "      4 Use predictive Predictors. The predictor uses the best",
    "      order predictors based on the LAST values.",
    "      5 Break the data stream down into frames, preprocess, and",
    "      use the best order predictors for that frame. Default.",
    " -fr # Where # is the frame size you want to use. Default 1024.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
    "Encoders used to compress:",
    " -en # Where # is:",
    "      1 Single K Pseudo Rice encoding.",
    "      2 Dual K Pseudo Rice encoding.",
    "      3 Dual K Pseudo Rice encoding with Variable History.",
    "      Defaiult. The Variable history size is setable via -kh",
    " -kh # Where # is the K history size you want to use. Default 32.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
};
// Catches a forgotten comma, which would silently join two neighbouring strings into one entry and
// make the count 46.
static_assert(std::size(kUsageLines) == 47);

std::string usage() {
    std::string text;
    for (const char* line : kUsageLines) text += std::string(line) + "\n";
    return text;
}

// Low byte first: 0x1234 is appended as 34 12.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

timeval now() {
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

}  // namespace

const std::string kBanner =
    "Tolvo 1.0  Copyright (c) 2026 the Tolvo developers. Free software, no warranty.\n"
    "Lossless compressor for CD audio: 16-bit stereo 44100 Hz WAV files.\n"
    "Compresses song.wav to song.tvo beside it; -x restores song.wav bit for bit.\n"
    "Run tolvo without arguments to see every option.\n";

// Must stay below kBanner: objects in one source file are initialised in the order of their
// definition, so above it this would read a string not yet constructed.
const std::string kBannerAndUsage = kBanner + usage();
const std::string kWavNameMessage = "Tolvo can only compress files that end in a .wav!\n";
const std::string kTvoNameMessage = "Tolvo can only uncompress files that end in a .tvo!\n";

std::string failure(const std::string& message) {
    return "\n" + message + "\nWas not able to finish. Exiting...\n";
}

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    // vsnprintf never writes past the buffer; a longer text is cut after 1023 characters.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Gives exactly the requested number of bytes, even if they don't make whole pairs. The music is
// made at least one pair too long and then cut: for 10 bytes, 4 pairs give 16 bytes, of which 10
// stay.
Bytes pcm_data(size_t bytes, uint64_t seed) {
    Bytes data = wavgen::pcm_bytes(wavgen::music((bytes + 3) / 4 + 1, seed));
    data.resize(bytes);
    return data;
}

Bytes pulse_wav(size_t pairs, size_t half_period) {
    return wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::square(pairs, half_period, true)));
}

// Reads a little-endian value; at() throws if the data ends too early. The top byte is cast before
// its shift because, as an int, a value of 0x80 or more would be shifted into the sign bit.
uint32_t u32_at(const Bytes& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
// Low byte first: 0x01020304 is appended as 04 03 02 01.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds the 24 bytes that stand before the coded data, the same 24 that compression_line
// subtracts. Values are written as given without a check, so a test can also make a header with
// unusual ones.
Bytes tolvo_header(uint16_t encoder, uint16_t predictor, uint16_t k_history, uint32_t data_length,
                   uint32_t frame_size, uint16_t stereo) {
    Bytes b = {'T', 'L', 'V', 'O'};
    put16(b, 1);
    put16(b, encoder);
    put16(b, predictor);
    put16(b, k_history);
    put32(b, data_length);
    put32(b, frame_size);
    put16(b, stereo);
    put16(b, 0);
    return b;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Lists directories as well as files, with paths relative to dir, so that listings of two
// different folders can be compared.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(e.path().lexically_relative(dir).string());
    return names;
}

std::map<std::string, Bytes> contents(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).string();
        // A directory gets an entry with no bytes, so a newly created one shows up in a
        // comparison, though it looks the same as an empty file.
        files[name] = e.is_regular_file() ? wavgen::read_file(e.path().string()) : Bytes{};
    }
    return files;
}

Batch synthetic_wavs(int count, const Args& options) {
    Batch b;
    b.args = options;
    for (int i = 0; i < count; ++i) {
        const std::string name = format("f%02d.wav", i);
        // Mixes sizes: mostly they grow by 3331 bytes, but one in nine is tiny. File 1 has 8331
        // bytes of data, file 2 has 11662, file 4 only 90 + 148 = 238. Many of them are not a
        // whole number of 4-byte pairs.
        const size_t length = i % 9 == 4 ? 90 + 37 * i : 5000 + 3331 * static_cast<size_t>(i);
        b.files.emplace_back(name, wavgen::canonical_wav(pcm_data(length, 100 + i)));
        // The names follow the options, in the same order as the files.
        b.args.push_back(name);
    }
    return b;
}

Result run(const fs::path& dir, const Args& args, mode_t mask) {
    child::Options o;
    o.umask = mask;
    const timeval before = now();
    Result r;
    // Assigns only the base part of the result; the timing fields are set below.
    static_cast<child::Outcome&>(r) = child::run(dir, args, o);
    const timeval after = now();
    // The difference of the whole-second counters, not the time rounded down: from 9.995 s to
    // 10.005 s it is 1, though only 10 ms passed. This makes it an upper limit for what a program
    // counting in whole seconds can print.
    r.clock_seconds = after.tv_sec - before.tv_sec;
    const long micros = r.clock_seconds * 1000000L + (after.tv_usec - before.tv_usec);
    // Quiet means that the run took less than 250 ms and did not cross a second boundary. steady
    // then accepts no progress line.
    r.quiet = r.clock_seconds == 0 && micros < 250000;
    if (r.exit_code == 126 || r.exit_code == 127) ADD_FAILURE() << "could not start " << TOLVO_BINARY;
    return r;
}

// Makes output comparable between runs: progress lines are removed, and a believable elapsed time
// is replaced by 0:00.
std::string steady(const Result& r, const std::string& text) {
    static const std::regex progress(
        "Progress:[ 0-9.]{6,}%   Time: [0-9]+:[0-9]{2}   "
        "(K:[ 0-9]{3,}   (Pd\\(mid,ave\\)|mid,ave):|K\\(m,a\\):[ 0-9]{3,},[ 0-9]{3,}   "
        "(Pd\\(m,a\\)|mid,ave):)[ 0-9-]{6,},[ 0-9-]{6,}\r");
    std::string without;
    std::regex_replace(std::back_inserter(without), text.begin(), text.end(), progress, "");
    // Checked before the times are touched, while a difference can only come from a removed
    // progress line.
    if (r.quiet && without != text)
        ADD_FAILURE() << "a progress line was printed within 250 ms of the start";

    static const std::regex elapsed("Total elapsed time: ([0-9]+):([0-9]{2})\n");
    std::string result;
    auto begin = without.cbegin();
    std::smatch m;
    while (std::regex_search(begin, without.cend(), m, elapsed)) {
        result.append(begin, m[0].first);
        const long seconds = std::stol(m[1].str()) * 60 + std::stol(m[2].str());
        // A time above what the clock allows stays in the text, so that a comparison with 0:00
        // fails. With clock_seconds at 1, "0:01" becomes "0:00" but "0:03" is kept.
        result += seconds <= r.clock_seconds ? std::string("Total elapsed time: 0:00\n") : m[0].str();
        begin = m[0].second;
    }
    // Adds the text after the last match, or the whole text if there was none.
    result.append(begin, without.cend());
    return result;
}

std::string wav_header_print(uint32_t data_length, uint32_t riff_length, uint32_t fmt_length,
                             int format_tag) {
    // A riff_length of 0 asks for the value of a canonical file, whose 44-byte header counts
    // without its first 8 bytes: 1000 bytes of data give 1036.
    if (riff_length == 0) riff_length = data_length + 36;
    return format(
        "Wave File Header:\n"
        "   RIFF Header                 : RIFF\n"
        "   File length (minus 8 bytes) : %u bytes\n"
        "   RIFF Type                   : WAVE\n"
        "   Next chunk (should be fmt)  : fmt \n"
        "   Length of fmt data          : %u bytes\n"
        "   Format tag (1 = PCM)        : %d\n"
        "   Number of Channels          : 2\n"
        "   Sapmpes per second (hz)     : 44100\n"
        "   Average Bytes per Second\n"
        "    Sample Rate * Block Align  : 176400\n"
        "   Block Align\n"
        "    Channels * Bits/Sample / 8 : 4\n"
        "   Bits Per Sample             : 16\n"
        "   Next chunk (should be data) : data\n"
        "   Length of Data Block        : %u\n\n",
        riff_length, fmt_length, format_tag, data_length);
}

std::string compression_line(size_t tvo_size, uint32_t data_length) {
    // The size without the 24-byte header, in 32-bit words. With a file of 5024 bytes for 10000
    // bytes of data this is 1250, and the line below gives 100 * 2500 / 5000 = 50.00%.
    const double words = static_cast<double>(tvo_size - 24) / 4;
    return format("\nCompression:%6.2f%% (of original file size)",
                  100.0 * (2.0 * words) / (0.5 * data_length));
}

// Runs the program with its input and output chosen by feed: an empty stdin_file means that
// feed.bytes go in through a pipe, an empty stdout_file that the output is collected in the
// result. Standard error is always collected.
Result run_fed(const fs::path& dir, const Args& args, const Feed& feed, mode_t mask) {
    Result r;
    // The child takes the umask from the process; no other thread here starts one meanwhile.
    struct Umask {
        mode_t before;
        // Set on construction and put back by the destructor, so the early returns below restore
        // the umask too.
        explicit Umask(mode_t m) : before(umask(m)) {}
        ~Umask() { umask(before); }
    } const scoped(mask);
    // A program that exits before it reads all its input closes the pipe:
    // the write below then fails with EPIPE instead of ending the tests.
    // Children start with every signal at its default.
    static const bool pipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipe_ignored;
    // A value of -1 marks a pipe end that is not in use; the closing loops and poll skip it.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2];
    const bool feeding = feed.stdin_file.empty();
    const bool collecting = feed.stdout_file.empty();
    // With O_CLOEXEC the child keeps only the copies made by dup2. If it also held the writing end
    // of its own standard input, it would never see the end of that input.
    if ((feeding && pipe2(in_pipe, O_CLOEXEC) != 0) || (collecting && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in_path = (dir / feed.stdin_file).string(), out_path = (dir / feed.stdout_file).string();
    if (feeding) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    }
    if (collecting) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Comes after the opens on purpose: actions run in the order they were added, and a relative
    // dir is already part of in_path and out_path, so changing directory first would apply it
    // twice.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> words = {TOLVO_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers refer to the strings in words, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all_default;
    sigemptyset(&none);
    sigfillset(&all_default);
    posix_spawnattr_setsigmask(&attr, &none);
    // An ignored signal stays ignored across exec, so without this the program would inherit the
    // ignored SIGPIPE from above.
    posix_spawnattr_setsigdefault(&attr, &all_default);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const timeval before = now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent gives up the child's ends. While it held a writing end of an output pipe, reading
    // would never reach the end and the loop below would not finish.
    for (const int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
        if (fd >= 0) close(fd);
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << TOLVO_BINARY;
        for (const int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
            if (fd >= 0) close(fd);
        return r;
    }
    // Feeds standard input while reading both outputs, so that neither side
    // waits on a full pipe.
    size_t fed = 0;
    int to_child = in_pipe[1];
    // Otherwise a write of more than the pipe can take would block here, while the program might
    // itself be waiting for its output to be read.
    if (to_child >= 0) fcntl(to_child, F_SETFL, O_NONBLOCK);
    // With nothing to send, closing at once lets the program see the end of its input.
    if (to_child >= 0 && feed.bytes.empty()) {
        close(to_child);
        to_child = -1;
    }
    int from_out = out_pipe[0], from_err = err_pipe[0];
    const timeval deadline{before.tv_sec + 120, before.tv_usec};
    bool killed = false;
    while (to_child >= 0 || from_out >= 0 || from_err >= 0) {
        // poll ignores entries with a negative descriptor and sets their revents to 0, so finished
        // streams need no special case.
        pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
        // Wakes up after 100 ms at the latest, so the deadline is checked even if the program
        // neither reads nor writes.
        poll(fds, 3, 100);
        const timeval t = now();
        if (!killed && (t.tv_sec > deadline.tv_sec || (t.tv_sec == deadline.tv_sec && t.tv_usec > deadline.tv_usec))) {
            // Sent once; the loop goes on to collect what is left in the pipes and ends when they
            // are closed.
            kill(pid, SIGKILL);
            killed = true;
            ADD_FAILURE() << "the program was still running after 120 s";
        }
        if (to_child >= 0 && fds[0].revents) {
            // May take just part of the data; fed remembers where the next write goes on.
            const ssize_t n = write(to_child, feed.bytes.data() + fed, feed.bytes.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == feed.bytes.size()) {
                close(to_child);  // an early exit of the program shows as EPIPE here
                to_child = -1;
            }
        }
        for (int k = 1; k < 3; ++k) {
            // A reference, so that setting fd to -1 below marks the stream itself as finished.
            int& fd = k == 1 ? from_out : from_err;
            if (fd < 0 || !fds[k].revents) continue;
            char piece[65536];
            const ssize_t n = read(fd, piece, sizeof piece);
            if (n > 0) {
                (k == 1 ? r.out : r.err).append(piece, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fd);
                fd = -1;
            }
        }
    }
    int status = 0;
    // Reached after both outputs have ended, so the program can't be stuck on a full pipe while it
    // is waited for.
    waitpid(pid, &status, 0);
    const timeval after = now();
    // A program ended by a signal has exit code -1 and the signal's number in term_signal; after a
    // normal exit term_signal is 0.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // The same timing rule as in run, so steady can treat both results alike.
    r.clock_seconds = after.tv_sec - before.tv_sec;
    const long micros = r.clock_seconds * 1000000L + (after.tv_usec - before.tv_usec);
    r.quiet = r.clock_seconds == 0 && micros < 250000;
    return r;
}

// Runs command in dir with the program's path in $TOLVO and returns the exit status, or -1 if the
// shell could not be started or did not exit normally. A failed cd gives 126. Both paths stand in
// single quotes and so must not contain one.
int shell(const fs::path& dir, const std::string& command) {
    // Separate lines, so that a command ending in & sends only itself to
    // the background.
    const std::string line = "export TOLVO='" + std::string(TOLVO_BINARY) + "'\ncd '" + dir.string() +
                             "' || exit 126\n" + command;
    const int status = std::system(line.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Searches PATH in order and returns the first match. If there is none, the test fails with a hint
// what to install, and the caller gets an empty string.
std::string required_program(const std::string& name, const std::string& debian_package) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // The <= also covers an empty entry at the very end. For "/usr/bin:/bin", 13 characters long,
    // the entries start at 0 and 9, and at = 14 ends the search.
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    ADD_FAILURE() << name << " is not on PATH: install Debian's " << debian_package;
    return "";
}

std::vector<fs::path> recordings() {
    fs::path dir = TOLVO_AUDIO_DIR;
    // Falls back to a folder beside the source tree if the configured one does not exist. If that
    // is missing too, the iterator below throws.
    if (!fs::exists(dir)) dir = fs::path(TOLVO_SOURCE_DIR) / ".." / "shared" / "audio";
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".wav") found.push_back(e.path());
    // Directory order is unspecified; sorting gives the tests the same sequence each time.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace cli
