// The state that sets the Rice parameter K of each code: under encoders 1
// and 2 the K itself (entry 0 of each ring), under encoder 3 a ring of the
// last k_history_size estimates per channel with its running sums.
#pragma once

#include <cstdint>

#include "settings.h"

inline constexpr int kHistoryEntries = 256;
inline constexpr int kInitialK = 8;
// The largest estimate of a valid magnitude (524280).
inline constexpr int kMaxNewK = 18;

struct KState {
    int32_t mid[kHistoryEntries];  // encoders 1 and 2: mid[0] is the K
    int32_t ave[kHistoryEntries];  // unused under encoder 1
    int32_t pos;                   // encoder 3: the entry the next estimate replaces
    // Encoder 3: sums of the k_history_size entries of each ring, kept up to
    // date so the window mean needs no re-summing.
    int32_t window_sum_mid;
    int32_t window_sum_ave;
};

// What stays fixed while a stream is coded: its settings for K and, for
// encoder 3, the rounded-up mean of every sum a window can reach.
struct KTables {
    Encoder encoder = Encoder::dual_k_window;
    int32_t size = 0;  // k_history_size; 0 until the table is made
    uint8_t mean_of[kMaxNewK * kHistoryEntries + 1];
};

// Prepares the K state of a new stream (every K history entry 8).
void reset_K(KState* ks, KTables* tables, Encoder encoder, int32_t k_history_size);
