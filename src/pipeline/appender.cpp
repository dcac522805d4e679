// The appender: two buffers of levels taking turns between the thread that makes them and a
// helper of the pool that writes them.
#include "pipeline/appender.hpp"

#include "pipeline/pool.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace kavro {

struct BackgroundAppender::State {
    TiffWriter& writer;
    std::unique_ptr<std::uint8_t[]> buffers[2];
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pending[2] = {0, 0}; // levels waiting in each buffer; 0 when it is free
    int next = 0;                    // the buffer the caller fills next
    bool closing = false;
    bool stopped = false;
    std::exception_ptr failure;
    // The writing thread; destroyed first, so its loop never outlives the state it works on.
    Pool pool{2};

    State(TiffWriter& w, std::size_t block) : writer(w)
    {
        // Not cleared: every level is made before it is written, and the pages are first touched by
        // the workers that make them, side by side.
        buffers[0] = std::make_unique_for_overwrite<std::uint8_t[]>(block);
        buffers[1] = std::make_unique_for_overwrite<std::uint8_t[]>(block);
        if (background()) {
            try {
                pool.start([this](int) { write_blocks(); });
            } catch (...) {
                stop();
                throw;
            }
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { stop(); }

    // Without a thread of its own (none could be started), each block is written by submit.
    bool background() const { return pool.helpers() > 0; }

    // Keeps every failure to itself: the first is raised in the caller.
    void write_blocks() noexcept
    {
        for (int turn = 0;; turn ^= 1) {
            std::size_t n = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return pending[turn] != 0 || closing; });
                if (pending[turn] == 0) {
                    return;
                }
                n = pending[turn];
            }
            try {
                if (!failure) {
                    append_levels(writer, {buffers[turn].get(), n});
                }
            } catch (...) {
                std::lock_guard lock(mutex);
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                pending[turn] = 0;
            }
            changed.notify_all();
        }
    }

    void stop() noexcept
    {
        if (stopped) {
            return;
        }
        stopped = true;
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        try {
            pool.wait();
        } catch (...) {
            // write_blocks throws nothing: its failures are in `failure`.
        }
    }
};

BackgroundAppender::BackgroundAppender(TiffWriter& writer, std::size_t block)
    : state_(std::make_unique<State>(writer, block))
{
}

BackgroundAppender::~BackgroundAppender() = default;

std::uint8_t* BackgroundAppender::buffer()
{
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.pending[s.next] == 0; });
    if (s.failure) {
        std::rethrow_exception(s.failure);
    }
    return s.buffers[s.next].get();
}

void BackgroundAppender::submit(std::size_t n)
{
    State& s = *state_;
    if (n == 0) {
        return;
    }
    if (!s.background()) {
        append_levels(s.writer, {s.buffers[s.next].get(), n});
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        s.pending[s.next] = n;
        s.next ^= 1;
    }
    s.changed.notify_all();
}

void BackgroundAppender::finish()
{
    State& s = *state_;
    s.stop();
    if (s.failure) {
        std::rethrow_exception(s.failure);
    }
}

} // namespace kavro
