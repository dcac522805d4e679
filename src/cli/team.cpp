/*
 * Runs one task on several workers at once, the calling thread being worker 0. run() publishes the
 * task under the mutex with a new generation number, the threads waiting in serve() pick it up,
 * and run() ends only once busy_ is back to 0. One condition variable signals both start and
 * finish.
 */
#include "team.hpp"

namespace kavro {

Team::Team(int workers) : failures_(static_cast<std::size_t>(workers < 1 ? 1 : workers))
{
    try {
        for (int w = 1; w < size(); ++w) {
            threads_.emplace_back([this, w] { serve(w); });
        }
    } catch (...) {
        // A thread that cannot be started: the ones already running are stopped, since no
        // destructor runs for a team that was never made.
        stop();
        throw;
    }
}

Team::~Team()
{
    stop();
}

void Team::stop() noexcept
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void Team::serve(int worker)
{
    unsigned long seen = 0;
    for (;;) {
        const std::function<void(int)>* task = nullptr;
        {
            std::unique_lock lock(mutex_);
            // Comparing generations keeps a thread from running one task twice, and a thread that
            // starts late still finds the task.
            changed_.wait(lock, [&] { return closing_ || generation_ != seen; });
            if (closing_) {
                return;
            }
            seen = generation_;
            task = task_;
        }
        try {
            (*task)(worker);
        } catch (...) {
            // Each worker writes only its own slot, so this needs no lock; run() reads it after
            // the locked decrement below.
            failures_[static_cast<std::size_t>(worker)] = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        changed_.notify_all();
    }
}

void Team::run(const std::function<void(int worker)>& task)
{
    for (std::exception_ptr& f : failures_) {
        f = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        // Only borrowed: the wait below keeps the caller's function alive long enough, even when
        // task(0) throws.
        task_ = &task;
        busy_ = size() - 1;
        ++generation_;
    }
    changed_.notify_all();
    try {
        task(0);
    } catch (...) {
        failures_[0] = std::current_exception();
    }
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return busy_ == 0; });
    }
    // The lowest worker number wins: if 1 and 3 both threw, the caller gets 1's exception.
    for (const std::exception_ptr& f : failures_) {
        if (f) {
            std::rethrow_exception(f);
        }
    }
}

} // namespace kavro
