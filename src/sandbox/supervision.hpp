#pragma once
// What the launcher's supervisors share (the namespaces' init and its parent, and the terminal
// supervisor without the namespaces): the signals they take themselves, the job-control signals
// they ignore, and the exit code that passes a child's end on.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs.hpp"

namespace vornelith::sandbox::supervision {

// The signals a supervisor takes itself; a terminal's job-control signals (kIgnoredStops) are
// ignored there (they reach the agent's process group anyway).
inline sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&set, s);
  return set;
}
inline constexpr int kIgnoredStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// A child's end as an exit code: its own, else 128 + the signal that ended it.
inline int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// A descriptor that becomes readable when the program that started the launcher, `pid`, ends (a
// pidfd). Nothing when that process
// is not (or no longer) this one's parent: the pidfd is opened first and the parent checked
// after, so it cannot name a process that took over a freed pid. Not inherited by what is run.
inline fs::UniqueFd watch_parent(pid_t pid) {
  if (pid <= 1) return fs::UniqueFd(-1);
  fs::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd.get() < 0 || ::getppid() != pid) return fs::UniqueFd(-1);
  return fd;
}

}  // namespace vornelith::sandbox::supervision
