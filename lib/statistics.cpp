// The coder's records as the interface's statistics.
#include "k_rules.h"
#include "rice.h"

namespace {
// A count of 0 means nothing was collected, and gives 0.0 rather than the NaN of 0.0 / 0.0. A sum
// of 7 over 2 values gives 3.5.
double mean_or_zero(double sum, double count) { return count != 0 ? sum / count : 0.0; }
}  // namespace

// The initialiser is positional, so its order must follow the members of KFigures: a swapped pair
// of the same type would compile unnoticed. The first two are each channel's current K, taken from
// the state and there even when no statistics were collected.
KFigures k_figures(const KState& ks, const KTables& kt, const Statistics& s) {
    return {get_K(&ks, &kt, 0), get_K(&ks, &kt, 1), s.k_low_mid,  s.k_high_mid,  s.k_low_ave,
            s.k_high_ave,       s.k_sum_mid,        s.k_count_mid, s.k_sum_ave, s.k_count_ave};
}

ResidualFigures residual_figures(const PredictorHistory& history, const Statistics& s) {
    return {history.mid_out, history.ave_out, s.pd_low_mid,   s.pd_high_mid, s.pd_low_ave,
            s.pd_high_ave,   s.pd_sum_mid,    s.pd_count_mid, s.pd_sum_ave,  s.pd_count_ave};
}

void put_k_figures(tolvo_statistics* out, const KFigures& k) {
    out->k_mid = k.k_mid;
    out->k_ave = k.k_ave;
    out->k_low_mid = k.low_mid;
    out->k_high_mid = k.high_mid;
    out->k_low_ave = k.low_ave;
    out->k_high_ave = k.high_ave;
    out->k_mean_mid = mean_or_zero(k.sum_mid, k.count_mid);
    out->k_mean_ave = mean_or_zero(k.sum_ave, k.count_ave);
}

void put_residual_figures(tolvo_statistics* out, const ResidualFigures& r) {
    out->last_mid = r.last_mid;
    out->last_ave = r.last_ave;
    out->residual_low_mid = r.low_mid;
    out->residual_high_mid = r.high_mid;
    out->residual_low_ave = r.low_ave;
    out->residual_high_ave = r.high_ave;
    out->residual_mean_mid = mean_or_zero(r.sum_mid, r.count_mid);
    out->residual_mean_ave = mean_or_zero(r.sum_ave, r.count_ave);
}

// Leaves the K fields and pcm_bytes alone: restored_statistics sets pcm_bytes before calling this,
// so clearing `out` here would lose it.
void fill_residual_statistics(tolvo_statistics* out, const PredictorHistory& history, const Statistics& stats) {
    put_residual_figures(out, residual_figures(history, stats));
}

void fill_k_statistics(tolvo_statistics* out, const KState& ks, const KTables& kt, const Statistics& stats) {
    put_k_figures(out, k_figures(ks, kt, stats));
}

// Unlike the two partial fills, this clears the whole record first, so fields neither of them
// sets, such as pcm_bytes, must be set after the call.
void fill_statistics(tolvo_statistics* out, const KState& ks, const KTables& kt, const PredictorHistory& history,
                     const Statistics& stats) {
    *out = tolvo_statistics{};
    fill_k_statistics(out, ks, kt, stats);
    fill_residual_statistics(out, history, stats);
}
