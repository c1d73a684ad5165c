#pragma once
// Fetching a project's store from `origin` and reconciling what other devices pushed: the
// remote's session refs, per-device markers and tombstones land in a private incoming namespace
// of this run, each is reconciled with its local counterpart by fixed rules (fast-forward, keep
// local work, split a divergent line onto a new line, keep changes still waiting in the
// lifecycle outbox), and the namespace is removed again. Remote refs never simply overwrite a
// local line or meta ref that holds local work. A session deleted for good comes back when a line
// holds work made after the delete (tombstones.hpp); else nothing of it is taken, and the remote's
// refs of it that a device pushed again before it learnt of the delete are deleted there.
//
// The project's credentials go only to the project's clone URL: a store whose configured origin
// drifted from it is still fetched (the user may have set it), but without them.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_cli.hpp"

namespace vornelith::ruzorivuv::bare_fetch {

// A failed git step of the reconcile (its text is the git library's message).
class GitFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fetches and reconciles; nullopt on success or when there is nothing to fetch (no repository,
// no origin), else the failure text. `git` chooses the git program (tests: an empty path means
// none, so libgit2 fetches).
std::optional<std::string> fetch_ruzorivuv_bare_repo(const std::filesystem::path& bare, std::string_view origin_url,
                                                     const std::optional<environment::GitRemoteAuth>& auth,
                                                     const environment::git_cli::Options& git = {});

// What the fetch asks of the remote's session refs (names as the remote advertised them): for the
// store, a refspec into `incoming` for each directory of a session's refs (lines, archives) and
// one for each ref directly below a session; for the payload repository, the short ids of the
// sessions with payload refs, fetched there apart. Names that are not UTF-8, hold a glob
// character or name no safe session are left out.
struct SessionRefspecs {
  std::vector<std::string> store;
  std::vector<std::string> payloads;
};
SessionRefspecs session_refspecs(const std::vector<std::string>& advertised, const std::string& incoming);

// A new line ref of the session at `target` (a fresh random line id); GitFailure.
std::string mint_line_ref(git_repository* repo, std::string_view sid, const git_oid& target);

// Moves the session worktree's HEAD from `old_ref` to `new_ref` when it is attached to `old_ref`.
void repoint_worktree_head_if_needed(git_repository* repo, std::string_view sid, const std::string& old_ref,
                                     const std::string& new_ref);

// Applies the fetched markers and tombstones below `lifecycle_prefix` (<incoming>/lifecycle).
void reconcile_incoming_lifecycle_refs(git_repository* repo, const std::string& lifecycle_prefix);

// Deletes the refs below `prefix` and its loose-ref directory; 0 or the failing rc.
int cleanup_incoming_refs(git_repository* repo, const std::string& prefix);

}  // namespace vornelith::ruzorivuv::bare_fetch
