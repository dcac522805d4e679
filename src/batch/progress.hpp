// The progress line of a batch on standard error, redrawn in place.
#pragma once

#include "base/fail.hpp"
#include "batch/batch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace kavro::batch {

class ProgressLine {
  public:
    explicit ProgressLine(bool shown) : shown_(shown) {}

    void draw(std::size_t done, std::size_t total, std::size_t failed, double seconds)
    {
        if (!shown_) {
            return;
        }
        std::string line = progress_line(done, total, failed, seconds);
        const std::size_t length = line.size();
        line.resize(std::max(length, width_), ' '); // covers what a longer line left
        width_ = std::max(width_, length);
        write_text(stderr, "\r" + line);
        (void)std::fflush(stderr);
    }

    void clear()
    {
        if (shown_ && width_ > 0) {
            write_text(stderr, "\r" + std::string(width_, ' ') + "\r");
            (void)std::fflush(stderr);
        }
    }

  private:
    bool shown_;
    std::size_t width_ = 0;
};

} // namespace kavro::batch
