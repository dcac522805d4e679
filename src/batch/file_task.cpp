// One file of a batch, converted by the very stages kavro2tiff runs. Its messages are caught
// in memory, libtiff's diagnostics included, so that each lands in the outcome of its own file
// and nothing reaches the terminal while other files are converted beside it.
#include "batch/worker.hpp"

#include "batch/folders.hpp"

#include "pipeline/batch_file.hpp"
#include "pipeline/describe.hpp"

#include "base/fail.hpp"
#include "batch/testing.hpp"
#include "kavro2tiff/kavro2tiff.hpp"
#include "output/safe_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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

// The input as it is now, below INPUT_DIR without following links; nothing if it is no
// regular file there.
std::optional<InputStamp> input_now(int root, const std::string& relative)
{
    const UniqueFd in(open_beneath(root, relative, O_PATH));
    struct stat status {};
    if (!in || fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return input_stamp(status);
}

// The output as it is now, for the check of -u (a link there is not this run's output).
std::optional<OutputStamp> output_now(int folder, const std::string& name)
{
    const std::optional<FileIdentity> identity = identity_at(folder, name.c_str());
    return identity ? std::optional<OutputStamp>(output_stamp(*identity)) : std::nullopt;
}

// With -u: the record of an earlier run with these settings, when its outputs are still the
// very files it put in place (the same inode, change time and birth time, size and time), from
// the input as it is now (`before`).
const RecordEntry* recorded_and_unchanged(const FileTask& task, const FileSettings& settings,
                                          int at, const std::optional<InputStamp>& before)
{
    if (!settings.update || !before || settings.made == nullptr) {
        return nullptr;
    }
    const auto known = settings.made->find(task.relative);
    if (known == settings.made->end() || known->second.input != *before ||
        !confirms(known->second.tiff,
                  output_now(at, base_name(output_name(task.relative, settings.vrt)))) ||
        (settings.dump_header &&
         !confirms(known->second.header, output_now(at, base_name(header_name(task.relative)))))) {
        return nullptr;
    }
    return &known->second;
}

// What both a run and a dry run decide for a file before its conversion, with the same
// messages: Failed, with the message; Skipped, with the record that keeps it (-u); or
// Converted. The output folder is opened below OUTPUT_DIR without following links; a dry run
// takes one that does not exist yet (no `folder`, `at` -1) as made.
struct Decision {
    State state = State::Failed;
    UniqueFd folder; // none for a file at the top of OUTPUT_DIR
    int at = -1;     // the output folder
    std::optional<InputStamp> before;
    const RecordEntry* known = nullptr;
};

Decision decide(const FileTask& task, const FileSettings& settings, bool dry_run, Outcome& outcome)
{
    Decision decision;
    if (task.failure != nullptr) {
        outcome.message = *task.failure;
        return decision;
    }
    const std::string folder = parent_folder(task.relative);
    decision.at = settings.output_root;
    if (!folder.empty() && settings.output_root >= 0) {
        std::string message;
        decision.folder =
            open_output_folder(settings.output_root, folder, settings.output_dir, message);
        if (!decision.folder && !(dry_run && errno == ENOENT)) {
            outcome.message = message;
            return decision;
        }
        decision.at = decision.folder.get();
    }
    // With -u a file is skipped when an earlier run with these settings made its outputs,
    // which are still the very files it wrote, from the input as it is now.
    decision.before = input_now(settings.input_root, task.relative);
    if (task.counted && decision.before != task.counted) {
        outcome.message =
            "Error: [" + task.input + "] changed after the data set's samples were counted!\n";
        return decision;
    }
    decision.known = decision.at < 0
                         ? nullptr
                         : recorded_and_unchanged(task, settings, decision.at, decision.before);
    decision.state = decision.known != nullptr ? State::Skipped : State::Converted;
    return decision;
}

} // namespace

void dry_run_task(const FileTask& task, const FileSettings& settings, Outcome& outcome) noexcept
{
    outcome.state = State::Failed;
    try {
        outcome.state = decide(task, settings, true, outcome).state;
    } catch (...) {
        outcome.message = std::string(out_of_memory_text);
    }
}

// The worker's whole handling of one file: its decision, the pipeline's options of the file
// filled field by field, the conversion with its messages caught, and its entry for the record.
// It stays one function, since every failure on the way, even one for want of memory, must end
// in this file's outcome and nowhere else.
void convert_task(const FileTask& task, const FileSettings& settings, Outcome& outcome) noexcept
{
    outcome.state = State::Failed;
    try {
        const Decision decision = decide(task, settings, false, outcome);
        if (decision.state == State::Skipped && task.made != nullptr) {
            *task.made = *decision.known;
        }
        if (decision.state != State::Converted) {
            outcome.state = decision.state;
            return;
        }
        const std::string folder = parent_folder(task.relative);
        const int at = decision.at;
        const std::optional<InputStamp>& before = decision.before;
        const std::string tiff = base_name(output_name(task.relative, settings.vrt));
        const std::string header = base_name(header_name(task.relative));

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
        options.scaling = settings.scaling;
        options.layout = settings.layout;
        if (settings.vrt) {
            options.vrt = true;
            const RawSourceName source = raw_source_name(
                join_path(settings.input_real, task.relative),
                folder.empty() ? settings.output_real : join_path(settings.output_real, folder));
            options.vrt_source = source.name;
            options.vrt_source_relative = source.relative;
        }
        // The outputs as this conversion put them in place, from their own descriptors.
        WrittenOutputs written;
        const BatchFile file{
            .input_folder = settings.input_root,
            .input_relative = task.relative,
            .output_folder = at,
            .output_name = tiff,
            .header_name = header,
            .output_modified = before ? std::optional<timespec>(input_time(*before)) : std::nullopt,
            .written = &written,
            .cancel = settings.cancel,
            .threads = settings.threads,
        };
        // "done scaling" on standard output is no message: that stream is discarded.
        const Streams streams{nullptr, err.file(), true};
        try {
            convert(options, file, streams);
            outcome.state = State::Converted;
            outcome.message = err.text(); // warnings of a file that converted
            if (seam::converted_hook != nullptr) {
                seam::converted_hook(task.input);
            }
            // The input is recorded as it was before it was read: a file changed while it was
            // converted no longer matches, and the next -u converts it again.
            if (task.made != nullptr && before && written.output &&
                (!settings.dump_header || written.header)) {
                *task.made = RecordEntry{*before, output_stamp(*written.output),
                                         settings.dump_header ? output_stamp(*written.header)
                                                              : OutputStamp{}};
                if (!settings.dump_header) {
                    task.made->value().header.changed = Time{};
                }
            }
        } catch (const Abandoned&) {
            outcome.state = State::NotReached; // given up at a second stop signal
            outcome.message.clear();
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
            // As kavro2tiff reports it.
            outcome.message = "Error: " + std::string(error.what()) + "!\n";
        } catch (...) {
        }
    } catch (...) {
        outcome.message.clear();
    }
}

} // namespace kavro::batch
