#pragma once
// A seccomp filter over a few system calls: the sandbox's last step before the agent runs keeps
// it and everything it starts from making user namespaces (each one a kernel surface that
// unprivileged users otherwise never reach, and the way around the restriction some
// distributions put on them).

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/fs.hpp"

namespace vornelith::sandbox::seccomp {

// One refused call: system call `nr` fails with `error` when its argument `arg` has a bit of
// `mask` set, or, with `zero_too`, is 0 (a wildcard); a `mask` of 0 refuses every call of it.
struct Refusal {
  long nr = -1;
  unsigned arg = 0;
  uint64_t mask = 0;
  bool zero_too = false;
  int error = 0;
};

class SeccompError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What keeps a process from making or entering user namespaces: unshare(2) and clone(2) with
// CLONE_NEWUSER and setns(2) into a user namespace (or of any kind) fail with EPERM; clone3(2),
// whose flags lie in memory a filter cannot read, fails with ENOSYS, so that its callers (the C
// library's threads and process spawns) fall back to clone(2). A call of another processor
// architecture than this program's fails with ENOSYS as well: its numbers are not these.
std::vector<Refusal> user_namespace_refusals();

// Installs the filter of `refusals` on this process for good (no_new_privs set first); it passes
// to every child and survives exec. Throws SeccompError when the kernel refuses it.
void install(const std::vector<Refusal>& refusals);

// Installs on this process for good (no_new_privs set first) a filter that hands each call of
// system call `nr` whose argument `arg` has `value` in its low 32 bits to the holder of the
// returned listener (seccomp's user notification); every other call passes. Throws SeccompError
// when the kernel refuses it.
fs::UniqueFd install_notifier(long nr, unsigned arg, uint32_t value);

}  // namespace vornelith::sandbox::seccomp
