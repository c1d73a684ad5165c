#pragma once
// A named pipe that the code under test must never wait on. Should a reader still wait on it
// once `patience` has passed, the pipe is opened for writing (again and again, for the rest of
// the object's life): the reader gets an end of file, and the test fails instead of hanging.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vornelith::testing {

class UnwaitedPipe {
 public:
  // Makes the pipe at `path` (its parent must exist).
  explicit UnwaitedPipe(std::filesystem::path path,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(20000));
  ~UnwaitedPipe();
  UnwaitedPipe(const UnwaitedPipe&) = delete;
  UnwaitedPipe& operator=(const UnwaitedPipe&) = delete;

  // Whether a reader had to be released.
  bool waited_on() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool waited_on_ = false;
  std::thread watcher_;
};

}  // namespace vornelith::testing
