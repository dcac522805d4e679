// STUB until the safe-output module lands.
#include "kavro2tiff/safe_output.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
namespace kavro {
OutputFile::~OutputFile() { abandon_output(*this); }
std::optional<OutputFile> open_output(const std::string& target)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    return OutputFile(fd, target);
}
bool commit_output(OutputFile& file)
{
    const int fd = file.fd_;
    file.fd_ = -1;
    if (::close(fd) != 0) { (void)std::remove(file.target_.c_str()); return false; }
    file.target_.clear();
    return true;
}
void abandon_output(OutputFile& file) noexcept
{
    if (file.fd_ >= 0) { (void)::close(file.fd_); file.fd_ = -1; struct stat st{}; if (lstat(file.target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)std::remove(file.target_.c_str()); }
}
bool write_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) { if (errno == EINTR) continue; return false; }
        p += n; size -= static_cast<std::size_t>(n);
    }
    return true;
}
void install_output_signal_cleanup() {}
void ignore_file_size_signal() { (void)std::signal(SIGXFSZ, SIG_IGN); }
}
