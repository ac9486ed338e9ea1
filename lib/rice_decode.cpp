// The decoding loops: codes back to residuals, with the K the encoder
// gave each of them, through fast runs over a byte-order copy of the words
// wherever the next codes surely lie in it.
#include <cstddef>
#include <cstring>
#include <new>

#include "bits.h"
#include "codec_error.h"
#include "k_rules.h"
#include "rice.h"
#include "rice_work.h"

namespace {

[[noreturn]] void corrupt_stream() { codec_fail(TOLVO_ERROR_CORRUPT); }

// Reads one code with parameter k, a field at a time.
inline int32_t take_code(BitSource& src, int k) {
    const uint32_t sign = src.take(1);
    const uint32_t q = src.unary(kMaxMagnitude >> k);
    if (q > (kMaxMagnitude >> k)) corrupt_stream();
    const uint32_t m = q << k | (k ? src.take(k) : 0);
    if (m > kMaxMagnitude) corrupt_stream();
    return sign ? static_cast<int32_t>(m) : -static_cast<int32_t>(m);
}

// The reader for a run of codes: the bits ahead of the reader's position
// sit left-aligned in a 64-bit cache, topped up a word at a time from the
// loaded words. Codes that do not fit, and the moment the loaded words run
// out, go through BitSource, which loads more from the file exactly where a
// reader taking one field at a time would. The fast state is kept in plain
// locals of the decoding loop so that it stays in registers.
struct CacheState {
    uint64_t cache;
    int avail;      // valid bits in cache
    uint32_t next;  // next word to move into the cache
};

inline CacheState cache_at(const BitReader* cs) {
    return {static_cast<uint64_t>(cs->words[cs->read_index]) << (32 + cs->read_bit_count),
            32 - cs->read_bit_count, cs->read_index + 1};
}

// Hands the position back to the record; a fully used last word loads more.
inline void sync_position(BitReader* cs, uint64_t next, int avail) {
    const uint64_t consumed = 32 * next - static_cast<uint64_t>(avail);
    cs->read_index = static_cast<uint32_t>(consumed >> 5);
    cs->read_bit_count = static_cast<int>(consumed & 31);
    if (cs->read_index == cs->words_loaded) refill_words(cs);
}

[[gnu::noinline]] int32_t slow_code(BitReader* cs, CacheState* st, int k) {
    sync_position(cs, st->next, st->avail);
    BitSource src(cs);
    const int32_t r = take_code(src, k);
    src.store();
    *st = cache_at(cs);
    return r;
}


// Pairs of a piece of the encoder-3 runs.
constexpr uint32_t kPiece = kWorkPairs;

}  // namespace

// The decoder's scratch for the fast loops, and its choice of them; on a
// cache line of its own.
struct alignas(64) DecodeWork {
    Encoder3Work e3;
    bool portable = false;
};

namespace {

// Makes the K steps for a window of `size` entries, unless made already.
Encoder3Work* encoder3_work(Encoder3Work* w, int32_t size, const uint8_t* mean_of) {
    Encoder3Work& work = *w;
    KSteps& table = work.steps;
    if (table.size != size) {
        std::memcpy(table.new_k_of, kSmallNewK.of, sizeof table.new_k_of);
        for (int32_t p = 0; p <= 18 * size; ++p) {
            // The smallest estimate that raises the mean is mean * size - p + 1;
            // an estimate t >= 1 comes from every magnitude above 2^t.
            const int32_t t = mean_of[p] * size - p + 1;
            table.of[p] = {t <= 18 ? 1u << t : 0xFFFFFFFFu, mean_of[p]};
        }
        for (uint32_t b = 0; b < 64; ++b) work.topup_bytes[b] = static_cast<uint8_t>((63 - b) >> 3);
        table.size = size;
    }
    return w;
}

// The reader of the fast runs below: the loaded words from `base` on, each
// with its bytes in stream order, so that one unaligned 64-bit load gives
// the stream's bits from any byte on. Both codes of a pair that together
// fit in 56 bits are decoded after one top-up of the cache.
constexpr uint32_t kPairBits = 56;

struct SwapReader {
    uint32_t base;      // word index of swapped[0]
    uint32_t end;       // one past the last word copied
    uint64_t at;        // bit position from word `base`
    uint32_t* swapped;  // kSwapWords words

    SwapReader(const BitReader* cs, uint32_t* storage)
        : base(cs->read_index), end(cs->read_index), at(static_cast<uint64_t>(cs->read_bit_count)),
          swapped(storage) {}

    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(swapped); }

    // Bits copied from the position on (the position may lie past them).
    int64_t ahead() const { return 32 * static_cast<int64_t>(end - base) - static_cast<int64_t>(at); }

    // Copies the words from the position's word on.
    void refresh(const uint32_t* __restrict words, uint32_t loaded) {
        const uint32_t from = base + static_cast<uint32_t>(at >> 5);
        const uint32_t n = loaded - from < kSwapWords ? loaded - from : kSwapWords;
        const uint32_t* __restrict src = words + from;
        uint32_t* __restrict dst = swapped;
        for (uint32_t j = 0; j < n; ++j) {
            if constexpr (std::endian::native == std::endian::little)
                dst[j] = __builtin_bswap32(src[j]);
            else
                dst[j] = src[j];
        }
        base = from;
        end = from + n;
        at &= 31;
    }
};

// The code at the top of `bits` with parameter k: its length, magnitude and
// residual. Nothing is checked: for a code longer than the bits at hand
// the results are meaningless but harmless, and the caller drops them.
[[gnu::always_inline]] inline void peek_code(uint64_t bits, uint32_t k, uint32_t& length, uint32_t& m,
                                             int32_t& r) {
    const uint64_t rest = bits << 1;
    const auto q = static_cast<uint32_t>(std::countl_zero(rest));
    length = q + k + 2;
    // The stop bit on top, the k low bits below it; (q - 1) << k wraps for
    // q = 0 and cancels the stop bit's 2^k.
    const uint64_t top = rest << (q & 63);
    m = ((q - 1) << k) + static_cast<uint32_t>(top >> (k ^ 63));
    r = static_cast<int64_t>(bits) < 0 ? static_cast<int32_t>(m) : -static_cast<int32_t>(m);
}

// Moves the record's position to bit `at` of the words; a fully used last
// word loads more.
inline void set_position(BitReader* cs, uint64_t at) {
    cs->read_index = static_cast<uint32_t>(at >> 5);
    cs->read_bit_count = static_cast<int>(at & 31);
    if (cs->read_index == cs->words_loaded) refill_words(cs);
}

// A code the fast runs leave alone (the loaded words end within reach, a
// long code, a large or wrong magnitude), through BitSource, which loads
// more words exactly where a reader taking one field at a time would. The
// copy is dropped when other words came in.
[[gnu::noinline]] int32_t careful_code(BitReader* cs, SwapReader& rd, int k, uint32_t& m) {
    const uint64_t at = 32 * static_cast<uint64_t>(rd.base) + rd.at;
    cs->read_index = static_cast<uint32_t>(at >> 5);
    cs->read_bit_count = static_cast<int>(at & 31);
    bool reloaded = cs->read_index == cs->words_loaded;
    if (reloaded) refill_words(cs);
    BitSource src(cs);
    const int32_t r = take_code(src, k);
    src.store();
    reloaded |= src.refills != 0;
    if (reloaded) rd.base = rd.end = cs->read_index;
    rd.at = 32 * static_cast<uint64_t>(cs->read_index - rd.base) + static_cast<uint64_t>(cs->read_bit_count);
    m = magnitude(r);
    return r;
}

// The part of a decoding loop that runs from pair to pair, kept in locals
// of the run so that it stays in registers.
struct RunState {
    uint64_t at;
    uint32_t k_mid, k_ave;
};

// Pairs i to stop of a piece under encoder 3 (window of 18 or more) while
// they fit the fast step; returns where it stopped. Pair i drops the
// window entries at win[2i + 2] and puts its own at win[2(size + i)]; a
// window size known here puts both one register away.
template <int Fixed>
[[gnu::always_inline]] inline size_t pairs3(size_t i, size_t stop, SwapReader& rd, const KSteps* tbl,
                                            uint32_t* __restrict win, int32_t size_now,
                                            int32_t* __restrict out_mid, int32_t* __restrict out_ave,
                                            uint32_t& p_mid_ref, uint32_t& p_ave_ref, uint32_t& k_mid_ref,
                                            uint32_t& k_ave_ref) {
    const size_t size = Fixed ? static_cast<size_t>(Fixed) : static_cast<size_t>(size_now);
    const uint32_t* const old = win + 2;
    uint32_t* const fresh = win + 2 * size;
    const uint8_t* bytes = rd.bytes();
    PairCache c(bytes, rd.at);
    uint32_t p_mid = p_mid_ref, p_ave = p_ave_ref, k_mid = k_mid_ref, k_ave = k_ave_ref;
    for (; i < stop; ++i) {
        c.top_up(bytes);
        const uint64_t bits = c.cache;
        uint32_t len_mid, m_mid, len_ave, m_ave;
        int32_t mid, ave;
        peek_code(bits, k_mid, len_mid, m_mid, mid);
        peek_code(bits << (len_mid & 63), k_ave, len_ave, m_ave, ave);
        // Both lengths are at least 2, so this bounds each; an OR of the
        // magnitudes below the largest keeps both below it.
        if (len_mid + len_ave > kPairBits || (m_mid | m_ave) >= kMaxMagnitude) [[unlikely]]
            break;
        c.take(len_mid + len_ave);
        uint32_t nk_mid, nk_ave;
        if ((m_mid | m_ave) < 4096) [[likely]] {
            nk_mid = tbl->new_k_of[m_mid];
            nk_ave = tbl->new_k_of[m_ave];
        } else {
            nk_mid = static_cast<uint32_t>(new_k(m_mid));
            nk_ave = static_cast<uint32_t>(new_k(m_ave));
        }
        const KStep sm = tbl->of[p_mid], sa = tbl->of[p_ave];
        k_mid = sm.mean + (m_mid > sm.limit);
        k_ave = sa.mean + (m_ave > sa.limit);
        fresh[2 * i] = nk_mid;
        fresh[2 * i + 1] = nk_ave;
        p_mid += nk_mid - old[2 * i];
        p_ave += nk_ave - old[2 * i + 1];
        out_mid[i] = mid;
        out_ave[i] = ave;
    }
    rd.at = c.at();
    p_mid_ref = p_mid, p_ave_ref = p_ave, k_mid_ref = k_mid, k_ave_ref = k_ave;
    return i;
}

#ifdef TOLVO_SCAN
// The scan's magnitudes, signed by the top bit of each mid code's bits and
// the bit after that code for the ave, into the residuals of pairs from to i.
void sign_run(const Encoder3Work* w, size_t from, size_t i, int32_t* __restrict out_mid,
              int32_t* __restrict out_ave) {
    for (size_t t = from; t < i; ++t) {
        const auto mid = static_cast<int32_t>(w->res[t]), ave = static_cast<int32_t>(w->res[kPiece + t]);
        out_mid[t] = static_cast<int64_t>(w->sign[t]) < 0 ? mid : -mid;
        out_ave[t] = static_cast<int64_t>((w->sign[t] << 2) << w->sign[kPiece + t]) < 0 ? ave : -ave;
    }
}

#endif

// Pairs of encoders 1 and 2 while they fit the fast step.
template <int Encoder>
[[gnu::always_inline]] inline uint32_t fast_pairs12(RunState& st, uint32_t run, const uint8_t* bytes,
                                                    int32_t* __restrict mid_res, int32_t* __restrict ave_res) {
    PairCache c(bytes, st.at);
    uint32_t k_mid = st.k_mid, k_ave = st.k_ave;
    uint32_t i = 0;
    for (; i < run; ++i) {
        c.top_up(bytes);
        const uint64_t bits = c.cache;
        uint32_t len_mid, m_mid, len_ave, m_ave;
        int32_t mid, ave;
        peek_code(bits, k_mid, len_mid, m_mid, mid);
        const uint32_t k_mid_next = (k_mid + static_cast<uint32_t>(new_k(m_mid)) + 1) >> 1;
        const uint32_t k = Encoder == 1 ? k_mid_next : k_ave;
        peek_code(bits << (len_mid & 63), k, len_ave, m_ave, ave);
        if (len_mid + len_ave > kPairBits || (m_mid | m_ave) >= kMaxMagnitude) [[unlikely]]
            break;
        c.take(len_mid + len_ave);
        const uint32_t k_ave_next = (k + static_cast<uint32_t>(new_k(m_ave)) + 1) >> 1;
        if constexpr (Encoder == 1) {
            k_mid = k_ave_next;
        } else {
            k_mid = k_mid_next;
            k_ave = k_ave_next;
        }
        mid_res[i] = mid;
        ave_res[i] = ave;
    }
    st.at = c.at();
    st.k_mid = k_mid;
    st.k_ave = k_ave;
    return i;
}

// Decoding without statistics, for every encoder but encoder 3 with a
// window under 18 entries: fast runs over the copy, as long as the copy
// surely holds the next pair, and one pair at a time through BitSource
// where it does not.
template <int Encoder, bool Joined>
void decode_pairs_fast(BitReader* cs, KState* ks, const KTables* kt, DecodeWork* dw, int32_t* mid_res,
                       int32_t* ave_res, uint32_t pairs) {
    // Both channels one register away (see kJoinedResidualGap).
    if constexpr (Joined) ave_res = mid_res + kJoinedResidualGap;
    Encoder3Work* const work = Encoder == 3 ? encoder3_work(&dw->e3, kt->size, kt->mean_of) : nullptr;
    uint32_t own_copy[Encoder == 3 ? 1 : kSwapWords];
    SwapReader rd(cs, Encoder == 3 ? work->swapped : own_copy);
    const uint32_t* words = cs->words;
    uint32_t loaded = cs->words_loaded;
    // Whether a fast run can start, and how many pairs it surely holds: a
    // run loads 8 bytes at its position's byte and at most 7 bytes further
    // on for each pair.
    auto fast_run = [&](uint32_t left) -> uint32_t {
        if (rd.ahead() < 8 * 15) rd.refresh(words, loaded);
        const int64_t room = rd.ahead() / 8 - 15;
        if (room < 0) return 0;
        const auto fit = static_cast<uint64_t>(room) / 7 + 1;
        return fit < left ? static_cast<uint32_t>(fit) : left;
    };
    auto careful = [&](int k, uint32_t& m) {
        const int32_t r = careful_code(cs, rd, k, m);
        words = cs->words, loaded = cs->words_loaded;
        return r;
    };

    if constexpr (Encoder == 3) {
        uint32_t* const win = work->win;
#ifdef TOLVO_SCAN
        const bool scan = !dw->portable && scan_supported();
#endif
        const int32_t size = kt->size;
        int32_t* ring_mid = ks->mid;
        int32_t* ring_ave = ks->ave;
        int32_t pos = ks->pos;
        const uint8_t* mean_of = kt->mean_of;
        const KSteps* tbl = &work->steps;
        const KStep* step = tbl->of;
        // Each channel's window sum less the entry the next estimate
        // replaces, and the K of its next code.
        uint32_t p_mid = static_cast<uint32_t>(ks->window_sum_mid - ring_mid[pos]);
        uint32_t p_ave = static_cast<uint32_t>(ks->window_sum_ave - ring_ave[pos]);
        uint32_t k_mid = mean_of[ks->window_sum_mid], k_ave = mean_of[ks->window_sum_ave];
        for (uint32_t done = 0; done < pairs; done += kPiece) {
            const uint32_t n = pairs - done < kPiece ? pairs - done : kPiece;
            for (int32_t t = 0, j = pos; t < size; ++t, j = j + 1 == size ? 0 : j + 1) {
                win[2 * t] = static_cast<uint32_t>(ring_mid[j]);
                win[2 * t + 1] = static_cast<uint32_t>(ring_ave[j]);
            }
            const uint32_t* const old = win + 2;
            uint32_t* const fresh = win + 2 * size;
            for (size_t i = 0; i < n;) {
                const uint32_t run = fast_run(static_cast<uint32_t>(n - i));
                if (run) {
                    const size_t stop = i + run;
                    int32_t* const mr = mid_res + done;
                    int32_t* const ar = ave_res + done;
#ifdef TOLVO_SCAN
                    if (scan) {
                        PairCache pc(rd.bytes(), rd.at);
                        const size_t from = i;
                        i = scan_run3(work, fresh, i, stop, pc, p_mid, p_ave, k_mid, k_ave);
                        rd.at = pc.at();
                        sign_run(work, from, i, mr, ar);
                        if (i == stop) continue;
                        // A pair the scan leaves may still fit the loop below.
                        const size_t next = pairs3<0>(i, i + 1, rd, tbl, win, size, mr, ar, p_mid, p_ave, k_mid, k_ave);
                        if (next > i) {
                            i = next;
                            continue;
                        }
                    } else
#endif
                    // The default window gets its own copy of the loop.
                    i = size == 32 ? pairs3<32>(i, stop, rd, tbl, win, size, mr, ar, p_mid, p_ave, k_mid, k_ave)
                                   : pairs3<0>(i, stop, rd, tbl, win, size, mr, ar, p_mid, p_ave, k_mid, k_ave);
                    if (i == stop) continue;
                }
                uint32_t m;
                const int32_t mid = careful(static_cast<int>(k_mid), m);
                auto nk = static_cast<uint32_t>(new_k_fast(m));
                k_mid = step[p_mid].mean + (m > step[p_mid].limit);
                fresh[2 * i] = nk;
                p_mid += nk - old[2 * i];
                const int32_t ave = careful(static_cast<int>(k_ave), m);
                nk = static_cast<uint32_t>(new_k_fast(m));
                k_ave = step[p_ave].mean + (m > step[p_ave].limit);
                fresh[2 * i + 1] = nk;
                p_ave += nk - old[2 * i + 1];
                mid_res[done + i] = mid;
                ave_res[done + i] = ave;
                ++i;
            }
            pos = static_cast<int32_t>((pos + n) % static_cast<uint32_t>(size));
            for (int32_t t = 0, j = pos; t < size; ++t, j = j + 1 == size ? 0 : j + 1) {
                ring_mid[j] = static_cast<int32_t>(win[2 * (n + t)]);
                ring_ave[j] = static_cast<int32_t>(win[2 * (n + t) + 1]);
            }
        }
        ks->window_sum_mid = static_cast<int32_t>(p_mid) + ring_mid[pos];
        ks->window_sum_ave = static_cast<int32_t>(p_ave) + ring_ave[pos];
        ks->pos = pos;
    } else {
        // Encoder 1 keeps one K for both channels in the mid history;
        // encoder 2 one per channel.
        RunState st{rd.at, static_cast<uint32_t>(ks->mid[0]), Encoder == 2 ? static_cast<uint32_t>(ks->ave[0]) : 0u};
        for (uint32_t i = 0; i < pairs;) {
            const uint32_t run = fast_run(pairs - i);
            if (run) {
                st.at = rd.at;
                const uint32_t did = fast_pairs12<Encoder>(st, run, rd.bytes(), mid_res + i, ave_res + i);
                rd.at = st.at;
                i += did;
                if (did == run) continue;
            }
            uint32_t m;
            int k = static_cast<int>(st.k_mid);
            mid_res[i] = careful(k, m);
            k = halfway(k, new_k_fast(m));
            if constexpr (Encoder == 1) {
                ave_res[i] = careful(k, m);
                st.k_mid = static_cast<uint32_t>(halfway(k, new_k_fast(m)));
            } else {
                st.k_mid = static_cast<uint32_t>(k);
                ave_res[i] = careful(static_cast<int>(st.k_ave), m);
                st.k_ave = static_cast<uint32_t>(halfway(static_cast<int>(st.k_ave), new_k_fast(m)));
            }
            ++i;
        }
        ks->mid[0] = static_cast<int32_t>(st.k_mid);
        if constexpr (Encoder == 2) ks->ave[0] = static_cast<int32_t>(st.k_ave);
    }
    set_position(cs, 32 * static_cast<uint64_t>(rd.base) + rd.at);
}

template <int Encoder, bool Stats>
void decode_pairs(BitReader* cs, KState* ks, const KTables* kt, Statistics* stats, DecodeWork* dw,
                  int32_t* mid_res, int32_t* ave_res, uint32_t pairs) {
    if constexpr (!Stats) {
        if (Encoder != 3 || kt->size >= 18) {
            const bool joined = pairs <= kJoinedResidualGap &&
                                reinterpret_cast<uintptr_t>(ave_res) - reinterpret_cast<uintptr_t>(mid_res) ==
                                    sizeof(int32_t) * kJoinedResidualGap;
            return joined ? decode_pairs_fast<Encoder, true>(cs, ks, kt, dw, mid_res, ave_res, pairs)
                          : decode_pairs_fast<Encoder, false>(cs, ks, kt, dw, mid_res, ave_res, pairs);
        }
    }
    const CacheState start = cache_at(cs);
    uint64_t cache = start.cache;
    int avail = start.avail;
    uint32_t next = start.next;
    const uint32_t* buffer = cs->words;
    uint32_t loaded = cs->words_loaded;

    // Reads one code with parameter k; leaves its magnitude in m. The sign
    // is applied with arithmetic, since it changes from code to code.
    uint32_t m = 0;
    auto slow = [&](int k) {
        CacheState st{cache, avail, next};
        const int32_t r = slow_code(cs, &st, k);
        cache = st.cache, avail = st.avail, next = st.next;
        buffer = cs->words, loaded = cs->words_loaded;
        m = magnitude(r);
        return r;
    };
    auto code = [&](int k) __attribute__((always_inline)) -> int32_t {
        const bool need = avail < 32;
        if (need && next == loaded) [[unlikely]]
            return slow(k);
        if (need) {
            cache |= static_cast<uint64_t>(buffer[next]) << (32 - avail);
            next += 1;
            avail += 32;
        }

        const uint64_t rest = cache << 1;
        const int q = std::countl_zero(rest);
        const int length = q + 2 + k;
        if (length > avail) [[unlikely]]
            return slow(k);
        // The whole code as a number: its last k bits are the low bits.
        const uint64_t whole = cache >> (64 - length);
        const auto low = static_cast<uint32_t>(whole & ((uint64_t{1} << k) - 1));
        m = static_cast<uint32_t>(q) << k | low;
        if (m > kMaxMagnitude) [[unlikely]]
            corrupt_stream();
        // All ones for a negative residual (sign bit 0), else zero.
        const uint32_t negative = static_cast<uint32_t>(cache >> 63) - 1u;
        cache = (cache << (length - 1)) << 1;
        avail -= length;
        return static_cast<int32_t>((m ^ negative) - negative);
    };

    if constexpr (Encoder == 3) {
        // The window of estimates as one array per channel, oldest first,
        // as the encoder keeps it; the ring is written back after each piece.
        constexpr uint32_t kPiece = 1024;
        int32_t win_mid[kHistoryEntries + kPiece], win_ave[kHistoryEntries + kPiece];
        const int32_t size = kt->size;
        int32_t* ring_mid = ks->mid;
        int32_t* ring_ave = ks->ave;
        int32_t sum_mid = ks->window_sum_mid, sum_ave = ks->window_sum_ave, pos = ks->pos;
        const uint8_t* mean_of = kt->mean_of;
        for (uint32_t done = 0; done < pairs; done += kPiece) {
            const uint32_t n = pairs - done < kPiece ? pairs - done : kPiece;
            ring_to_window(ring_mid, size, pos, win_mid);
            ring_to_window(ring_ave, size, pos, win_ave);
            for (uint32_t i = 0; i < n; ++i) {
                const int32_t mid = code(mean_of[sum_mid]);
                const int nk_mid = new_k_fast(m);
                win_mid[size + i] = nk_mid;
                sum_mid += nk_mid - win_mid[i];
                const int32_t ave = code(mean_of[sum_ave]);
                const int nk_ave = new_k_fast(m);
                win_ave[size + i] = nk_ave;
                sum_ave += nk_ave - win_ave[i];
                mid_res[done + i] = mid;
                ave_res[done + i] = ave;
                if constexpr (Stats) {
                    collect_K_stats(stats, nk_mid, 0, static_cast<::Encoder>(Encoder));
                    collect_K_stats(stats, nk_ave, 1, static_cast<::Encoder>(Encoder));
                }
            }
            pos = static_cast<int32_t>((pos + n) % static_cast<uint32_t>(size));
            window_to_ring(win_mid + n, size, pos, ring_mid);
            window_to_ring(win_ave + n, size, pos, ring_ave);
        }
        ks->window_sum_mid = sum_mid;
        ks->window_sum_ave = sum_ave;
        ks->pos = pos;
    } else {
        // Encoder 1 keeps one K for both channels in the mid history;
        // encoder 2 one per channel.
        int k_mid = ks->mid[0];
        int k_ave = Encoder == 2 ? ks->ave[0] : 0;
        for (uint32_t i = 0; i < pairs; ++i) {
            const int32_t mid = code(k_mid);
            const int nk_mid = new_k_fast(m);
            k_mid = halfway(k_mid, nk_mid);
            const int32_t ave = code(Encoder == 1 ? k_mid : k_ave);
            const int nk_ave = new_k_fast(m);
            if constexpr (Encoder == 1)
                k_mid = halfway(k_mid, nk_ave);
            else
                k_ave = halfway(k_ave, nk_ave);
            mid_res[i] = mid;
            ave_res[i] = ave;
            if constexpr (Stats) {
                collect_K_stats(stats, nk_mid, 0, static_cast<::Encoder>(Encoder));
                collect_K_stats(stats, nk_ave, 1, static_cast<::Encoder>(Encoder));
            }
        }
        ks->mid[0] = k_mid;
        if constexpr (Encoder == 2) ks->ave[0] = k_ave;
    }
    sync_position(cs, next, avail);
}


TOLVO_KERNEL
void decode_pairs_body(BitReader* r, KState* ks, const KTables* kt, Statistics* stats, DecodeWork* work,
                       int32_t* mid_res, int32_t* ave_res, uint32_t pairs) {
    switch (kt->encoder) {
        case Encoder::single_k:
            return stats ? decode_pairs<1, true>(r, ks, kt, stats, work, mid_res, ave_res, pairs)
                         : decode_pairs<1, false>(r, ks, kt, stats, work, mid_res, ave_res, pairs);
        case Encoder::dual_k:
            return stats ? decode_pairs<2, true>(r, ks, kt, stats, work, mid_res, ave_res, pairs)
                         : decode_pairs<2, false>(r, ks, kt, stats, work, mid_res, ave_res, pairs);
        default:
            return stats ? decode_pairs<3, true>(r, ks, kt, stats, work, mid_res, ave_res, pairs)
                         : decode_pairs<3, false>(r, ks, kt, stats, work, mid_res, ave_res, pairs);
    }
}


}  // namespace

DecodeWork* new_decode_work() { return new (std::nothrow) DecodeWork; }
void delete_decode_work(DecodeWork* w) { delete w; }
void set_portable_loops(DecodeWork* w, bool on) { w->portable = on; }

void rice_decode_pairs(BitReader* r, KState* ks, const KTables* kt, Statistics* stats, DecodeWork* work,
                       int32_t* mid_res, int32_t* ave_res, uint32_t pairs, bool v3) {
    Kernel<decode_pairs_body>::run(v3, r, ks, kt, stats, work, mid_res, ave_res, pairs);
}
