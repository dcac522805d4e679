#include "pipeline/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace kavro {

std::size_t usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Blocks the stop signals in this thread while it lives; the threads started meanwhile keep
// them blocked for good.
class StopSignalsBlocked {
  public:
    StopSignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int number : stop_signals) {
            (void)sigaddset(&set, number);
        }
        (void)pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~StopSignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// Helpers get stacks of 1 MiB instead of the 8 MiB that the stack limit gives each thread by
// default: their work keeps its large buffers on the heap, and a run under an address-space
// limit then does not spend the room its buffers need on stacks it never uses (more memory
// could otherwise fail where less, with fewer threads, succeeded). Sanitizer builds keep the
// default, since their instrumentation needs deeper stacks.
void small_stacks()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr std::size_t stack = std::size_t{1} << 20;
        pthread_attr_t attributes;
        if (pthread_getattr_default_np(&attributes) != 0) {
            return;
        }
        std::size_t size = 0;
        if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > stack &&
            pthread_attr_setstacksize(&attributes, stack) == 0) {
            (void)pthread_setattr_default_np(&attributes);
        }
        (void)pthread_attr_destroy(&attributes);
    });
#endif
}

} // namespace

Pool::Pool(int workers)
{
    int wanted = std::max(workers, 1) - 1;
    try {
        threads_.reserve(static_cast<std::size_t>(wanted));
        failures_.resize(static_cast<std::size_t>(wanted) + 1);
    } catch (const std::bad_alloc&) {
        wanted = 0; // no room to keep helpers: the calling thread works alone
        failures_.resize(1);
    }
    try {
        start_helpers(wanted);
    } catch (...) {
        close(); // the helpers started so far end before the pool's members go
        throw;
    }
}

Pool::~Pool()
{
    if (outstanding_) {
        await_helpers();
    }
    close();
}

// Starts up to `count` helpers; the first that cannot be created ends the attempt, and the pool
// works with those it has. The room for them is reserved, so adding one moves none.
void Pool::start_helpers(int count)
{
    if (count <= 0) {
        return; // the calling thread alone: nothing to start, no signal mask to change
    }
    small_stacks();
    const StopSignalsBlocked blocked;
    for (int worker = 1; worker <= count; ++worker) {
        try {
            if (before_thread_start != nullptr) {
                before_thread_start(worker);
            }
            threads_.emplace_back([this, worker] { serve(worker); });
        } catch (const std::system_error&) {
            return;
        } catch (const std::bad_alloc&) {
            return;
        }
    }
}

void Pool::close() noexcept
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void Pool::serve(int worker)
{
    unsigned long seen = 0;
    for (;;) {
        const Task* task = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closing_ || generation_ != seen; });
            if (generation_ == seen) {
                return; // closing, with no task left
            }
            seen = generation_;
            task = task_;
        }
        std::exception_ptr failure;
        try {
            (*task)(worker);
        } catch (...) {
            failure = std::current_exception();
        }
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --running_ == 0;
        }
        // Still counted as busy: wait() cannot return, nor the next task be handed out, while
        // `finished` runs.
        if (last && finished_) {
            try {
                finished_();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        {
            // Moved, not copied: once the caller is woken, this thread holds no part of it.
            std::lock_guard lock(mutex_);
            failures_[static_cast<std::size_t>(worker)] = std::move(failure);
            --busy_;
        }
        changed_.notify_all();
    }
}

void Pool::hand_out(const Task* task, Finished finished)
{
    {
        std::lock_guard lock(mutex_);
        for (std::exception_ptr& failure : failures_) {
            failure = nullptr;
        }
        task_ = task;
        finished_ = std::move(finished);
        running_ = helpers();
        busy_ = helpers();
        ++generation_;
        outstanding_ = true;
    }
    changed_.notify_all();
}

void Pool::await_helpers() noexcept
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return busy_ == 0; });
    outstanding_ = false;
}

void Pool::raise_failure()
{
    for (std::exception_ptr& failure : failures_) {
        if (failure) {
            const std::exception_ptr first = failure;
            for (std::exception_ptr& other : failures_) {
                other = nullptr;
            }
            std::rethrow_exception(first);
        }
    }
}

void Pool::run(const Task& task)
{
    if (threads_.empty()) {
        task(0);
        return;
    }
    hand_out(&task, {});
    std::exception_ptr failure;
    try {
        task(0);
    } catch (...) {
        failure = std::current_exception();
    }
    await_helpers();
    if (failure) {
        failures_[0] = failure;
    }
    raise_failure();
}

void Pool::start(Task task, Finished finished)
{
    started_ = std::move(task);
    if (threads_.empty()) {
        std::exception_ptr failure;
        try {
            started_(0);
        } catch (...) {
            failure = std::current_exception();
        }
        if (finished) {
            try {
                finished();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        failures_[0] = failure;
        outstanding_ = true; // wait() raises what there is
        return;
    }
    hand_out(&started_, std::move(finished));
}

void Pool::wait()
{
    if (!outstanding_) {
        return;
    }
    await_helpers();
    raise_failure();
}

void Pool::work_on_indices(int worker)
{
    while (stop_->load() == 0) {
        const std::size_t i = next_index_.fetch_add(1);
        if (i >= index_count_) {
            return;
        }
        (*index_task_)(worker, i);
    }
}

void Pool::for_each(std::size_t n, const std::atomic<int>& stop, const IndexTask& task)
{
    index_task_ = &task;
    index_count_ = n;
    stop_ = &stop;
    next_index_.store(0);
    run([this](int worker) { work_on_indices(worker); });
}

void Pool::start_each(std::size_t n, const std::atomic<int>& stop, IndexTask task,
                      Finished finished)
{
    started_index_task_ = std::move(task);
    index_task_ = &started_index_task_;
    index_count_ = n;
    stop_ = &stop;
    next_index_.store(0);
    start([this](int worker) { work_on_indices(worker); }, std::move(finished));
}

} // namespace kavro
