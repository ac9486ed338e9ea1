// The statistics of -v: the range and mean of the residuals and of the K
// estimates of each channel.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "settings.h"

// A count of 0 marks its range as unset: the zeros in low and high are then placeholders, not
// values seen.
struct Statistics {
    int32_t pd_low_mid = 0, pd_high_mid = 0, pd_low_ave = 0, pd_high_ave = 0;
    double pd_sum_mid = 0, pd_count_mid = 0, pd_sum_ave = 0, pd_count_ave = 0;
    int32_t k_low_mid = 0, k_high_mid = 0, k_low_ave = 0, k_high_ave = 0;
    double k_sum_mid = 0, k_count_mid = 0, k_sum_ave = 0, k_count_ave = 0;
};

// The range keeps the sign but the sum takes magnitudes, so the mean may lie outside the range's
// middle: mid values -3 and 5 give low -3, high 5 and a mean of 8 / 2 = 4.
inline void collect_prediction_stats(Statistics* st, int32_t mid, int32_t ave) {
    if (st->pd_count_ave == 0) {
        st->pd_low_ave = st->pd_high_ave = ave;
    } else {
        if (ave < st->pd_low_ave) st->pd_low_ave = ave;
        if (ave > st->pd_high_ave) st->pd_high_ave = ave;
    }
    if (st->pd_count_mid == 0) {
        st->pd_low_mid = st->pd_high_mid = mid;
    } else {
        if (mid < st->pd_low_mid) st->pd_low_mid = mid;
        if (mid > st->pd_high_mid) st->pd_high_mid = mid;
    }
    st->pd_count_mid += 1;
    st->pd_sum_mid += std::abs(mid);
    st->pd_count_ave += 1;
    st->pd_sum_ave += std::abs(ave);
}

// Encoder 1 has one K, so both channels' estimates count under mid.
inline void collect_K_stats(Statistics* st, int newK, int channel, Encoder encoder) {
    const bool ave_set = encoder != Encoder::single_k && channel == 1;
    int32_t& low = ave_set ? st->k_low_ave : st->k_low_mid;
    int32_t& high = ave_set ? st->k_high_ave : st->k_high_mid;
    double& sum = ave_set ? st->k_sum_ave : st->k_sum_mid;
    double& count = ave_set ? st->k_count_ave : st->k_count_mid;
    // The first estimate sets both ends. Compared with the initial 0 instead, a run of K 5, 6, 7
    // would report a low of 0.
    if (count == 0) {
        low = high = newK;
    } else {
        if (newK < low) low = newK;
        if (newK > high) high = newK;
    }
    count += 1.0;
    sum += newK;
}
