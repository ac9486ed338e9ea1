// The rings and bells that carry blocks between the two threads of an
// encoder or decoder: every block arrives once and in order, neither side
// sleeps through the other's delivery, a stop ends the other side's waits,
// and a ring emptied for the next stream starts again from its first slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "handover.h"

namespace {

struct Numbered {
    uint64_t n = 0;
    uint64_t check = 0;
};

// One thread sends numbered blocks through a ring and waits on the other's
// bell as the pipeline's threads do; the other checks each one. `every` > 1
// makes the consumer slower now and then, so that both sides wait.
template <uint32_t Slots>
void pass_blocks(uint64_t count, uint64_t every) {
    Ring<Numbered, Slots> ring;
    Bell producer, consumer;
    uint64_t received = 0, wrong = 0;
    std::thread taker([&] {
        for (uint64_t expect = 0; expect < count; ++expect) {
            consumer.wait([&] { return ring.ready() > 0; }, [&] { return ring.worth_taking(); });
            const Numbered* b = ring.slot_to_take();
            wrong += b->n != expect || b->check != ~expect;
            ++received;
            if (every > 1 && expect % every == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (ring.release()) producer.ring();
        }
    });
    for (uint64_t n = 0; n < count; ++n) {
        producer.wait([&] { return ring.room() > 0; }, [&] { return ring.worth_filling(); });
        Numbered* b = ring.slot_to_fill();
        b->n = n;
        b->check = ~n;
        if (ring.publish(n + 1 == count)) consumer.ring();
    }
    taker.join();
    EXPECT_EQ(received, count);
    EXPECT_EQ(wrong, 0u);
}

TEST(Handover, EveryBlockArrivesOnceInOrder) {
    pass_blocks<2>(200000, 0);
    pass_blocks<4>(200000, 0);
    pass_blocks<16>(200000, 0);
}

TEST(Handover, SidesThatSleepAreWoken) {
    // The consumer pauses every few blocks: the producer fills the ring and
    // sleeps, then the consumer catches up and sleeps; a wake-up lost on
    // either side hangs the test.
    pass_blocks<2>(3000, 3);
    pass_blocks<16>(3000, 7);
}

TEST(Handover, ResetRingStartsAgain) {
    Ring<Numbered, 4> ring;
    for (uint64_t n = 0; n < 3; ++n) {
        ring.slot_to_fill()->n = n;
        ring.publish(n == 2);
    }
    ring.release();
    EXPECT_TRUE(ring.worth_taking());
    ring.reset();
    EXPECT_EQ(ring.ready(), 0u);
    EXPECT_EQ(ring.room(), 4u);
    EXPECT_FALSE(ring.worth_taking());
    EXPECT_EQ(ring.slot_to_fill(), ring.slot_to_take());
    ring.slot_to_fill()->n = 7;
    ring.publish(false);
    EXPECT_EQ(ring.ready(), 1u);
    EXPECT_EQ(ring.slot_to_take()->n, 7u);
}

TEST(Handover, StopEndsTheOtherSidesWait) {
    Ring<Numbered, 4> ring;
    Bell bell;
    std::atomic<bool> stopped{false};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        // Nothing ever arrives: only the stop ends this wait.
        bell.wait([&] { return ring.ready() > 0 || stopped.load(); },
                  [&] { return ring.worth_taking() || stopped.load(); });
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    stopped = true;
    bell.ring();
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(ring.ready(), 0u);
}

}  // namespace
