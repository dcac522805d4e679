// STUB until the safe-output module lands.
#pragma once
#include <optional>
#include <string>
#include <cstddef>
namespace kavro {
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(int fd, std::string target) : fd_(fd), target_(std::move(target)) {}
    OutputFile(OutputFile&& o) noexcept : fd_(o.fd_), target_(std::move(o.target_)) { o.fd_ = -1; }
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();
    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    bool in_place() const { return true; }
    int fd_ = -1;
    std::string target_;
};
std::optional<OutputFile> open_output(const std::string& target);
bool commit_output(OutputFile& file);
void abandon_output(OutputFile& file) noexcept;
bool write_all(int fd, const void* data, std::size_t size);
void install_output_signal_cleanup();
void ignore_file_size_signal();
}
