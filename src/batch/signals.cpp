// The stop signals of a batch, and the pipe that wakes its main thread.
#include "batch/signals.hpp"

#include "batch/batch.hpp"
#include "batch/worker.hpp"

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

// Write end of the pipe that wakes the main thread (signals, the last worker ending), and its
// read end.
int wake_fd = -1;
int woken_fd = -1;

void drain_wake_pipe(int fd)
{
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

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

void wait_for_input(int fd)
{
    for (;;) {
        if (const int number = stop_signal.load(); number != 0) {
            die_of(number);
        }
        // The handler writes to the pipe, so a signal that lands just before the poll still
        // wakes it.
        pollfd polled[2] = {{fd, POLLIN, 0}, {woken_fd, POLLIN, 0}};
        const int ready = poll(polled, woken_fd >= 0 ? 2 : 1, -1);
        if (stop_signal.load() != 0) {
            continue;
        }
        if ((ready < 0 && errno != EINTR) || (ready > 0 && polled[0].revents != 0)) {
            return; // the read that follows tells what there is
        }
        if (woken_fd >= 0) {
            drain_wake_pipe(woken_fd);
        }
    }
}

SignalCatcher::SignalCatcher()
{
    if (pipe2(pipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        fail_setup("cannot create a pipe", errno);
    }
    wake_fd = pipe_[1];
    woken_fd = pipe_[0];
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
    woken_fd = -1;
    (void)close(pipe_[0]);
    (void)close(pipe_[1]);
}

void SignalCatcher::wait(int timeout) const
{
    pollfd wake{pipe_[0], POLLIN, 0};
    (void)poll(&wake, 1, timeout); // EINTR: a signal, which is a wake-up too
    drain_wake_pipe(pipe_[0]);
}

} // namespace kavro::batch
