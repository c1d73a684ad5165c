// A library that tries to make a user namespace as soon as it is loaded, before the program's own
// code runs, and appends "<program> made" or "<program> <error>" to the file PRELOAD_MARK names.
// The dynamic loader brings it into any program started with it in LD_PRELOAD or LD_AUDIT.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// What LD_AUDIT asks of a library before it loads it.
extern "C" unsigned la_version(unsigned version) { return version; }

__attribute__((constructor)) static void make_user_namespace() {
  const char* mark = std::getenv("PRELOAD_MARK");
  if (!mark) return;
  const bool made = ::unshare(CLONE_NEWUSER) == 0;
  const int err = errno;
  int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::dprintf(fd, "%s %s\n", program_invocation_short_name, made ? "made" : std::strerror(err));
  ::close(fd);
}
