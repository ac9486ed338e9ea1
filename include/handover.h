// Blocks handed from one thread to another through a few fixed slots: the
// memory stays the same whatever the length of the file, and a stage that
// runs ahead waits for the other. The counts are atomic, so a block changes
// hands without a lock; the lock is taken only by a side that goes to
// sleep and by the side that wakes it.
//
// Waking a sleeping thread costs both threads a system call and a switch,
// on a virtual machine up to a hundred microseconds, more than a block
// takes to code. So a side that has to wait first spins for a moment (the
// other side is often about to deliver), and a side that sleeps is woken
// only once half the slots are ready for it (or the last block is in).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

template <typename Block, uint32_t Slots>
class Handover {
    static_assert(Slots >= 2);
    static constexpr uint32_t kWakeAt = Slots / 2;
    // Rounds of spinning before sleeping, some microseconds: on the virtual
    // machine of the measurements 200 to 1000 did best, while 2000 and
    // more cost more CPU time than the sleeps they spared.
    static constexpr int kSpins = 500;

  public:
    // The producer's next slot, once the consumer has freed it; null once
    // either side has stopped.
    Block* to_fill() {
        const uint64_t filled = filled_.load(std::memory_order_relaxed);
        auto room = [&] { return filled - taken_.load() < Slots; };
        if (!room() && !spin([&] { return room() || stopped_.load(); })) {
            std::unique_lock hold(lock_);
            producer_waits_.store(true);
            ready_.wait(hold, [&] { return stopped_.load() || filled - taken_.load() <= Slots - kWakeAt; });
            producer_waits_.store(false);
        }
        return stopped_.load() ? nullptr : &slots_[filled % Slots];
    }
    // Publishes the slot to_fill gave; `last` when no more will follow.
    void filled(bool last) {
        // The count first: a consumer that sees `last` sees the block too.
        const uint64_t filled = filled_.fetch_add(1) + 1;
        if (last) last_.store(true);
        if (consumer_waits_.load() && (last || filled - taken_.load() >= kWakeAt)) wake();
    }
    // The consumer's next block, once the producer has filled it; null once
    // stopped.
    Block* to_take() {
        const uint64_t taken = taken_.load(std::memory_order_relaxed);
        auto ready = [&] { return filled_.load() > taken; };
        if (!ready() && !spin([&] { return ready() || stopped_.load(); })) {
            std::unique_lock hold(lock_);
            consumer_waits_.store(true);
            ready_.wait(hold, [&] {
                return stopped_.load() || last_.load() || filled_.load() - taken >= kWakeAt;
            });
            consumer_waits_.store(false);
        }
        return stopped_.load() || !ready() ? nullptr : &slots_[taken % Slots];
    }
    void taken() {
        const uint64_t taken = taken_.fetch_add(1) + 1;
        if (producer_waits_.load() && filled_.load() - taken <= Slots - kWakeAt) wake();
    }
    // Either side gives up: the other's waits end.
    void stop() {
        stopped_.store(true);
        wake();
    }

  private:
    // True as soon as `done` holds, false when it still does not after the
    // spinning.
    template <typename Done>
    static bool spin(Done done) {
        for (int i = 0; i < kSpins; ++i) {
            if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        return done();
    }
    // Under the lock, so that a side between checking and sleeping sees
    // the change or gets the notification.
    void wake() {
        std::lock_guard hold(lock_);
        ready_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable ready_;
    // Sequentially consistent: a side that sleeps says so before it checks
    // the count, the other changes the count before it checks for sleepers,
    // so one of them always sees the other.
    std::atomic<uint64_t> filled_{0};
    std::atomic<uint64_t> taken_{0};
    std::atomic<bool> last_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> producer_waits_{false};
    std::atomic<bool> consumer_waits_{false};
    Block slots_[Slots];
};
