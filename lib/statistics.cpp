// The coder's records as the interface's statistics.
#include "k_rules.h"
#include "rice.h"

namespace {
double mean_or_zero(double sum, double count) { return count != 0 ? sum / count : 0.0; }
}  // namespace

void fill_residual_statistics(tolvo_statistics* out, const PredictorHistory& history, const Statistics& stats) {
    out->last_mid = history.mid_out;
    out->last_ave = history.ave_out;
    out->residual_low_mid = stats.pd_low_mid;
    out->residual_high_mid = stats.pd_high_mid;
    out->residual_low_ave = stats.pd_low_ave;
    out->residual_high_ave = stats.pd_high_ave;
    out->residual_mean_mid = mean_or_zero(stats.pd_sum_mid, stats.pd_count_mid);
    out->residual_mean_ave = mean_or_zero(stats.pd_sum_ave, stats.pd_count_ave);
}

void fill_k_statistics(tolvo_statistics* out, const KState& ks, const KTables& kt, const Statistics& stats) {
    out->k_mid = get_K(&ks, &kt, 0);
    out->k_ave = get_K(&ks, &kt, 1);
    out->k_low_mid = stats.k_low_mid;
    out->k_high_mid = stats.k_high_mid;
    out->k_low_ave = stats.k_low_ave;
    out->k_high_ave = stats.k_high_ave;
    out->k_mean_mid = mean_or_zero(stats.k_sum_mid, stats.k_count_mid);
    out->k_mean_ave = mean_or_zero(stats.k_sum_ave, stats.k_count_ave);
}

void fill_statistics(tolvo_statistics* out, const KState& ks, const KTables& kt, const PredictorHistory& history,
                     const Statistics& stats) {
    *out = tolvo_statistics{};
    fill_k_statistics(out, ks, kt, stats);
    fill_residual_statistics(out, history, stats);
}
