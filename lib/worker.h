// The second thread of an encoder or decoder begun with
// TOLVO_FLAG_TWO_THREADS: started on the first call that needs it, stopped
// and joined by the next begin or by free. A thread that cannot be started
// leaves the object coding on the caller's thread alone.
#pragma once

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

// Thrown inside the second thread's loops once it is told to stop.
struct Stopped {};

class Worker {
  public:
    Worker() = default;
    ~Worker() { join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // False when no thread could be started.
    template <typename Body>
    bool start(Body&& body) {
        stop_.store(false);
        try {
            thread_ = std::thread(std::forward<Body>(body));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    bool running() const { return thread_.joinable(); }
    bool stopping() const { return stop_.load(); }
    // Tells the thread to stop; `wake` rings whatever it may sleep on.
    template <typename Wake>
    void join(Wake wake) {
        if (!thread_.joinable()) return;
        stop_.store(true);
        wake();
        thread_.join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};
