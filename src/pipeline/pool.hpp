// The one way this code base runs work on several threads: a pool of helper threads, started
// once and kept waiting between tasks. run(task) calls task(w) for every worker w at once, the
// calling thread being worker 0, and returns when all are done.
//
// A pool has as many helpers as the system lets it start, up to the number asked for: a thread
// that cannot be created (a limit on processes, no address space for its stack) leaves the pool
// smaller, down to the calling thread alone, and size() tells how many workers there are.
// The helpers run with the stop signals blocked: a handler for them runs in one of the program's
// own threads, never in a helper, so a program can wait for them in one place.
//
// An exception thrown by a task, in any worker, is raised again in the caller once every worker
// is done: the lowest worker's first. Only one task runs at a time.
#pragma once

#include "base/signals.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro {

// The cores this process may run on (a cluster task is often bound to a few of the node's), at
// least one: how many workers a run takes when it is not told.
std::size_t usable_cores();

class Pool {
  public:
    using Task = std::function<void(int worker)>;
    using IndexTask = std::function<void(int worker, std::size_t index)>;
    using Finished = std::function<void()>;

    // Up to workers - 1 helpers beside the calling thread.
    explicit Pool(int workers);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Waits for a started task to end (what it threw is dropped), then ends the helpers.
    ~Pool();

    int size() const { return helpers() + 1; }
    int helpers() const { return static_cast<int>(threads_.size()); }

    void run(const Task& task);

    // Calls task(worker, i) for every i below n, each i once, handed out one at a time to
    // whichever worker is free, so that a worker keeps its own number (for partial results of
    // its own) while the indices are shared out as the work goes. No new index is handed out
    // once `stop` is not 0; the calls under way finish.
    void for_each(std::size_t n, const std::atomic<int>& stop, const IndexTask& task);

    // The same on the helpers alone (workers 1 .. size() - 1), started in the background:
    // returns at once, and wait() waits for the end. The last helper to finish calls
    // `finished` on its way out, before wait() can return. A pool without helpers does the
    // whole work in the calling thread, as worker 0, and calls `finished` before returning.
    void start_each(std::size_t n, const std::atomic<int>& stop, IndexTask task, Finished finished);
    // Calls task(w) on every helper w in the background, as start_each does.
    void start(Task task, Finished finished = {});
    // Waits for the work started last; raises what a worker threw, the lowest worker's first.
    void wait();

    // For tests: when set, called before each helper thread is created; what it throws is taken
    // for that creation's failure (a std::system_error stands for a thread the system refuses).
    static inline void (*before_thread_start)(int worker) = nullptr;

  private:
    void start_helpers(int count);
    void serve(int worker);
    void hand_out(const Task* task, Finished finished);
    void await_helpers() noexcept;
    void raise_failure();
    void work_on_indices(int worker);
    void close() noexcept;

    std::mutex mutex_;
    std::condition_variable changed_;
    const Task* task_ = nullptr; // what the helpers run
    Task started_;               // the task of start(), kept here while it runs
    Finished finished_;
    unsigned long generation_ = 0; // counts the tasks handed out
    int running_ = 0;              // helpers inside the task
    int busy_ = 0;                 // helpers not yet back from the task
    bool outstanding_ = false;     // started, not yet waited for
    bool closing_ = false;
    std::vector<std::exception_ptr> failures_; // one per worker

    // The indices of for_each and start_each.
    std::atomic<std::size_t> next_index_{0};
    std::size_t index_count_ = 0;
    const std::atomic<int>* stop_ = nullptr;
    const IndexTask* index_task_ = nullptr;
    IndexTask started_index_task_;

    std::vector<std::thread> threads_;
};

} // namespace kavro
