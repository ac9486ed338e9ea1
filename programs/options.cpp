// The command line: the banner, the usage text, and the options and file
// names of a run.
#include "options.h"

#include <tolvo/tolvo.h>

#include <cstdio>
#include <string>


namespace {

// Upper limit of -kh, also printed in its message.
constexpr int kMaxKHistory = 256;
// The -fr message spells this number out as text, so the two have to change together.
constexpr int kMinFrameSize = 64;

// The first entry doubles as the output of print_version, so the version has to stay there. Its
// two source lines are joined literals, one entry.
const char* const kBanner[] = {
    "Tolvo " TOLVO_STRINGIFY(TOLVO_VERSION_MAJOR) "." TOLVO_STRINGIFY(TOLVO_VERSION_MINOR)
    "  Copyright (c) 2026 the Tolvo developers. Free software, no warranty.",
    "Lossless compressor for CD audio: 16-bit stereo 44100 Hz WAV files.",
    "Compresses song.wav to song.tvo beside it; -x restores song.wav bit for bit.",
    "Run tolvo without arguments to see every option.",
};

// Each entry is one printed line without its line break; an empty entry prints a blank line. A
// refused command line shows this list but not kProgramOptions, which only print_help adds.
const char* const kUsage[] = {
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

// The program's own options, after the usage text in --help.
const char* const kProgramOptions[] = {
    "Options of this program:",
    " -j # Where # is the number of files to work on at once, 1 to",
    "      256. Default 1. The result is that of one file at a time.",
    "      Not with -s.",
    " -t   Test TVO files: decode each whole, write nothing, and print",
    "      the MD5 of its PCM data as md5sum does (for 16-bit stereo",
    "      the MD5 flac keeps: metaflac --show-md5sum). Every file is",
    "      tested; the status is 1 if any failed.",
    " -m LIST  With -c, write the MD5 of each file's PCM data and its",
    "      TVO name to LIST, as md5sum does. With -t, check the files",
    "      LIST names: NAME.tvo: OK or NAME.tvo: FAILED.",
    " -o NAME  Name the output of the one file given. Needed when the",
    "      input is standard input; -o - writes the TVO to stdout.",
    " -    As the file, standard input: a WAV file with -c (also one",
    "      of unknown length, from a pipe), a TVO file with -x, -s, -t.",
    " --help     Display this text. Only as the first argument.",
    " --version  Display the version. Only as the first argument.",
    "",
};

// Reads a decimal value the way formatted input does: leading blanks and a
// sign, then digits up to the first other character. Returns false when no
// digit follows; saturates far outside any accepted range.
bool read_number(const char* text, long long* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    // The sign is stepped over in either case, but only a minus sets the flag.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Catches an empty text, a lone sign and words. "12abc" passes and reads as 12.
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Stops growing once v reaches 2^40, so the last multiplication gives at most
        // 10995116277759 and cannot overflow. Further digits are skipped, and the value stays too
        // large for the callers' range checks.
        if (v < (1LL << 40)) v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

}  // namespace

void print_banner(FILE* out) {
    for (const char* line : kBanner) {
        std::fputs(line, out);
        std::fputc('\n', out);
    }
}

void useage(FILE* out) {
    for (const char* line : kUsage) {
        std::fputs(line, out);
        std::fputc('\n', out);
    }
}

// Fills the context from the options up to the first file argument. Returns 0 with arg_index set,
// 1 when there were no arguments and the usage text was printed, and -1 for a refused command line
// whose message is already out.
int parse_arg(RunContext* ctx, int argc, char** argv) {
    if (argc <= 1) {
        print_banner(stdout);
        useage(stdout);
        return 1;
    }
    ctx->mode = 0;
    ctx->progress = 0;
    ctx->verbose = 0;
    ctx->show_header = 0;
    ctx->to_stdout = 0;
    // Coding settings start from the library's defaults, so options that are not given leave them
    // as the library has them.
    const tolvo_settings defaults = library_defaults();
    ctx->k_history_size = static_cast<int32_t>(defaults.k_history_size);
    ctx->use_stereo = defaults.stereo;
    ctx->delete_input = 0;
    ctx->frame_size = defaults.frame_size;
    ctx->predictor = static_cast<uint16_t>(defaults.predictor);
    ctx->encoder = static_cast<uint16_t>(defaults.encoder);
    ctx->in_file = nullptr;
    ctx->out_file = nullptr;
    ctx->in_name.clear();
    ctx->out_name.clear();
    // -j accepts 1 and up, so 0 means it was not given.
    ctx->jobs = 0;
    ctx->test_files = 0;
    ctx->manifest_name.clear();
    ctx->named_output.clear();

    // A refused command line: the option's message (already formatted),
    // then the banner and the usage text.
    auto refuse = [&](const std::string& message) {
        // Chosen when the refusal happens: after an earlier -s the text goes to stderr, before it
        // to stdout.
        FILE* out = console(ctx);
        std::fputs(message.c_str(), out);
        print_banner(out);
        useage(out);
        return -1;
    };
    char message[128];

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_value =
            arg == "-pr" || arg == "-fr" || arg == "-en" || arg == "-kh" || arg == "-j";
        // Both are fresh for each argument, so a value read for one option cannot carry over to
        // the next.
        long long value = 0;
        bool number = false;
        if (takes_value) {
            if (i + 1 >= argc) return refuse("");  // like a missing file argument
            // The next argument is consumed whatever it looks like. In "-fr -p", the -p is taken
            // as the frame size, number stays false and the option's range message follows.
            number = read_number(argv[++i], &value);
        }
        if (arg == "-m" || arg == "-o") {
            if (i + 1 >= argc) return refuse("");
            (arg == "-m" ? ctx->manifest_name : ctx->named_output) = argv[++i];
            // An empty manifest_name stands for no -m at all in the check after the loop, so an
            // empty argument is refused here.
            if (argv[i][0] == '\0') {
                std::snprintf(message, sizeof message, "%s needs a file name!\n", arg.c_str());
                return refuse(message);
            }
        } else if (arg == "-c") {
            ctx->mode = 0;
            ctx->test_files = 0;
        } else if (arg == "-d") {
            ctx->delete_input = 1;
        } else if (arg == "-x") {
            ctx->mode = 1;
            ctx->test_files = 0;
        } else if (arg == "-s") {
            ctx->mode = 1;
            ctx->to_stdout = 1;
            ctx->test_files = 0;
        } else if (arg == "-t") {
            ctx->mode = 1;
            // Undoes an earlier -s, so that option no longer sends console text to stderr.
            ctx->to_stdout = 0;
            ctx->test_files = 1;
        } else if (arg == "-pr") {
            if (!number || value < 0 || value > 5) {
                std::snprintf(message, sizeof message, "Predictors must be between %d and %d!\n", 0, 5);
                return refuse(message);
            }
            // Stored one higher than typed: -pr 0 becomes 1 and -pr 5 becomes 6. The library's
            // default above is copied without this shift.
            ctx->predictor = static_cast<uint16_t>(value + 1);
        } else if (arg == "-fr") {
            // The upper limit also catches the saturated values of read_number. Rounding down to
            // even comes after the check and cannot go below the minimum, as 64 is even; 1025
            // becomes 1024.
            if (!number || value < kMinFrameSize || value > INT32_MAX)
                return refuse("Frames must be at least 64 long!\n");
            // A frame holds whole stereo pairs.
            ctx->frame_size = static_cast<uint32_t>(value) & ~1u;
        } else if (arg == "-en") {
            if (!number || value < 1 || value > 3) {
                std::snprintf(message, sizeof message, "Encoders must be between %d and %d!\n", 1, 3);
                return refuse(message);
            }
            // Kept as typed, without the shift the predictor gets.
            ctx->encoder = static_cast<uint16_t>(value);
        } else if (arg == "-kh") {
            if (!number || value < 1 || value > kMaxKHistory) {
                std::snprintf(message, sizeof message, "K history Size must be between 1 and %d\n", kMaxKHistory);
                return refuse(message);
            }
            ctx->k_history_size = static_cast<int32_t>(value);
        } else if (arg == "-j") {
            if (!number || value < 1 || value > kMaxJobs) {
                std::snprintf(message, sizeof message, "Threads must be between %d and %d!\n", 1, kMaxJobs);
                return refuse(message);
            }
            ctx->jobs = static_cast<int32_t>(value);
        } else if (arg == "-ns") {
            ctx->use_stereo = 0;
        } else if (arg == "-p") {
            ctx->progress = 1;
        } else if (arg == "-h") {
            ctx->show_header = 1;
        } else if (arg == "-v") {
            // Verbose output includes the progress display, so -v alone sets both.
            ctx->progress = 1;
            ctx->verbose = 1;
        } else {
            // The first argument that is no known option starts the files, and options after it
            // are not read as such. A lone "-" lands here, and so does an unknown option like -z,
            // which parse_files refuses for its missing extension.
            ctx->arg_index = i;
            return 0;
        }
    }
    // -t -m: the files to test are those the manifest names.
    if (ctx->test_files && !ctx->manifest_name.empty()) {
        // Leaves no file arguments: the count argc - arg_index is 0. A file name on the command
        // line would have returned from the loop before this.
        ctx->arg_index = argc;
        return 0;
    }
    // Options alone, with no file to work on.
    return refuse("");
}

// Checks the one argument at arg_index against the mode and sets in_name and from_stdin. Returns
// 0, or -1 once the message is printed. It looks at the name only and opens nothing.
int parse_files(RunContext* ctx, char** argv) {
    const std::string arg = argv[ctx->arg_index];
    ctx->from_stdin = arg == "-";
    if (ctx->from_stdin) {
        // A label in place of a path; from_stdin is what tells the two apart.
        ctx->in_name = "standard input";
        return 0;
    }
    const char* extension = ctx->mode == 0 ? ".wav" : ".tvo";
    // The last dot counts, so "a.b.wav" has the extension ".wav".
    const auto dot = arg.rfind('.');
    // Compares everything from the dot to the end, and case matters: "song.wavx" and "song.WAV"
    // are both refused.
    if (dot == std::string::npos || arg.compare(dot, std::string::npos, extension) != 0) {
        std::fputs(ctx->mode == 0 ? "Tolvo can only compress files that end in a .wav!\n"
                                  : "Tolvo can only uncompress files that end in a .tvo!\n",
                   console(ctx));
        return -1;
    }
    ctx->in_name = arg;
    return 0;
}

void print_help(FILE* out) {
    print_banner(out);
    useage(out);
    for (const char* line : kProgramOptions) {
        std::fputs(line, out);
        std::fputc('\n', out);
    }
}

void print_version(FILE* out) { std::fprintf(out, "%s\n", kBanner[0]); }

// Picks where messages go, looked up anew at each call because options can change the answer while
// they are being parsed.
FILE* console(const RunContext* ctx) {
    // A file's own stream comes first: in a parallel run it collects the text in memory, to be
    // printed whole in argument order.
    if (ctx->console_stream) return ctx->console_stream;
    // When stdout carries the file data, messages move to stderr so they do not mix with it.
    return ctx->to_stdout || ctx->tvo_to_stdout ? stderr : stdout;
}
