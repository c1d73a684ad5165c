#pragma once
// A cut recording chunk's bytes, read whole: what a test compares it with.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "pty/recording_tape.hpp"

namespace vornelith::testing {

inline std::string capture_bytes(const pty::recording::CaptureFile& file) {
  std::string out(file.size(), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(file.fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read of a capture file");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

inline std::string capture_bytes(const pty::recording::CaptureFilePtr& file) {
  return file ? capture_bytes(*file) : std::string();
}

}  // namespace vornelith::testing
