#pragma once
// A place no sandboxed agent reaches, wherever the checkout lies: for the tests that check what
// a confined process cannot read or write. The grants are the launcher's own rules, so a change
// of them moves the place too.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vornelith::testing {

// What every sandboxed agent may reach whatever its profile names: the paths the launcher's rules
// give an empty profile (the system directories, /tmp, /proc, /dev) and the entries of the home
// it would read (HOME as set now), each as the kernel opens it (links followed).
std::vector<std::filesystem::path> sandbox_granted_roots();

// The grant `path` lies in (itself or below it), if any.
std::optional<std::filesystem::path> granted_root_of(const std::filesystem::path& path);

// A private directory outside every grant above, removed at the end: in the first of the build
// tree, a directory of the user's under /var/tmp and the user's real home (from the password
// database, not HOME) that lies outside them. When none does, it holds nothing and why_not() says
// why for each; a test asserts on it and fails (it never skips):
//   OutsideSandboxDir outside;
//   ASSERT_TRUE(outside) << outside.why_not();
class OutsideSandboxDir {
 public:
  OutsideSandboxDir();
  explicit operator bool() const { return dir_.has_value(); }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_->path(); }
  std::filesystem::path operator/(const std::string& rel) const { return *dir_ / rel; }
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    return dir_->write(rel, content);
  }

 private:
  std::optional<TempDir> dir_;
  std::string why_not_;
};

}  // namespace vornelith::testing
