#pragma once
// A program started by a test that runs beside it (a server, the application itself): its
// standard error goes to a file, the test can signal it and wait for its end. A child still
// running when the object goes is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelith::testing {

// True once `pid` is gone from the process table or only waits to be reaped. The process may
// vanish while its stat file is read: a failed read counts as ended.
bool process_ended(pid_t pid);

// How a child starts. `no_user_namespaces`: inside a user namespace of its own (the test's uid and
// gid mapped to themselves) whose `user.max_user_namespaces` is 0, entered before it runs, so that
// it and everything it starts can make no user namespaces, as on a system that allows none.
// `small_disk`: a directory (it must exist) that the child and what it starts see as an empty
// tmpfs of that many bytes, in a user and mount namespace of its own (uid and gid mapped to
// themselves): a disk the child fills to its end without touching the machine's. `covers`: system
// directories the child sees with the entries of a directory of the test's laid over their own (a
// read-only overlay), in a user and mount namespace of its own: the system's places as a step the
// test cannot take (a root one) would have left them, the machine's untouched.
struct DirectoryCover {
  std::filesystem::path layer;      // the test's entries, over...
  std::filesystem::path directory;  // ...this directory's own: absolute, with no ':', ',' or backslash
};
struct ChildOptions {
  bool no_user_namespaces = false;
  std::optional<std::pair<std::filesystem::path, uint64_t>> small_disk;
  std::vector<DirectoryCover> covers;
};

class ChildProcess {
 public:
  // `env` is set (a value) or removed (nullopt) on top of the test's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
               const std::filesystem::path& stderr_file, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The wait status (see WIFEXITED) once it has ended, or nullopt when it runs past `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Waits until `ready` holds or the program has ended; false on time-out.
  template <class Pred>
  bool wait_until(Pred ready, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready() && running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pause_briefly();
    }
    return true;
  }

 private:
  static void pause_briefly();
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vornelith::testing
