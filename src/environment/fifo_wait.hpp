#pragma once
// A FIFO in a worktree the program reads with the user's rights (an unsandboxed session's: its
// agent may make one in place of `.gitattributes`, `.gitignore` or any file) holds the thread
// whose open() of it waits for a writer that never comes: libgit2 opens the attributes and
// ignore files it reads without O_NONBLOCK. While a guard lives, a watcher looks at the guarded
// thread every 50 ms and, when it finds it waiting in such an open on two looks running, breaks
// the open with a signal whose handler does nothing (installed without SA_RESTART): open() fails
// with EINTR, which libgit2 reads as a missing attributes or ignore file, and the step goes on.
// Only a thread waiting for a FIFO's partner is signalled, so no other call of the step is cut.

#include <signal.h>

namespace vornelith::fifo_wait {

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  bool registered_ = false;
  sigset_t previous_{};
};

}  // namespace vornelith::fifo_wait
