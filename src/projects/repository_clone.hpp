#pragma once
// Cloning a remote repository into the clone directory as a new project: progress as
// "clone:progress" events, one cancellation flag for the whole process, libgit2's failures turned
// into messages with a hint for the provider, and adoption of a repository already in place.
//
//   db::Project p = projects::clone_repository_for_state(app, url, "owner", "repo", token_id);

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/project_entities.hpp"
#include "environment/git_cli.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

// The payload of "clone:progress": "cloning", "downloading" or "complete", with a percent.
struct CloneProgressPayload {
  std::string stage;
  std::optional<uint32_t> percent;

  static constexpr std::string_view kRecordName = "CloneProgressPayload";
  static constexpr auto fields() {
    return codec::field_list(codec::field("stage", &CloneProgressPayload::stage),
                           codec::field("percent", &CloneProgressPayload::percent));
  }
};

// Clones `clone_url` into <clone directory>/<owner>/<repo_name> and registers it ("projects:created"),
// or adopts a repository already there (the project registered for that path, given the account
// when it has none: "projects:updated"). `owner` and `repo_name` must each be one plain folder
// name (invalid_operation naming the key otherwise), so the target stays inside the clone directory.
db::Project clone_repository_for_state(state::AppState& app, const std::string& clone_url, const std::string& owner,
                                       const std::string& repo_name, const std::optional<std::string>& token_id);

// Marks the repository just made at `path` (a checkout, or a bare repository) split by session
// (ruzorivuv/object_split.hpp) when it is the store of `clone_url`'s project: it holds no session's
// objects yet. A failure is only logged; the store's first open then marks it.
void mark_new_store(const std::filesystem::path& path, const std::string& clone_url);

// Sets the process's clone cancellation flag: every clone running stops at its next progress
// report (or, once its transfer is done, when it returns) and removes its target.
void request_clone_cancel(state::AppState& app);

// Refuses, with invalid_operation naming `key`, a value that is not one plain path component:
// empty, ".", "..", or holding "/", "\" or NUL.
void check_plain_path_component(std::string_view value, std::string_view key);

// received / total as a whole percent (truncated), 0 while the total is 0.
uint32_t clone_percent(size_t received, size_t total);

// The clone's failure for libgit2's message: "Clone failed: access denied. <hint>" (git) when it
// mentions "403" or "authentication failed", else "Failed to clone repository: <message>".
Error map_clone_failure(std::string_view message, const std::optional<std::string>& forge_type,
                        bool bitbucket_oauth);

// The credentials callback of one clone: one attempt only; a token only where the account's rule
// admits the URL (https on the account's host); else libgit2's default credentials, else the SSH
// agent.
class CloneCredentials {
 public:
  explicit CloneCredentials(std::optional<environment::GitRemoteAuth> auth) : auth_(std::move(auth)) {}
  int acquire(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed_types);
  static int trampoline(git_credential** out, const char* url, const char* username_from_url,
                        unsigned int allowed_types, void* payload);

 private:
  std::optional<environment::GitRemoteAuth> auth_;
  bool attempted_ = false;
};

}  // namespace vornelith::projects
