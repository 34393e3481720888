/*
 * Owns one read-only descriptor per object: Open hands it over, a move leaves -1 behind, and the
 * destructor closes what is still held. Reads name their offset, so no file position is kept
 * between calls.
 */
#include "convo/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pellora::convo {

base::Result<File> File::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return File(fd, path);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // A self-move would otherwise close the descriptor and keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::PathError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

base::Result<std::string> File::ReadAt(std::int64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path_, errno));
    }
    // End of file: 100 bytes asked at offset 80 of a 90-byte file give 10, then 0, and 10 are
    // returned.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace pellora::convo
