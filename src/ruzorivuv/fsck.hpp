#pragma once
// Repair of a store's bare repository: `git fsck`, and replacing the repository by a fresh bare
// clone of the project's origin (the old one stays until the clone has succeeded). The git
// program runs without prompts, without standard input and with a time-out.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::fsck {

inline constexpr std::chrono::seconds kGitTimeout{600};

struct FsckOutcome {
  std::string stderr_text;  // invalid UTF-8 replaced
  int exit_code = -1;       // -1 when ended by a signal or the time-out
  bool clean = false;       // exit status 0
};

// `git --git-dir <repo> fsck --no-progress --no-dangling`. Throws StoreError when git cannot be
// started; a failing or timed-out fsck is an outcome, not an error.
FsckOutcome run_fsck(const std::filesystem::path& bare_repo, std::chrono::milliseconds timeout = kGitTimeout);

// Clones `origin_url` bare beside the repository, then swaps it into place. On any failure the
// repository is left as it was; throws StoreError ("git clone --bare <url> -> <path> failed with
// exit <code>"; credentials in the URL are masked).
void reclone_from_origin(const std::filesystem::path& bare_repo, std::string_view origin_url,
                         std::chrono::milliseconds timeout = kGitTimeout);

// The URL with any password in its user part masked ("https://user:***@host/...").
std::string redact_url(std::string_view url);

}  // namespace vornelith::ruzorivuv::fsck
