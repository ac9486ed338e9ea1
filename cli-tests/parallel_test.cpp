// -j: files on worker threads give what one file at a time gives.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "cli_support.h"

namespace cli {
namespace {

struct CliParallel : CliTest {};

// Runs the batch one file at a time and with -j in two fresh folders and
// expects the same status, the same console text and the same files, byte
// for byte.
void expect_same_as_one_at_a_time(const fs::path& root, const Batch& batch, int jobs,
                                  const std::function<void(const fs::path&)>& prepare = {}) {
    const fs::path one = root / "one", many = root / "many";
    Result results[2];
    int k = 0;
    for (const fs::path& dir : {one, many}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, bytes] : batch.files) wavgen::write_file((dir / name).string(), bytes);
        if (prepare) prepare(dir);
        Args args = batch.args;
        if (dir == many) args.insert(args.begin(), {"-j", std::to_string(jobs)});
        results[k++] = run(dir, args);
    }
    EXPECT_EQ(results[1].exit_code, results[0].exit_code);
    EXPECT_EQ(steady(results[1], results[1].out), steady(results[0], results[0].out));
    EXPECT_EQ(results[1].err, results[0].err);
    const auto expected = contents(one), got = contents(many);
    std::set<std::string> names_one, names_many;
    for (const auto& [name, bytes] : expected) names_one.insert(name);
    for (const auto& [name, bytes] : got) names_many.insert(name);
    EXPECT_EQ(names_many, names_one);
    for (const auto& [name, bytes] : expected) {
        const auto it = got.find(name);
        if (it != got.end()) {
            EXPECT_TRUE(it->second == bytes) << name << " differs from the run without -j";
        }
    }
}

TEST_F(CliParallel, SameResultAsOneAtATime) {
    struct Case {
        const char* name;
        Batch batch;
        std::function<void(const fs::path&)> prepare;
        int exit_code;  // of both runs
    };
    auto spoil = [](const std::string& name, const Bytes& bytes) {
        return [=](const fs::path& dir) { wavgen::write_file((dir / name).string(), bytes); };
    };
    Batch renamed = synthetic_wavs(12);
    renamed.args[6] = "f06.wave";
    Batch twice = synthetic_wavs(3, {"-d"});
    Bytes cut_short = wavgen::canonical_wav(pcm_data(9000));
    cut_short.resize(5000);
    twice.args.insert(twice.args.begin() + 2, "f00.wav");

    const Case cases[] = {
        {"40 files", synthetic_wavs(40), {}, 0},
        {"40 files, -pr 4 -fr 333 -kh 7", synthetic_wavs(40, {"-pr", "4", "-fr", "333", "-kh", "7"}), {}, 0},
        {"40 files with their headers", synthetic_wavs(40, {"-h"}), {}, 0},
        {"40 files, -p", synthetic_wavs(40, {"-p"}), {}, 0},
        {"40 files, -d", synthetic_wavs(40, {"-d"}), {}, 0},
        {"a bad file in the middle", synthetic_wavs(40), spoil("f20.wav", Bytes(300, 'x')), 1},
        {"a bad file in the middle, -d", synthetic_wavs(40, {"-d"}), spoil("f17.wav", Bytes(50, 0)), 1},
        {"a short file in the middle", synthetic_wavs(40),
         spoil("f11.wav", cut_short), 1},
        {"a file that does not compress in the middle", synthetic_wavs(40), spoil("f13.wav", pulse_wav()), 1},
        {"a missing file in the middle", synthetic_wavs(40),
         [](const fs::path& dir) { fs::remove(dir / "f25.wav"); }, 1},
        {"the first file bad", synthetic_wavs(10), spoil("f00.wav", Bytes(10, 'R')), 1},
        {"the last file bad", synthetic_wavs(10), spoil("f09.wav", Bytes(10, 'R')), 1},
        {"a name without .wav in the middle", renamed, {}, 2},
        {"one file twice with -d", twice, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_as_one_at_a_time(dir_, c.batch, 8, c.prepare);
        const Result check = run(dir_ / "many", {"--version"});  // the folder is still usable
        EXPECT_EQ(check.exit_code, 0);
        fs::remove_all(dir_ / "one");
        fs::remove_all(dir_ / "many");
    }
    // Statuses as expected, on a fresh pair of runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir_ / "s");
        for (const auto& [name, bytes] : c.batch.files) wavgen::write_file((dir_ / "s" / name).string(), bytes);
        if (c.prepare) c.prepare(dir_ / "s");
        Args args = c.batch.args;
        args.insert(args.begin(), {"-j", "4"});
        EXPECT_EQ(run(dir_ / "s", args).exit_code, c.exit_code);
        fs::remove_all(dir_ / "s");
    }
}

// Extraction in parallel: the same WAV files, and a corrupt .tvo in the
// middle stops the run where it would stop without -j.
TEST_F(CliParallel, ExtractionSameAsOneAtATime) {
    const Batch wavs = synthetic_wavs(30);
    for (const auto& [name, bytes] : wavs.files) write(name, bytes);
    ASSERT_EQ(run(dir_, wavs.args).exit_code, 0);
    Batch tvos;
    tvos.args = {"-x"};
    for (const auto& [name, bytes] : wavs.files) {
        const std::string tvo = name.substr(0, name.size() - 3) + "tvo";
        tvos.files.emplace_back(tvo, read(tvo));
        tvos.args.push_back(tvo);
    }
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt file 13" : "all good");
        Batch b = tvos;
        if (corrupt) {
            Bytes& spoilt = b.files[13].second;
            std::fill(spoilt.begin() + 28, spoilt.end(), 0);
        }
        expect_same_as_one_at_a_time(dir_ / "x", b, 8);
        for (const auto& [name, bytes] : wavs.files) {
            const fs::path restored = dir_ / "x" / "many" / name;
            if (fs::exists(restored)) {
                EXPECT_TRUE(wavgen::read_file(restored.string()) == bytes) << name;
            }
        }
        fs::remove_all(dir_ / "x");
    }
}

// The eight recordings compressed with -j 8 and without give the same bytes
// and the same text.
TEST_F(CliParallel, RecordingsSameAsOneAtATime) {
    const fs::path audio = TOLVO_AUDIO_DIR;
    ASSERT_TRUE(fs::is_directory(audio)) << "no recordings in " << audio;
    Batch b;
    b.args = {"-h"};
    for (const auto& e : fs::directory_iterator(audio)) {
        if (e.path().extension() != ".wav") continue;
        b.files.emplace_back(e.path().filename().string(), wavgen::read_file(e.path().string()));
        b.args.push_back(e.path().filename().string());
    }
    ASSERT_FALSE(b.files.empty()) << "no .wav files in " << audio;
    expect_same_as_one_at_a_time(dir_, b, 8);
}

// The PCM data of the eight recordings, one after another, `times` over: a
// file far longer than the short ones after it.
Bytes long_recording(int times) {
    const fs::path audio = TOLVO_AUDIO_DIR;
    Bytes pcm;
    for (const auto& e : fs::directory_iterator(audio)) {
        if (e.path().extension() != ".wav") continue;
        const Bytes wav = wavgen::read_file(e.path().string());
        // The data chunk after a canonical header.
        if (wav.size() > 44) pcm.insert(pcm.end(), wav.begin() + 44, wav.end());
    }
    pcm.resize(pcm.size() / 4 * 4);
    Bytes all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), pcm.begin(), pcm.end());
    return all;
}

// A long first file and short ones after it: the short ones are coded and
// finished while the first is still coding, and wait for their turn. Their
// outputs, failures, texts and -d's removals must still be those of one
// file at a time, also when a waiting file fails to go in place.
TEST_F(CliParallel, ShortFilesWaitForALongFirstOne) {
    const Bytes first = wavgen::canonical_wav(long_recording(3));
    ASSERT_GT(first.size(), 20u << 20);
    struct Case {
        const char* name;
        Args options;
        std::function<void(const fs::path&)> prepare;
    };
    auto spoil = [](const std::string& name) {
        return [=](const fs::path& dir) { wavgen::write_file((dir / name).string(), Bytes(300, 'x')); };
    };
    // The output's name taken by a folder: the rename fails, in its turn.
    auto block = [](const std::string& name) {
        return [=](const fs::path& dir) { fs::create_directory(dir / name); };
    };
    const Case cases[] = {
        {"all good", {}, {}},
        {"all good, -v", {"-v"}, {}},
        {"all good, -d", {"-d"}, {}},
        {"all good, -d -v", {"-d", "-v"}, {}},
        {"a bad later file", {}, spoil("f05.wav")},
        {"a bad later file, -d", {"-d"}, spoil("f05.wav")},
        {"a later file missing", {"-v"}, [](const fs::path& dir) { fs::remove(dir / "f08.wav"); }},
        {"a waiting output blocked", {}, block("f03.tvo")},
        {"a waiting output blocked, -v", {"-v"}, block("f03.tvo")},
        {"a waiting output blocked, -d -v", {"-d", "-v"}, block("f03.tvo")},
        {"the long file's output blocked, -d", {"-d"}, block("long.tvo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Batch b = synthetic_wavs(14, c.options);
        b.files.insert(b.files.begin(), {"long.wav", first});
        b.args.insert(b.args.begin() + static_cast<long>(c.options.size()), "long.wav");
        expect_same_as_one_at_a_time(dir_, b, 4, c.prepare);
        fs::remove_all(dir_ / "one");
        fs::remove_all(dir_ / "many");
    }
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The state letter of a /proc stat file (after the name in parentheses),
// or 0 when it can't be read: the task is gone.
char state_in(const fs::path& stat) {
    const std::string line = first_line(stat);
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '\0';
}

// Whether every thread of child `pid` is stopped (or it is gone): the
// kernel reports the stop of the whole group to the parent, and each
// thread shows it in /proc; either is enough.
bool all_stopped(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
        info.si_code == CLD_STOPPED)
        return true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const char state = state_in(task.path() / "stat");
        if (state != '\0' && state != 'T' && state != 't') return false;
    }
    return true;
}

bool ended(pid_t pid) {
    const char state = state_in(fs::path("/proc") / std::to_string(pid) / "stat");
    return state == '\0' || state == 'Z';
}

// Each thread of process `pid`: its state, where it sleeps in the kernel
// and the system call it is in, for a run that did not end.
std::string describe_threads(pid_t pid) {
    std::string out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const char state = state_in(task.path() / "stat");
        out += "  thread " + task.path().filename().string() + ": state " + (state ? std::string(1, state) : "?") +
               ", wchan " + first_line(task.path() / "wchan") + ", syscall " + first_line(task.path() / "syscall") +
               "\n";
        std::ifstream stack(task.path() / "stack");  // the kernel's side, readable as root
        for (std::string frame; std::getline(stack, frame);) out += "    " + frame + "\n";
    }
    return out.empty() ? "  (no threads listed)\n" : out;
}

// What the folder holds while the program is stopped: the outputs in
// place and the hidden temporary files.
struct Snapshot {
    std::set<std::string> outputs;
    int temporaries = 0;
};

Snapshot look(const fs::path& dir) {
    Snapshot s;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.front() == '.') {
            ++s.temporaries;
        } else if (e.path().extension() == ".tvo") {
            s.outputs.insert(name);
        }
    }
    return s;
}

// Feeds a named pipe as a slow WAV: the header and a first piece at once,
// the rest of `data_length` bytes of silence only once `release` is set
// (or the reader is gone), so a run on it cannot finish before the test
// has seen what it waits for, however loaded the machine is.
class HeldWav {
public:
    HeldWav(const fs::path& fifo, uint32_t data_length) {
        signal(SIGPIPE, SIG_IGN);  // a reader that is gone fails the writes instead
        if (mkfifo(fifo.c_str(), 0644) != 0) {
            ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
            return;
        }
        feeder_ = std::thread([this, fifo, data_length] { feed(fifo, data_length); });
    }
    ~HeldWav() {
        release();
        quit_ = true;
        if (feeder_.joinable()) feeder_.join();
    }
    void release() { released_ = true; }

private:
    void feed(const fs::path& fifo, uint32_t data_length) {
        // Without a reader a non-blocking open fails: wait for one, or quit.
        int fd = -1;
        while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (quit_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const Bytes header = wavgen::canonical_header(data_length);
        const std::vector<uint8_t> silence(1 << 16, 0);
        bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
        uint64_t left = data_length;
        for (int piece = 0; ok && left > 0; ++piece) {
            if (piece == 16)
                while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const size_t n = std::min<uint64_t>(left, silence.size());
            ok = ::write(fd, silence.data(), n) == static_cast<ssize_t>(n);  // EPIPE once the reader is gone
            left -= n;
        }
        close(fd);
    }

    std::atomic<bool> released_{false}, quit_{false};
    std::thread feeder_;
};

// Watches a -j 2 run on a long first file, held back by the test, and
// twelve short ones, stopping it again and again to look at the folder:
// the outputs in place are always those of the first files in argument
// order, and the short files' finished outputs wait beside the long one's,
// more than the two workers' at once (the workers go on to further files)
// but no more than the bound of twice the workers beyond the one in turn.
// Then the long file is let go to the end, or a signal while they wait
// removes every temporary file. A run that has not ended long after the
// long file was let go is killed and reported with what its threads were
// doing, instead of holding the suite.
TEST_F(CliParallel, FinishedOutputsWaitInOrderAndGoOnASignal) {
    constexpr int kWorkers = 2;
    constexpr auto kPatience = std::chrono::seconds(120);
    constexpr auto kGiveUp = std::chrono::seconds(240);
    const Batch shorts = synthetic_wavs(12);
    for (const bool signal_them : {false, true}) {
        SCOPED_TRACE(signal_them ? "SIGTERM while they wait" : "to the end");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        HeldWav held(path("long.wav"), 1u << 24);
        Args args = {"-j", std::to_string(kWorkers), "long.wav"};
        std::vector<std::string> order = {"long.tvo"};
        for (const auto& [name, bytes] : shorts.files) {
            write(name, bytes);
            args.push_back(name);
            order.push_back(name.substr(0, name.size() - 3) + "tvo");
        }
        const std::set<std::string> inputs = tree(dir_);
        const child::Started started = child::start(dir_, args);
        ASSERT_GT(started.pid, 0);
        const auto since = std::chrono::steady_clock::now();
        // False once the run is given up on: its threads noted, it killed.
        std::string hung;
        const auto watching = [&](pid_t pid) {
            if (hung.empty() && std::chrono::steady_clock::now() - since >= kGiveUp) {
                hung = describe_threads(pid);
                kill(pid, SIGKILL);
            }
            return hung.empty();
        };
        int most_temporaries = 0;
        bool signalled = false;
        while (!ended(started.pid) && watching(started.pid)) {
            kill(started.pid, SIGSTOP);
            // It may have ended before the signal came: a zombie never stops.
            // A stop not seen after a thousand looks is asked for again.
            for (int looks = 1; !all_stopped(started.pid) && !ended(started.pid) && watching(started.pid); ++looks) {
                if (looks % 1000 == 0) kill(started.pid, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            if (ended(started.pid) || !hung.empty()) break;
            const Snapshot s = look(dir_);
            size_t in_place = 0;
            while (in_place < order.size() && s.outputs.count(order[in_place])) ++in_place;
            EXPECT_EQ(s.outputs.size(), in_place) << "an output went in place before an earlier one";
            most_temporaries = std::max(most_temporaries, s.temporaries);
            const bool waited = most_temporaries > kWorkers;
            if (signal_them && waited) {
                kill(started.pid, SIGTERM);
                signalled = true;
            } else if (waited || std::chrono::steady_clock::now() - since > kPatience) {
                held.release();
            }
            kill(started.pid, SIGCONT);
            // Every output in place: nothing is left to watch but the end.
            if (signalled || s.outputs.size() == order.size()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        held.release();
        child::Options watch;
        watch.tick = [&](pid_t pid) { watching(pid); };
        const child::Outcome r = child::finish(started, watch);
        if (!hung.empty()) {
            const Snapshot s = look(dir_);
            ADD_FAILURE() << "the run had not ended after " << kGiveUp.count() << " s, with "
                          << s.outputs.size() << " outputs in place and " << s.temporaries
                          << " temporary files:\n" << hung;
            continue;
        }
        EXPECT_GT(most_temporaries, kWorkers) << "no finished output waited while its worker went on";
        EXPECT_LE(most_temporaries, kWorkers + 2 * kWorkers + 1);
        if (signal_them) {
            EXPECT_TRUE(signalled);
            EXPECT_EQ(r.term_signal, SIGTERM);
            const Snapshot s = look(dir_);
            EXPECT_EQ(s.temporaries, 0) << "a temporary file was left behind";
            EXPECT_EQ(s.outputs, std::set<std::string>{}) << "the long file was still coding";
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            std::set<std::string> all = inputs;
            all.insert(order.begin(), order.end());
            EXPECT_EQ(tree(dir_), all);
        }
    }
}

TEST_F(CliParallel, RefusedWithStandardOutput) {
    make_tvo("song.wav", pcm_data(4000));
    for (const Args& args : {Args{"-j", "2", "-s", "song.tvo"}, Args{"-s", "-j", "1", "song.tvo"}}) {
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Tolvo can't use -j when extracting to stdout!\n");
    }
}

}  // namespace
}  // namespace cli
