#include "support/unwaited_pipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vornelith::testing {

UnwaitedPipe::UnwaitedPipe(std::filesystem::path path, std::chrono::milliseconds patience) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path_.string() + ": " + std::strerror(errno));
  }
  watcher_ = std::thread([this, patience] {
    std::unique_lock lock(mutex_);
    if (done_changed_.wait_for(lock, patience, [this] { return done_; })) return;
    while (!done_) {
      // Succeeds only while a reader has the pipe open, as one waiting on it does.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        waited_on_ = true;
        ::close(fd);
      }
      done_changed_.wait_for(lock, std::chrono::milliseconds(5), [this] { return done_; });
    }
  });
}

UnwaitedPipe::~UnwaitedPipe() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_changed_.notify_all();
  watcher_.join();
}

bool UnwaitedPipe::waited_on() const {
  std::lock_guard lock(mutex_);
  return waited_on_;
}

}  // namespace vornelith::testing
