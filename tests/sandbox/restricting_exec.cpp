// Runs a program under a system's refusal of user namespaces, in one of the two shapes systems
// give it, so that a test can hold the refusal for the launcher's process and not for its own:
//   restricting_exec unmade <program> [args...]   a user namespace cannot be made (EPERM)
//   restricting_exec rightless <program> [args...] one is made, but nothing can be mounted in it
//                                                  (EPERM), as under AppArmor's restriction

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "sandbox/seccomp.hpp"

int main(int argc, char** argv) {
  using vornelith::sandbox::seccomp::Refusal;
  if (argc < 3) {
    std::fputs("Usage: restricting_exec unmade|rightless <program> [args...]\n", stderr);
    return 2;
  }
  const std::string shape = argv[1];
  try {
    if (shape == "unmade") {
      vornelith::sandbox::seccomp::install({{.nr = SYS_unshare, .arg = 0, .mask = CLONE_NEWUSER, .error = EPERM},
                                            {.nr = SYS_clone, .arg = 0, .mask = CLONE_NEWUSER, .error = EPERM}});
    } else if (shape == "rightless") {
      vornelith::sandbox::seccomp::install({{.nr = SYS_mount, .error = EPERM}});
    } else {
      std::fputs("restricting_exec: unknown shape\n", stderr);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restricting_exec: %s\n", e.what());
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "restricting_exec: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 2;
}
