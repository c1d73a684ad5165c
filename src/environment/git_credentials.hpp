#pragma once
// libgit2's credentials callback for one remote operation (push, fetch, clone). It answers at
// most one request: a second request means the remote refused what was offered, and the
// operation ends with "authentication failed" instead of asking again.
//
// For a user name and password request it offers the account token (GitRemoteAuth) only to an
// https URL on the account's own host; otherwise, or without a token, it asks the SSH agent,
// then the user's own git credential helpers (libgit2 has none of its own, so `git credential
// fill` answers, never prompting), then the platform default.

#include <git2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "environment/git_auth_lookup.hpp"
#include "environment/git_cli.hpp"

namespace vornelith::environment {

class CredentialsCallback {
 public:
  // `repo_dir` is where `git credential fill` runs, so that the repository's own helpers apply.
  explicit CredentialsCallback(std::optional<GitRemoteAuth> auth, std::filesystem::path repo_dir = {},
                               git_cli::Options git_options = {});
  // The callback hands libgit2 a pointer to itself: it stays where it was made.
  CredentialsCallback(const CredentialsCallback&) = delete;
  CredentialsCallback& operator=(const CredentialsCallback&) = delete;
  virtual ~CredentialsCallback() = default;

  // Sets the credentials callback and its payload; the object must outlive the operation.
  void attach(git_remote_callbacks& callbacks);

  // One request from libgit2 (what the callback does); 0 with *out set, or a libgit2 error code
  // with the error text set.
  int acquire(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed_types);

  static int trampoline(git_credential** out, const char* url, const char* username_from_url,
                        unsigned int allowed_types, void* payload);

 private:
  std::optional<GitRemoteAuth> auth_;
  std::filesystem::path repo_dir_;
  git_cli::Options git_options_;
  bool attempted_ = false;
};

// The callback of one operation; each operation (or connection) gets a fresh one.
inline std::unique_ptr<CredentialsCallback> build_credentials_callback(const std::optional<GitRemoteAuth>& auth,
                                                                       const std::filesystem::path& repo_dir = {}) {
  return std::make_unique<CredentialsCallback>(auth, repo_dir);
}

}  // namespace vornelith::environment
