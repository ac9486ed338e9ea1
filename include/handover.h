// Blocks handed from one thread to another through a few fixed slots: the
// memory stays the same whatever the length of the file, and a stage that
// runs ahead waits for the other. The lock is taken once a block, never
// once a value.
//
// A side that has to wait sleeps until half the slots are ready for it (or
// the last block is in), not just one: each wake-up costs both threads a
// system call and a switch, so the faster stage is woken for a few blocks
// at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

template <typename Block, uint32_t Slots>
class Handover {
    static_assert(Slots >= 2);
    static constexpr uint32_t kWakeAt = Slots / 2;

  public:
    // The producer's next slot, once the consumer has freed it; null once
    // either side has stopped.
    Block* to_fill() {
        std::unique_lock hold(lock_);
        if (!stopped_ && filled_ - taken_ == Slots) {
            producer_waits_ = true;
            ready_.wait(hold, [&] { return stopped_ || filled_ - taken_ <= Slots - kWakeAt; });
            producer_waits_ = false;
        }
        return stopped_ ? nullptr : &slots_[filled_ % Slots];
    }
    // Publishes the slot to_fill gave; `last` when no more will follow.
    void filled(bool last) {
        std::lock_guard hold(lock_);
        ++filled_;
        last_ = last;
        if (consumer_waits_ && (last || filled_ - taken_ >= kWakeAt)) ready_.notify_all();
    }
    // The consumer's next block, once the producer has filled it; null once
    // stopped.
    Block* to_take() {
        std::unique_lock hold(lock_);
        if (!stopped_ && taken_ == filled_) {
            consumer_waits_ = true;
            ready_.wait(hold, [&] { return stopped_ || last_ || filled_ - taken_ >= kWakeAt; });
            consumer_waits_ = false;
        }
        return stopped_ || taken_ == filled_ ? nullptr : &slots_[taken_ % Slots];
    }
    void taken() {
        std::lock_guard hold(lock_);
        ++taken_;
        if (producer_waits_ && filled_ - taken_ <= Slots - kWakeAt) ready_.notify_all();
    }
    // Either side gives up: the other's waits end.
    void stop() {
        std::lock_guard hold(lock_);
        stopped_ = true;
        ready_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    uint64_t filled_ = 0;
    uint64_t taken_ = 0;
    bool last_ = false;
    bool stopped_ = false;
    bool producer_waits_ = false;
    bool consumer_waits_ = false;
    Block slots_[Slots];
};
