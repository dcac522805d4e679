// A team of worker threads for the passes over a large file: run(task) calls task(w) for every
// worker w at once (the calling thread is worker 0) and returns when all are done. A task that
// throws has its exception raised again in the caller, the lowest worker's first. A thread that
// cannot be started makes the constructor throw, after the others have been stopped.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro {

class Team {
public:
    explicit Team(int workers);
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team();

    int size() const { return static_cast<int>(failures_.size()); }
    void run(const std::function<void(int worker)>& task);

private:
    void serve(int worker);
    void stop() noexcept; // ends and joins the threads

    std::vector<std::thread> threads_;
    std::vector<std::exception_ptr> failures_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void(int)>* task_ = nullptr;
    unsigned long generation_ = 0;
    int busy_ = 0;
    bool closing_ = false;
};

} // namespace kavro
