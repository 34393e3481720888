// convo::File: one transcript file opened for positioned reads, closed when
// the value goes. The transcript readers use it to read a file's end while
// the agent appends to it. One File is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellora::convo {

class File {
 public:
  // Opens `path` for reading; errors read like Go's: "open /x: no such file
  // or directory".
  static base::Result<File> Open(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The file's size now.
  base::Result<std::int64_t> Size() const;
  // Up to `n` bytes from `offset`; fewer only where the file ends.
  base::Result<std::string> ReadAt(std::int64_t offset, std::size_t n) const;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace pellora::convo
