// The K state of a new stream, and the K it gives the next code.
#include "k_rules.h"

void reset_K(KState* ks, KTables* tables, Encoder encoder, int32_t k_history_size) {
    for (int i = 0; i < kHistoryEntries; ++i) ks->mid[i] = ks->ave[i] = kInitialK;
    ks->pos = 0;
    ks->window_sum_mid = ks->window_sum_ave = kInitialK * k_history_size;
    tables->encoder = encoder;
    if (tables->size == k_history_size) return;
    tables->size = k_history_size;
    // The rounded-up mean of every sum a window of estimates (each 0..18)
    // can reach.
    for (int32_t t = 0; t <= kMaxNewK * k_history_size; ++t)
        tables->mean_of[t] = static_cast<uint8_t>((t + k_history_size - 1) / k_history_size);
}

int get_K(const KState* ks, const KTables* kt, int channel) {
    if (kt->encoder == Encoder::dual_k_window) return kt->mean_of[channel ? ks->window_sum_ave : ks->window_sum_mid];
    return kt->encoder == Encoder::dual_k && channel ? ks->ave[0] : ks->mid[0];
}
