// The stop signals of a batch, and the pipe that wakes its main thread.
#include "signals.hpp"

#include "batch/batch.hpp"
#include "worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kavro::batch {

std::atomic<int> stop_signal{0};
std::atomic<bool> abandon{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
namespace {

// Write end of the pipe that wakes the main thread (signals, the last worker ending).
int wake_fd = -1;

extern "C" void note_signal(int number)
{
    int none = 0;
    if (!stop_signal.compare_exchange_strong(none, number)) {
        abandon.store(true);
    }
    const int saved = errno;
    const char byte = 1;
    if (write(wake_fd, &byte, 1) < 0) {
        // A full pipe already holds a wake-up.
    }
    errno = saved;
}

} // namespace

void wake_main_thread()
{
    const char byte = 1;
    if (write(wake_fd, &byte, 1) < 0) {
        // As above.
    }
}

[[noreturn]] void die_of(int number)
{
    (void)std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    (void)sigaddset(&set, number);
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(number);
    std::_Exit(128 + number); // a signal that cannot end the process (as PID 1 in a container)
}

SignalCatcher::SignalCatcher()
{
    if (pipe2(pipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        fail_setup("cannot create a pipe", errno);
    }
    wake_fd = pipe_[1];
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = 0; // no SA_RESTART: a waiting poll returns at once
    sigemptyset(&action.sa_mask);
    for (const int number : stop_signals) {
        (void)sigaddset(&action.sa_mask, number);
    }
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        (void)sigaction(stop_signals[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler != SIG_IGN) {
            (void)sigaction(stop_signals[i], &action, nullptr);
        }
    }
}

SignalCatcher::~SignalCatcher()
{
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        (void)sigaction(stop_signals[i], &previous_[i], nullptr);
    }
    wake_fd = -1;
    (void)close(pipe_[0]);
    (void)close(pipe_[1]);
}

void SignalCatcher::wait(int timeout) const
{
    pollfd wake{pipe_[0], POLLIN, 0};
    (void)poll(&wake, 1, timeout); // EINTR: a signal, which is a wake-up too
    char bytes[64];
    while (read(pipe_[0], bytes, sizeof bytes) > 0) {
    }
}

} // namespace kavro::batch
