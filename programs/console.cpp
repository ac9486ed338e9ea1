// The console: where messages go, the progress line and the statistics at
// the end of a file.
#include "console.h"

#include <sys/time.h>

#include <cstdio>

namespace {

// An empty file has a length of 0; its ratio is given as 0.
double ratio_or_zero(double num, double den) { return den != 0 ? num / den : 0.0; }

}  // namespace

// `format` must take two long values, minutes then seconds: 125 through "%ld:%.2ld" prints 2:05.
void print_elapsed(FILE* out, const char* format, long seconds) {
    std::fprintf(out, format, seconds / 60, seconds % 60);
}


void print_progress(const tolvo_statistics* stats, uint64_t count, RunContext* ctx, uint64_t total,
                    int direction) {
    // Workers' lines would interleave; a parallel run shows none.
    if (ctx->parallel) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    const long ds = now.tv_sec - ctx->last_progress_time.tv_sec;
    const long du = now.tv_usec - ctx->last_progress_time.tv_usec;
    if (ds <= 0 && du <= 250000) return;
    // Stored only when a line is printed, so calls that return early do not put off the next one.
    ctx->last_progress_time = now;

    FILE* out = console(ctx);
    // compress passes 16-bit values left and the length in bytes; decode_to passes pairs done and
    // half the length. Doubling count suits both. With 400 of 1000 bytes done, the first gives 2 *
    // 300 / 1000 = 0.6, shown as 100 - 60 = 40%, and the second 2 * 100 / 500 = 0.4, also 40%.
    const double f = ratio_or_zero(2.0 * static_cast<double>(count), static_cast<double>(total));
    std::fprintf(out, "Progress:%6.2f%%   ", direction ? 100.0 * f : 100.0 - 100.0 * f);
    print_elapsed(out, "Time: %ld:%.2ld   ", now.tv_sec - ctx->start_time.tv_sec);

    const int m = stats->last_mid, a = stats->last_ave;
    // The closing \r returns to the start of the line, so the next progress line overwrites this
    // one.
    const char* values = direction ? "mid,ave:%6d,%6d\r" : "Pd(m,a):%6d,%6d\r";
    if (ctx->encoder == 1) {
        std::fprintf(out, direction ? "K:%3d   mid,ave:%6d,%6d\r" : "K:%3d   Pd(mid,ave):%6d,%6d\r",
                     stats->k_mid, m, a);
    } else {
        std::fprintf(out, "K(m,a):%3d,%3d   ", stats->k_mid, stats->k_ave);
        std::fprintf(out, values, m, a);
    }
    // Without a newline the text could stay in the stream's buffer, hence the flush.
    std::fflush(out);
}

void handle_verbose(RunContext* ctx, const tolvo_statistics* st, uint32_t data_length, uint64_t words) {
    FILE* out = console(ctx);
    // A word is 4 bytes, so the ratio is 400 * words / data_length: 100 words for 800 bytes of PCM
    // data give 50%. The header is not counted. Extraction passes 0 words and has another mode, so
    // it never prints this.
    if (ctx->progress && ctx->mode == 0 && !ctx->to_stdout) {
        std::fprintf(out, "\nCompression:%6.2f%% (of original file size)",
                     ratio_or_zero(100.0 * (2.0 * static_cast<double>(words)), 0.5 * data_length));
    }
    if (!ctx->verbose || ctx->to_stdout) return;
    std::fprintf(out, "Low Pd mid: %d\tHigh Pd mid: %d\tAverage Pd mid: %9.3f\n", st->residual_low_mid,
                 st->residual_high_mid, st->residual_mean_mid);
    std::fprintf(out, "Low Pd ave: %d\tHigh Pd ave: %d\tAverage Pd ave: %9.3f\n", st->residual_low_ave,
                 st->residual_high_ave, st->residual_mean_ave);
    // With encoder 1 collect_K_stats files every estimate under mid, so the ave figures hold
    // nothing to print.
    if (ctx->encoder == 1) {
        std::fprintf(out, "Low K     : %d\t\tHigh K     : %d\t\tAverage K     : %9.3f", st->k_low_mid,
                     st->k_high_mid, st->k_mean_mid);
    } else {
        std::fprintf(out, "Low K mid : %d\t\tHigh K mid : %d\t\tAverage K mid : %9.3f\n", st->k_low_mid,
                     st->k_high_mid, st->k_mean_mid);
        std::fprintf(out, "Low K ave : %d\t\tHigh K ave : %d\t\tAverage K ave : %9.3f", st->k_low_ave,
                     st->k_high_ave, st->k_mean_ave);
    }
}
