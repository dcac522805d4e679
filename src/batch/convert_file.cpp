// One file of a batch, converted by the very stages kavro2tiff runs. Its messages are caught
// in memory, libtiff's diagnostics included, so that each lands in the outcome of its own file
// and nothing reaches the terminal while other files are converted beside it.
#include "worker.hpp"

#include "kavro2tiff/cli.hpp"
#include "kavro2tiff/fail.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace kavro::batch {
namespace {

// A stream that collects what is written to it (open_memstream).
class MessageStream {
  public:
    MessageStream() : file_(open_memstream(&data_, &size_)) {}
    ~MessageStream()
    {
        if (file_ != nullptr) {
            (void)std::fclose(file_);
        }
        std::free(data_);
    }
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;

    std::FILE* file() const { return file_; }

    std::string text()
    {
        if (file_ == nullptr || std::fflush(file_) != 0 || data_ == nullptr) {
            return {};
        }
        return std::string(data_, size_);
    }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

bool not_older(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// The output exists as a regular file (links followed) modified no earlier than the input.
bool up_to_date(const std::string& output, const struct stat& input)
{
    struct stat status {};
    return stat(output.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           not_older(status.st_mtim, input.st_mtim);
}

} // namespace

void convert_file(const FileTask& task, const Settings& settings, Outcome& outcome) noexcept
{
    outcome.state = State::Failed;
    try {
        if (task.folder_failure != nullptr) {
            outcome.message = *task.folder_failure;
            return;
        }
        if (settings.update) {
            struct stat input {};
            if (stat(task.input.c_str(), &input) == 0 && up_to_date(task.output, input) &&
                (!settings.dump_header || up_to_date(task.header, input))) {
                outcome.state = State::Skipped;
                return;
            }
        }

        MessageStream err;
        if (err.file() == nullptr) {
            outcome.message = out_of_memory_text;
            return;
        }
        RunOptions options;
        options.input_path = task.input;
        options.output_path = task.output;
        options.dump_header = settings.dump_header;
        options.enhance = settings.enhance;
        options.header_path = task.header;
        options.threads = settings.threads;
        options.scaling = settings.scaling;
        // "done scaling" on standard output is no message: that stream is discarded.
        const Streams streams{nullptr, err.file(), true};
        try {
            convert(options, streams);
            outcome.state = State::Converted;
            outcome.message = err.text(); // warnings of a file that converted
        } catch (const Failure& failure) {
            outcome.message = err.text() + failure.text;
        } catch (const std::bad_alloc&) {
            outcome.message = err.text() + std::string(out_of_memory_text);
        }
    } catch (const std::bad_alloc&) {
        // Copying the text may fail as well; the flag stands for it then.
        outcome.out_of_memory = true;
        outcome.message.clear();
        try {
            outcome.message = out_of_memory_text;
        } catch (...) {
        }
    } catch (const std::exception& error) {
        outcome.message.clear();
        try {
            outcome.message = "Error: " + std::string(error.what()) + "\n";
        } catch (...) {
        }
    } catch (...) {
        outcome.message.clear();
    }
}

} // namespace kavro::batch
