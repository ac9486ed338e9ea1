// Adaptive pseudo-Rice coder and the estimation of its parameter K.
#include "rice.h"

#include "bits.h"
#include "tolvo.h"

namespace {

// The window of encoder 3 lies inside this many entries, so k_history_size must be from 1 to 256.
// Encoders 1 and 2 keep their K in entry 0.
constexpr int kHistoryEntries = 256;
constexpr int kInitialK = 8;

// Rounded-up mean of a window sum: (sum + size - 1) / size, computed with a
// multiply. Exact for every sum a window of K values up to 18 can reach.
inline int window_mean(int32_t sum, int32_t size, uint32_t multiplier) {
    // With size 32 the multiplier is 524288: a sum of 256 gives 287 / 32, cut to 8, while 257
    // gives 288 / 32 = 9.
    return static_cast<int>((static_cast<uint32_t>(sum + size - 1) * multiplier) >> 24);
}

// Encoders 1 and 2 move K halfway toward each new estimate, rounding up.
inline int halfway(int k, int new_estimate) { return (k + new_estimate + 1) >> 1; }

// Marked noreturn because take_code goes straight on to use the value it has just tested.
[[noreturn]] void corrupt_stream(RunContext* ctx) {
    fail(ctx, "The compressed stream of %s is corrupt!", ctx->in_name.c_str());
}

// K state of one run of codes, held in locals.
template <int Encoder>
struct KTracker {
    PredictorState* ps;
    int32_t* mid_history;
    int32_t* ave_history;
    int k_mid, k_ave;  // encoders 1 and 2 (encoder 1 uses k_mid only)
    int32_t sum_mid, sum_ave, size, pos;
    uint32_t multiplier;

    // Needs the histories filled by reset_K, since entry 0 is read here. The ave history is empty
    // for encoder 1, hence the null pointer. Encoder 3 writes its history entries in place, but
    // the sums and position stay local until store().
    KTracker(PredictorState* p, int32_t k_history_size)
        : ps(p), mid_history(p->k_history_mid.data()),
          ave_history(Encoder == 1 ? nullptr : p->k_history_ave.data()), k_mid(mid_history[0]),
          k_ave(Encoder == 2 ? ave_history[0] : 0), sum_mid(p->k_window_sum_mid),
          sum_ave(p->k_window_sum_ave), size(k_history_size), pos(p->k_history_pos),
          multiplier(p->k_mean_multiplier) {}

    int mid_k() const { return Encoder == 3 ? window_mean(sum_mid, size, multiplier) : k_mid; }
    int ave_k() const {
        // Encoder 1 shares one K between the channels, so the ave code already feels the update
        // made by the mid residual of the same pair.
        if constexpr (Encoder == 1) return k_mid;
        return Encoder == 3 ? window_mean(sum_ave, size, multiplier) : k_ave;
    }
    void mid_done(int nk) {
        if constexpr (Encoder == 3) {
            // The new estimate replaces the oldest one in the window, and adding the difference
            // keeps the sum right without walking the window. The sum must always equal the
            // entries it covers.
            sum_mid += nk - mid_history[pos];
            mid_history[pos] = nk;
        } else {
            // From 8 with estimates of 3, K goes 6, 5, 4 and stays at 4, because rounding up stops
            // a fall one above the estimate. A climb does reach it.
            k_mid = halfway(k_mid, nk);
        }
    }
    void ave_done(int nk) {
        if constexpr (Encoder == 1) {
            k_mid = halfway(k_mid, nk);
        } else if constexpr (Encoder == 2) {
            k_ave = halfway(k_ave, nk);
        } else {
            sum_ave += nk - ave_history[pos];
            ave_history[pos] = nk;
            // Both channels use the same slot, so mid_done must come before ave_done in each pair.
            pos = pos + 1 == size ? 0 : pos + 1;  // once per pair, after the ave channel
        }
    }
    // Has to be called at the end of a run, or the next one would start from an outdated K, sum
    // and position.
    void store() {
        if constexpr (Encoder != 3) mid_history[0] = k_mid;
        if constexpr (Encoder == 2) ave_history[0] = k_ave;
        ps->k_window_sum_mid = sum_mid;
        ps->k_window_sum_ave = sum_ave;
        ps->k_history_pos = pos;
    }
};

// Appends the code of one residual: sign, unary quotient, K low bits.
inline int put_code(BitSink& sink, int32_t residual, int k) {
    const uint32_t sign = residual >= 0;
    // Negating as unsigned is defined even for the most negative integer. Zero counts as
    // non-negative and gets sign bit 1.
    const uint32_t m = sign ? static_cast<uint32_t>(residual) : 0u - static_cast<uint32_t>(residual);
    uint32_t q = m >> k;
    const uint32_t low = m & ((1u << k) - 1);
    // Sign and stop bit account for the 2. For residual 11 and k = 2, q = 2 and low = 3, giving
    // the six bits 1 00 1 11; for -11 only the first bit changes.
    const uint32_t length = q + static_cast<uint32_t>(k) + 2;
    if (length <= 32) {
        // The q zeros lie between the sign and the stop bit.
        sink.put(sign << (length - 1) | 1u << k | low, static_cast<int>(length));
    } else {
        sink.put(sign, 1);
        // A code too long for one word goes out in pieces. With k = 0 and residual 40 that is the
        // sign, 32 zeros, 8 zeros and the stop bit.
        for (; q >= 32; q -= 32) sink.put(0, 32);
        if (q) sink.put(0, static_cast<int>(q));
        sink.put(1u << k | low, k + 1);
    }
    return new_k(m);
}

template <int Encoder, bool Stats>
void encode_pairs(CodecState* cs, const int32_t* mid_res, const int32_t* ave_res, uint32_t pairs,
                  RunContext* ctx, PcmBlock* block) {
    PredictorState* ps = &cs->predictor_state;
    KTracker<Encoder> kt(ps, ctx->k_history_size);
    BitSink sink(cs, ctx, block);
    for (uint32_t i = 0; i < pairs; ++i) {
        // K is taken before this residual updates it, as the decoder must know K before it can
        // read the code.
        const int nk_mid = put_code(sink, mid_res[i], kt.mid_k());
        kt.mid_done(nk_mid);
        const int nk_ave = put_code(sink, ave_res[i], kt.ave_k());
        kt.ave_done(nk_ave);
        if constexpr (Stats) {
            collect_K_stats(ps, nk_mid, 0, Encoder);
            collect_K_stats(ps, nk_ave, 1, Encoder);
        }
    }
    sink.store();
    kt.store();
}

// Reads one code with parameter k.
inline int32_t take_code(BitSource& src, int k) {
    uint32_t sign, m;
    // Two words are read here and up to two can be consumed, so this margin keeps the index below
    // loaded afterwards.
    if (src.index + 2 < src.loaded) {
        // Two more words are loaded: the next 33 or more bits sit in one
        // 64-bit window, which holds every code of a typical residual.
        const uint64_t window =
            ((static_cast<uint64_t>(src.buffer[src.index]) << 32) | src.buffer[src.index + 1])
            << src.used;
        const uint64_t rest = window << 1;
        // The shifts fill the bottom of the window with zeros that are not stream bits. If the
        // stop bit is not among the real bits, the count runs into them and the length test below
        // sends the code to the slow path.
        const int q = std::countl_zero(rest);
        const int length = q + 2 + k;
        if (length <= 64 - src.used) {
            sign = static_cast<uint32_t>(window >> 63);
            // With k = 0 the right shift would be by 64, which is undefined, so that case is
            // handled apart.
            const uint32_t low = k ? static_cast<uint32_t>((rest << (q + 1)) >> (64 - k)) : 0;
            m = static_cast<uint32_t>(q) << k | low;
            src.used += length;
            // The bit offset may now be as high as 64; its multiples of 32 move the word index and
            // the rest stays in used. Offset 30 plus length 6 gives 36: one word on, offset 4.
            src.index += static_cast<uint32_t>(src.used) >> 5;
            src.used &= 31;
            if (m > kMaxMagnitude) corrupt_stream(src.ctx);
            return sign ? static_cast<int32_t>(m) : -static_cast<int32_t>(m);
        }
    }
    // Reached near the end of the loaded words and for codes longer than the window. Nothing has
    // been consumed yet, so the code is read again from its sign bit.
    sign = src.take(1);
    const uint32_t q = src.unary(kMaxMagnitude >> k);
    // The quotient is tested before the shift so that q << k cannot lose high bits; the test after
    // it also takes in the low bits.
    if (q > (kMaxMagnitude >> k)) corrupt_stream(src.ctx);
    m = q << k | (k ? src.take(k) : 0);
    if (m > kMaxMagnitude) corrupt_stream(src.ctx);
    return sign ? static_cast<int32_t>(m) : -static_cast<int32_t>(m);
}

inline uint32_t magnitude(int32_t r) {
    return r < 0 ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r);
}

template <int Encoder, bool Stats>
void decode_pairs(CodecState* cs, int32_t* mid_res, int32_t* ave_res, uint32_t pairs,
                  RunContext* ctx) {
    PredictorState* ps = &cs->predictor_state;
    KTracker<Encoder> kt(ps, ctx->k_history_size);
    BitSource src(cs, ctx);
    for (uint32_t i = 0; i < pairs; ++i) {
        // The order of reading, estimating and updating must match encode_pairs step for step. One
        // K that differs would make every later code be split at the wrong bit.
        const int32_t mid = take_code(src, kt.mid_k());
        const int nk_mid = new_k(magnitude(mid));
        kt.mid_done(nk_mid);
        const int32_t ave = take_code(src, kt.ave_k());
        const int nk_ave = new_k(magnitude(ave));
        kt.ave_done(nk_ave);
        mid_res[i] = mid;
        ave_res[i] = ave;
        if constexpr (Stats) {
            collect_K_stats(ps, nk_mid, 0, Encoder);
            collect_K_stats(ps, nk_ave, 1, Encoder);
        }
    }
    src.store();
    kt.store();
}

}  // namespace

void reset_K(PredictorState* ps, uint16_t encoder, int32_t k_history_size) {
    ps->k_history_mid.assign(kHistoryEntries, kInitialK);
    if (encoder == 1)
        ps->k_history_ave.clear();
    else
        ps->k_history_ave.assign(kHistoryEntries, kInitialK);
    ps->k_history_pos = 0;
    // The sum has to agree with the entries just filled in: a window of 32 entries of 8 starts at
    // 256.
    ps->k_window_sum_mid = ps->k_window_sum_ave = kInitialK * k_history_size;
    // The reciprocal is rounded up so that exact multiples do not come out one too low. For size
    // 24 it is 699051, and 48 * 699051 >> 24 is 2; with 699050 it would be 1.
    ps->k_mean_multiplier = static_cast<uint32_t>(((1u << 24) + k_history_size - 1) / k_history_size);
}

// Mean of the first count entries, rounded up: 8, 8, 9 gives 27 / 3 = 9. The count must not be
// zero.
int block_ave_K(const int32_t* history, int32_t count) {
    int32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += history[i];
    return (sum + count - 1) / count;
}

// Makes the same choice as mid_k and ave_k in KTracker, but from the stored state. Only encoder 1
// ignores the channel entirely.
int get_K(const PredictorState* ps, int channel, uint16_t encoder, int32_t k_history_size) {
    if (encoder == 3) {
        return window_mean(channel ? ps->k_window_sum_ave : ps->k_window_sum_mid, k_history_size,
                           ps->k_mean_multiplier);
    }
    return encoder == 2 && channel ? ps->k_history_ave[0] : ps->k_history_mid[0];
}

int calc_newK(uint32_t magnitude, const PredictorState* ps) {
    return magnitude == 0 ? 0 : lookup_newK(magnitude, ps);
}

int lookup_newK(uint32_t magnitude, const PredictorState* /*ps*/) { return new_k(magnitude); }

void update_K(PredictorState* ps, int newK, int channel, uint16_t encoder, int32_t k_history_size) {
    if (encoder == 3) {
        std::vector<int32_t>& history = channel ? ps->k_history_ave : ps->k_history_mid;
        int32_t& sum = channel ? ps->k_window_sum_ave : ps->k_window_sum_mid;
        sum += newK - history[ps->k_history_pos];
        history[ps->k_history_pos] = newK;
        // The slot moves on only after channel 1, so calls must alternate between channel 0 and
        // channel 1, starting with 0.
        if (channel) ps->k_history_pos = ps->k_history_pos + 1 == k_history_size ? 0 : ps->k_history_pos + 1;
        return;
    }
    int32_t& k = encoder == 2 && channel ? ps->k_history_ave[0] : ps->k_history_mid[0];
    k = halfway(k, newK);
}

void collect_K_stats(PredictorState* ps, int newK, int channel, uint16_t encoder) {
    // Encoder 1 has a single K, so the estimates of both channels are gathered in the mid set.
    const bool ave_set = encoder != 1 && channel == 1;
    int32_t& low = ave_set ? ps->k_low_ave : ps->k_low_mid;
    int32_t& high = ave_set ? ps->k_high_ave : ps->k_high_mid;
    double& sum = ave_set ? ps->k_sum_ave : ps->k_sum_mid;
    double& count = ave_set ? ps->k_count_ave : ps->k_count_mid;
    if (count == 0) {
        low = high = newK;
    } else {
        if (newK < low) low = newK;
        if (newK > high) high = newK;
    }
    count += 1.0;
    sum += newK;
}

// Codes a single residual, loading and storing the state around it. K adapts as in encode_pairs if
// the calls go mid, then ave, for each pair.
void rice_encode(CodecState* cs, int32_t residual, RunContext* ctx, PcmBlock* block, int channel) {
    PredictorState* ps = &cs->predictor_state;
    const int k = get_K(ps, channel, ctx->encoder, ctx->k_history_size);
    BitSink sink(cs, ctx, block);
    const int nk = put_code(sink, residual, k);
    sink.store();
    update_K(ps, nk, channel, ctx->encoder, ctx->k_history_size);
    if (ctx->verbose) collect_K_stats(ps, nk, channel, ctx->encoder);
}

int rice_decode(CodecState* cs, int32_t* residual, RunContext* ctx, PcmBlock* /*block*/,
                int channel) {
    PredictorState* ps = &cs->predictor_state;
    const int k = get_K(ps, channel, ctx->encoder, ctx->k_history_size);
    BitSource src(cs, ctx);
    *residual = take_code(src, k);
    src.store();
    const int nk = new_k(magnitude(*residual));
    update_K(ps, nk, channel, ctx->encoder, ctx->k_history_size);
    if (ctx->verbose && !ctx->to_stdout) collect_K_stats(ps, nk, channel, ctx->encoder);
    // The result tells the sign only, 1 for zero or above; the value itself is passed back through
    // residual.
    return *residual >= 0;
}

void rice_encode_pairs(CodecState* cs, const int32_t* mid_res, const int32_t* ave_res,
                       uint32_t pairs, RunContext* ctx, PcmBlock* block) {
    const bool stats = ctx->verbose;
    // Encoder and statistics are picked once per run as template arguments, which keeps these
    // tests out of the loop over the pairs.
    switch (ctx->encoder) {
        case 1: return stats ? encode_pairs<1, true>(cs, mid_res, ave_res, pairs, ctx, block)
                             : encode_pairs<1, false>(cs, mid_res, ave_res, pairs, ctx, block);
        case 2: return stats ? encode_pairs<2, true>(cs, mid_res, ave_res, pairs, ctx, block)
                             : encode_pairs<2, false>(cs, mid_res, ave_res, pairs, ctx, block);
        default: return stats ? encode_pairs<3, true>(cs, mid_res, ave_res, pairs, ctx, block)
                              : encode_pairs<3, false>(cs, mid_res, ave_res, pairs, ctx, block);
    }
}

void rice_decode_pairs(CodecState* cs, int32_t* mid_res, int32_t* ave_res, uint32_t pairs,
                       RunContext* ctx) {
    // Decoding gathers statistics only when the output does not go to stdout, unlike encoding,
    // which looks at verbose alone.
    const bool stats = ctx->verbose && !ctx->to_stdout;
    switch (ctx->encoder) {
        case 1: return stats ? decode_pairs<1, true>(cs, mid_res, ave_res, pairs, ctx)
                             : decode_pairs<1, false>(cs, mid_res, ave_res, pairs, ctx);
        case 2: return stats ? decode_pairs<2, true>(cs, mid_res, ave_res, pairs, ctx)
                             : decode_pairs<2, false>(cs, mid_res, ave_res, pairs, ctx);
        default: return stats ? decode_pairs<3, true>(cs, mid_res, ave_res, pairs, ctx)
                              : decode_pairs<3, false>(cs, mid_res, ave_res, pairs, ctx);
    }
}
