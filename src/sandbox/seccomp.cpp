#include "sandbox/seccomp.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <system_error>

namespace vornelith::sandbox::seccomp {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's seccomp filter knows the system calls of x86-64 and AArch64 only"
#endif

#ifndef SYS_clone3
constexpr long kClone3 = 435;  // the same number on every architecture
#else
constexpr long kClone3 = SYS_clone3;
#endif

sock_filter statement(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return {code, jt, jf, k}; }
uint32_t refuse_with(int error) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA); }

// The low 32 bits of an argument: every flag refused here lives there.
uint32_t arg_offset(unsigned arg) {
  uint32_t at = static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  at += 4;
#endif
  return at;
}

// The filter's start: a call of another architecture, or of x32, fails with ENOSYS; the call's
// number is left in the accumulator.
std::vector<sock_filter> native_calls_only() {
  std::vector<sock_filter> code;
  code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
  code.push_back(statement(BPF_RET | BPF_K, refuse_with(ENOSYS)));
  code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 calls share the architecture but number themselves from this bit.
  code.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  code.push_back(statement(BPF_RET | BPF_K, refuse_with(ENOSYS)));
#endif
  return code;
}

long load(std::vector<sock_filter>& code, unsigned flags) {
  if (code.size() > USHRT_MAX) throw SeccompError("the seccomp filter is too long");
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    throw SeccompError("prctl(PR_SET_NO_NEW_PRIVS): " + std::generic_category().message(errno));
  long r = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (r < 0) throw SeccompError("cannot install the seccomp filter: " + std::generic_category().message(errno));
  return r;
}

}  // namespace

std::vector<Refusal> user_namespace_refusals() {
  return {
      {.nr = SYS_unshare, .arg = 0, .mask = CLONE_NEWUSER, .error = EPERM},
      {.nr = SYS_clone, .arg = 0, .mask = CLONE_NEWUSER, .error = EPERM},
      {.nr = kClone3, .error = ENOSYS},
      {.nr = SYS_setns, .arg = 1, .mask = CLONE_NEWUSER, .zero_too = true, .error = EPERM},
  };
}

void install(const std::vector<Refusal>& refusals) {
  std::vector<sock_filter> code = native_calls_only();
  for (const Refusal& r : refusals) {
    const uint32_t nr = static_cast<uint32_t>(r.nr);
    const uint32_t mask = static_cast<uint32_t>(r.mask);
    if (mask == 0) {
      code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
      code.push_back(statement(BPF_RET | BPF_K, refuse_with(r.error)));
      continue;
    }
    // Matched: the call is decided here (the number no longer in the accumulator).
    code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, r.zero_too ? 5 : 4));
    code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_offset(r.arg)));
    if (r.zero_too) code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
    code.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
    code.push_back(statement(BPF_RET | BPF_K, refuse_with(r.error)));
    code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  load(code, 0);
}

fs::UniqueFd install_notifier(long nr, unsigned arg, uint32_t value) {
  std::vector<sock_filter> code = native_calls_only();
  code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 3));
  code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_offset(arg)));
  code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
  code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return fs::UniqueFd(static_cast<int>(load(code, SECCOMP_FILTER_FLAG_NEW_LISTENER)));
}

}  // namespace vornelith::sandbox::seccomp
