#include "environment/git2.hpp"

#include <mutex>

namespace vornelith::environment {

void git2_init() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

Error git2_error(std::string_view what, int rc) {
  const git_error* e = git_error_last();
  std::string message = e && e->message ? e->message : ("libgit2 error " + std::to_string(rc));
  int klass = e ? e->klass : 0;
  std::string text = what.empty() ? message : std::string(what) + ": " + message;
  return Error::libgit2(text, klass);
}

std::string oid_to_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

std::optional<git_oid> parse_full_oid(std::string_view hex) {
  if (hex.size() != GIT_OID_HEXSZ) return std::nullopt;
  for (char c : hex) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return std::nullopt;
  }
  git_oid oid;
  if (git_oid_fromstrn(&oid, hex.data(), hex.size()) != 0) return std::nullopt;
  return oid;
}

RepoPtr open_repository(const std::string& path) {
  git2_init();
  git_repository* repo = nullptr;
  git2_check(git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
             "Failed to open repository " + path);
  return RepoPtr(repo);
}

}  // namespace vornelith::environment
