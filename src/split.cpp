// The stages of a stream coded on two threads that are not the entropy
// coder's: restoring samples from decoded residuals.
#include "split.h"

void begin_restoring(StepRestorer* rs, const tolvo_header_info& info, bool collect_stats) {
    Settings& s = rs->settings;
    s.encoder = static_cast<Encoder>(info.settings.encoder);
    s.predictor = static_cast<PredictorMode>(info.settings.predictor);
    s.k_history_size = static_cast<int32_t>(info.settings.k_history_size);
    s.frame_size = info.settings.frame_size;
    s.stereo = static_cast<Stereo>(info.settings.stereo);
    rs->history = PredictorHistory{};
    rs->stats = Statistics{};
    rs->collect_stats = collect_stats;
    rs->pcm_bytes = 0;
}

bool restore_step(StepRestorer* rs, const ResidualStep& step, const int32_t* mid_res, const int32_t* ave_res,
                  int16_t* samples) {
    if (rs->collect_stats) {
        for (uint32_t i = 0; i < step.pairs; ++i) collect_prediction_stats(&rs->stats, mid_res[i], ave_res[i]);
    }
    const BlockOrders orders{rs->settings.predictor, order_of_code(step.mid_code), order_of_code(step.ave_code)};
    if (!restore_block(&rs->history, orders, rs->settings.stereo, mid_res, ave_res, step.pairs, samples))
        return false;
    rs->pcm_bytes += step.bytes;
    return true;
}

void restored_statistics(const StepRestorer* rs, tolvo_statistics* out) {
    const auto mean = [](double sum, double count) { return count != 0 ? sum / count : 0.0; };
    const Statistics& st = rs->stats;
    out->pcm_bytes = rs->pcm_bytes;
    out->last_mid = rs->history.mid_out;
    out->last_ave = rs->history.ave_out;
    out->residual_low_mid = st.pd_low_mid;
    out->residual_high_mid = st.pd_high_mid;
    out->residual_low_ave = st.pd_low_ave;
    out->residual_high_ave = st.pd_high_ave;
    out->residual_mean_mid = mean(st.pd_sum_mid, st.pd_count_mid);
    out->residual_mean_ave = mean(st.pd_sum_ave, st.pd_count_ave);
}
