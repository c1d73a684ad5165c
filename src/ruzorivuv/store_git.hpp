#pragma once
// libgit2 steps shared by the session store's line, record and worktree modules (not part of
// their public surface): opening a repository exactly, listing refs by glob, ref targets, the
// signature of the store's own commits and the one-entry tree of a record.

#include <git2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git2.hpp"

namespace vornelith::ruzorivuv::store_git {

using environment::CommitPtr;
using environment::ReferencePtr;
using environment::RepoPtr;
using environment::SignaturePtr;

// libgit2's message for the last failure.
inline std::string message(int rc) { return environment::git2_message(rc); }

// Opens the repository at the path exactly (no search upwards); rc < 0 on failure.
int open_exact(const std::filesystem::path& path, RepoPtr& out);
// The same for work on one session: what it writes goes into the session's own objects, and it
// reads those and the shared history alone (environment/store_objects.hpp). rc < 0 on failure,
// libgit2's error set.
int open_for_session(const std::filesystem::path& path, std::string_view short_sid, RepoPtr& out);
// A handle opened otherwise, given the session's objects in the same way; rc < 0 on failure.
int scope_to_session(git_repository* repo, std::string_view short_sid);

// Calls `visit` for every ref the glob lists (libgit2's glob: "*" also matches "/"), with the
// ref loaded; entries that fail to load are passed over. Returns 0, or the rc of a failure to
// start the enumeration. `visit` returns false to stop early.
int visit_refs(git_repository* repo, const std::string& glob, const std::function<bool(git_reference*)>& visit);

// The same with names only (nothing is loaded).
int visit_ref_names(git_repository* repo, const std::string& glob,
                    const std::function<bool(std::string_view)>& visit);

// A ref's direct target; nullopt when it is missing or symbolic.
std::optional<git_oid> direct_target(git_repository* repo, const std::string& name);
// The commit a ref name leads to (symbolic refs followed, tags peeled); null otherwise.
CommitPtr commit_of_ref(git_repository* repo, const std::string& name);

// The repository's configured identity, else the store's own, at the current time; null only
// when not even the store's own can be made.
SignaturePtr store_signature(git_repository* repo);

// The committer time of a commit in whole seconds.
inline int64_t commit_seconds(const git_commit* c) { return static_cast<int64_t>(git_commit_time(c)); }

}  // namespace vornelith::ruzorivuv::store_git
