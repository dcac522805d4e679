// The progress of a batch on standard error. On a terminal, one line redrawn in place, cut to
// the terminal's width so that it never wraps; anywhere else (a file, a cluster's log), whole
// lines at a steady pace, the first at the start, so that a log keeps one readable line each.
#pragma once

#include "base/fail.hpp"
#include "batch/batch.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace kavro::batch {

class ProgressLine {
  public:
    enum class Mode { Off, Terminal, Lines };

    // `every`: the seconds between two lines in Lines mode.
    ProgressLine(Mode mode, double every) : mode_(mode), every_(every) {}

    // Called often (ten times a second); draws when its mode says so.
    void draw(const Tally& so_far, std::size_t total, double seconds)
    {
        if (mode_ == Mode::Off) {
            return;
        }
        std::string line = progress_line(so_far, total, seconds);
        if (mode_ == Mode::Lines) {
            if (drawn_ && seconds < next_) {
                return;
            }
            drawn_ = true;
            while (next_ <= seconds) {
                next_ += every_;
            }
            write_text(stderr, line + "\n");
            (void)std::fflush(stderr);
            return;
        }
        // One column short of the width: a line that fills the last column wraps on some
        // terminals.
        winsize size{};
        const std::size_t columns =
            ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
        line.resize(std::min(line.size(), columns - 1));
        const std::size_t length = line.size();
        line.resize(std::min(std::max(length, width_), columns - 1), ' '); // covers a longer one
        width_ = std::max(width_, length);
        write_text(stderr, "\r" + line);
        (void)std::fflush(stderr);
    }

    // Wipes the line on a terminal, before the summary.
    void clear()
    {
        if (mode_ == Mode::Terminal && width_ > 0) {
            std::string wipe(width_ + 2, ' ');
            wipe.front() = '\r';
            wipe.back() = '\r';
            write_text(stderr, wipe);
            (void)std::fflush(stderr);
        }
    }

  private:
    Mode mode_;
    double every_;
    double next_ = 0;
    bool drawn_ = false;
    std::size_t width_ = 0;
};

} // namespace kavro::batch
