// The coding settings of one stream, as the header records them, with the
// enums the library codes with.
#pragma once

#include <cstdint>

enum class Encoder : uint16_t {
    single_k = 1,       // one K for both channels, moved halfway to each estimate
    dual_k = 2,         // the same per channel
    dual_k_window = 3,  // per channel, the rounded-up mean of a window of estimates
};

enum class PredictorMode : uint16_t {
    order0 = 1,
    order1 = 2,
    order2 = 3,
    order3 = 4,
    per_value = 5,  // the order that predicted the newest value best
    per_frame = 6,  // each frame's best orders, written ahead of it
};

enum class Stereo : uint16_t {
    none = 0,     // left and right as they are
    mid_ave = 1,  // mid = L - R, ave = R + mid / 2
};

inline constexpr int32_t kMaxKHistory = 256;
inline constexpr uint32_t kMinFrameSize = 64;

struct Settings {
    Encoder encoder = Encoder::dual_k_window;
    PredictorMode predictor = PredictorMode::per_frame;
    int32_t k_history_size = 32;  // 1..256
    uint32_t frame_size = 1024;   // 16-bit values per frame, both channels counted
    Stereo stereo = Stereo::mid_ave;
};

// The order of a fixed-order mode.
constexpr int fixed_order(PredictorMode mode) { return static_cast<int>(mode) - 1; }
