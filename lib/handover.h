// Blocks handed from one thread to the other through rings of a few fixed
// slots: the memory stays the same whatever the length of the file, and a
// stage that runs ahead waits for the other. The counts are atomic, so a
// block changes hands without a lock; a lock is taken only by a side that
// goes to sleep and by the side that wakes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A fixed ring of blocks from one producer to one consumer. The producer
// fills the slot slot_to_fill() gives while room() > 0 and publishes it; the
// consumer reads the one slot_to_take() gives while ready() > 0 and
// releases it. Publishing and releasing say whether a sleeping other side
// has enough to wake for: half the ring ready (or the last block in), or
// half the ring free. Waking a thread costs both threads a system call and
// a switch, on a virtual machine up to a hundred microseconds, more than a
// block takes to code, so the faster side is woken for a few at a time.
template <typename Block, uint32_t Slots>
class Ring {
    static_assert(Slots >= 2);
    static constexpr uint32_t kWakeAt = Slots / 2;

  public:
    uint32_t room() const { return Slots - static_cast<uint32_t>(filled_.load() - taken_.load()); }
    Block* slot_to_fill() { return &slots_[filled_.load(std::memory_order_relaxed) % Slots]; }
    // `last` when no more will follow.
    bool publish(bool last) {
        // The count first: a consumer that sees `last` sees the block too.
        const uint64_t filled = filled_.fetch_add(1) + 1;
        if (last) last_.store(true);
        return last || filled - taken_.load() >= kWakeAt;
    }
    bool worth_filling() const { return room() >= kWakeAt; }

    uint32_t ready() const { return static_cast<uint32_t>(filled_.load() - taken_.load()); }
    Block* slot_to_take() { return &slots_[taken_.load(std::memory_order_relaxed) % Slots]; }
    bool release() {
        const uint64_t taken = taken_.fetch_add(1) + 1;
        return filled_.load() - taken <= Slots - kWakeAt;
    }
    bool worth_taking() const { return last_.load() || ready() >= kWakeAt; }
    // Empty again, for the next stream; neither side may be using it.
    void reset() {
        filled_.store(0);
        taken_.store(0);
        last_.store(false);
    }

  private:
    // Sequentially consistent, as Bell needs.
    std::atomic<uint64_t> filled_{0};
    std::atomic<uint64_t> taken_{0};
    std::atomic<bool> last_{false};
    // Away from the counts, which both sides keep reading.
    alignas(64) Block slots_[Slots];
};

// Where one thread waits for the other. A wait first spins for a moment,
// since the other side is often about to deliver, and then sleeps.
class Bell {
  public:
    // Returns once `some` holds while spinning, or `enough` once asleep.
    // The other side rings whenever it may have made `enough` true: a
    // sleeper says so before it checks, the other side changes a count
    // before it checks for a sleeper (all sequentially consistent), so one
    // of them always sees the other.
    template <typename Some, typename Enough>
    void wait(Some some, Enough enough) {
        for (int i = 0; i < kSpins; ++i) {
            if (some()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (some()) return;
        std::unique_lock hold(lock_);
        sleeping_.store(true);
        // A full fence between the store and the loads of the counts (and
        // in ring() between the count's change and this flag's load), not
        // just the operations' own order: emulators that run a weaker
        // guest on a TSO host keep only what fences ask for.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake_.wait(hold, [&] { return enough(); });
        sleeping_.store(false);
    }
    void ring() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!sleeping_.load()) return;
        // Under the lock, so that a side between checking and sleeping sees
        // the change or gets the notification.
        std::lock_guard hold(lock_);
        wake_.notify_all();
    }

  private:
    // Rounds of spinning, some tens of microseconds: on the virtual machine
    // of the measurements a sleep and a wake cost more than that, and with
    // the program reading ahead (so that the decoder's thread waits only
    // for the caller's turn around) extraction took 10 % less time at 2000
    // rounds than at 500, and about the same at 1000 and 5000.
    static constexpr int kSpins = 2000;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> sleeping_{false};
};
