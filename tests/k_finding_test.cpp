// Encoder 3's K found by the stage that predicts (as the two-thread
// encoder does when its packing thread falls behind) or by the stage that
// packs: block by block either way, the same words and the same K state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "k_rules.h"
#include "kernel.h"
#include "predictor.h"
#include "rice.h"
#include "split.h"
#include "support/cases.h"
#include "support/wavgen.h"

namespace {

// Feeds the same blocks of residuals to two packers and requires equal K state after each block
// and equal words at the end. One packer finds K itself throughout, while the other is handed the
// K values for two blocks in three. A third state stands in for the predicting stage and has to
// move over each block, whether or not it supplies the K, to stay level with both packers.
// Generated and recorded residuals are each run through several window sizes and kernel choices.
struct Residuals {
    std::vector<int32_t> mid, ave;
};

// Mostly small, with jumps to the largest magnitudes (blocks that need
// their 32-bit places) and loud stretches where K climbs high.
Residuals random_residuals(size_t pairs) {
    // The fixed seed gives the same residuals on each run, so a failing block number can be
    // reproduced.
    std::mt19937 rng(5);
    Residuals r{std::vector<int32_t>(pairs), std::vector<int32_t>(pairs)};
    for (size_t i = 0; i < pairs; ++i) {
        // The last 3000 of each 12000 pairs are loud: 9000 to 11999, then 21000 to 23999.
        const bool loud = (i / 3000) % 4 == 3;
        const int32_t scale = rng() % 5000 == 0 ? 524280 : loud ? 40000 : static_cast<int32_t>(1u << (rng() % 12));
        // The cast comes before the subtraction so that negative values come out signed. A scale
        // of 1 gives rng() % 3 - 1, that is -1 to 1.
        r.mid[i] = static_cast<int32_t>(rng() % (2 * scale + 1)) - scale;
        r.ave[i] = static_cast<int32_t>(rng() % 601) - 300;
    }
    return r;
}

// The first recording's residuals under order 2.
Residuals recorded_residuals() {
    const std::vector<std::filesystem::path> files = cases::recordings();
    // The empty result is caught by the test's ASSERT_FALSE, so a missing recording fails instead
    // of passing with nothing compared.
    if (files.empty()) return {};
    const std::vector<uint8_t> wav = wavgen::read_file(files.front().string());
    std::vector<int16_t> samples;
    // Takes the samples as 16-bit stereo behind a 44-byte header; an incomplete last pair is
    // dropped.
    for (size_t i = 44; i + 3 < wav.size(); i += 4) {
        samples.push_back(static_cast<int16_t>(wav[i] | wav[i + 1] << 8));
        samples.push_back(static_cast<int16_t>(wav[i + 2] | wav[i + 3] << 8));
    }
    const size_t pairs = samples.size() / 2;
    Residuals r{std::vector<int32_t>(pairs), std::vector<int32_t>(pairs)};
    PredictorHistory history;
    predict_block(&history, {PredictorMode::order2, 0, 0}, Stereo::mid_ave, samples.data(),
                  static_cast<uint32_t>(pairs), r.mid.data(), r.ave.data());
    return r;
}

// Compares just the first size entries of each history, the part the window covers.
bool same_state(const KState& a, const KState& b, int32_t size) {
    return std::equal(a.mid, a.mid + size, b.mid) && std::equal(a.ave, a.ave + size, b.ave) && a.pos == b.pos &&
           a.window_sum_mid == b.window_sum_mid && a.window_sum_ave == b.window_sum_ave;
}

struct Packer {
    CodePacker packer;
    BitWriter w;

    Packer(int32_t size, bool v3) {
        reset_K(&packer.k, &packer.tables, Encoder::dual_k_window, size);
        packer.v3 = v3;
        use_storage(&w);
    }
    std::vector<uint32_t> close() {
        cleanup_bits(&w);
        return {w.words, w.words + w.word_count};
    }
};

TEST(KFinding, BlocksCodeTheSameWhicheverStageFindsTheK) {
    const Residuals sources[] = {random_residuals(60000), recorded_residuals()};
    ASSERT_FALSE(sources[1].mid.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    // Blocks shorter and longer than the windows, and whole ones.
    const uint32_t block_sizes[] = {1, 5, 31, 32, 33, 255, 300, 4096, 8192, 2, 1000, 8191};
    auto block = std::make_unique<CodedBlock>();
    for (const bool v3 : {false, processor_runs_v3()}) {
        for (const Residuals& r : sources) {
            for (const int32_t size : {1, 2, 17, 32, 256}) {
                SCOPED_TRACE("window " + std::to_string(size) + (v3 ? ", x86-64-v3" : "") + ", " +
                             std::to_string(r.mid.size()) + " pairs");
                Packer alone(size, v3), given(size, v3);
                KState ahead;
                KTables ahead_tables;
                reset_K(&ahead, &ahead_tables, Encoder::dual_k_window, size);
                const auto total = static_cast<uint32_t>(std::min<size_t>(r.mid.size(), 200000));
                for (uint32_t done = 0, b = 0; done < total; ++b) {
                    // The twelve sizes repeat, and twelve is a multiple of three, so a size meets
                    // the same branch of b % 3 each time: 5, 33, 4096 and 1000 go to
                    // skip_block_ks. Changing the number of sizes changes that pairing.
                    const uint32_t pairs = std::min(block_sizes[b % std::size(block_sizes)], total - done);
                    // The block as the first stage fills it: pieces of
                    // residuals, in one to three segments.
                    block->count = block->pairs = 0;
                    // The block is reused, so a flag left from the previous round would keep the
                    // first packer from finding its own K.
                    block->ks_given = false;
                    for (uint32_t at = 0; at < pairs;) {
                        const uint32_t n = std::min(pairs - at, 1024u);
                        put_residuals(&block->residuals, at, r.mid.data() + done + at, r.ave.data() + done + at, n,
                                      v3);
                        at += n;
                    }
                    const uint32_t cuts[] = {pairs / 3, pairs - pairs / 3, pairs};
                    for (uint32_t i = 0, from = 0; i < 3; ++i) {
                        // An empty cut is skipped unless it is the last, which carries the true
                        // flag. 5 pairs give segments of 1, 3 and 1; 1 pair gives 1 and 0.
                        if (cuts[i] == from && i < 2) continue;
                        block->segments[block->count++] = {cuts[i] - from, false, i == 2, 0, 0, 0};
                        from = cuts[i];
                    }
                    block->pairs = pairs;
                    auto pack = [&](Packer& p) {
                        for (uint32_t i = 0, at = 0; i < block->count; at += block->segments[i++].pairs)
                            pack_segment(&p.packer, &p.w, *block, block->segments[i], at);
                    };
                    // Has to run before find_block_ks, while the block still carries no K.
                    pack(alone);
                    // Every other block, and two in a row, with its K given.
                    if (b % 3 != 1)
                        find_block_ks(&ahead, &ahead_tables, block.get(), v3);
                    else
                        skip_block_ks(&ahead, &ahead_tables, *block, v3);
                    ASSERT_EQ(block->ks_given, b % 3 != 1);
                    pack(given);
                    // A block wrongly skipped or found shows here at once, before later blocks
                    // blur the cause.
                    ASSERT_TRUE(same_state(ahead, alone.packer.k, size)) << "block " << b << ": the first stage's state";
                    ASSERT_TRUE(same_state(given.packer.k, alone.packer.k, size)) << "block " << b;
                    done += pairs;
                }
                EXPECT_TRUE(given.close() == alone.close());
            }
        }
    }
}

}  // namespace
