// Writing the levels while the next ones are made: the one place where the TIFF writer meets a
// thread of the pool.
#pragma once

#include "output/output.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kavro {

// Appends blocks of levels on a thread of its own, so that writing block k overlaps making
// block k + 1. Two buffers of `block` levels take turns; a write failure is raised again in the
// caller at its next submit or at finish. Where no thread can be started, submit writes each
// block itself: the same bytes, one after the other.
class BackgroundAppender {
  public:
    BackgroundAppender(TiffWriter& writer, std::size_t block);
    BackgroundAppender(const BackgroundAppender&) = delete;
    BackgroundAppender& operator=(const BackgroundAppender&) = delete;
    ~BackgroundAppender();

    std::uint8_t* buffer(); // where the next block's levels go
    void submit(std::size_t n);
    void finish(); // waits until every block is written

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kavro
