// Stopping a batch: the stop signals are caught for the whole run by the main thread (the pool's
// helpers block them), which a pipe wakes; a first signal starts no new file, a second gives up
// the files in flight, and the run then ends by the signal itself.
#pragma once

#include "pipeline/pool.hpp"

#include <signal.h>

#include <array>
#include <atomic>

namespace kavro::batch {

// Set once, by the first of the stop signals; read by the workers before each file. A second
// stop signal sets `abandon`: the files in flight are given up at their next block.
extern std::atomic<int> stop_signal;
extern std::atomic<bool> abandon;

// Wakes the main thread from SignalCatcher::wait.
void wake_main_thread();

// Ends the process by `number` with its default action, so that a shell or a scheduler sees
// the run die of the signal it was sent (and a shell loop around it stops too).
[[noreturn]] void die_of(int number);

// Waits until `fd` has bytes to read, or its end. A stop signal that came before or comes
// meanwhile ends the run by that signal: nothing has been done yet that a summary could tell.
void wait_for_input(int fd);

// The stop signals are caught while it lives; one that was ignored when the program started
// (nohup, a background job of a non-interactive shell) stays ignored.
class SignalCatcher {
  public:
    SignalCatcher();
    ~SignalCatcher();
    SignalCatcher(const SignalCatcher&) = delete;
    SignalCatcher& operator=(const SignalCatcher&) = delete;

    // Waits until woken or until the timeout (milliseconds, -1: none) has passed.
    void wait(int timeout) const;

  private:
    std::array<int, 2> pipe_{-1, -1};
    std::array<struct sigaction, stop_signals.size()> previous_{};
};

} // namespace kavro::batch
