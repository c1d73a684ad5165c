/*
 * Wraps libgit2 calls so that raw handles go straight into owning pointers and failures come back
 * as return codes or empty results. Opening for a session is an exact open followed by scoping the
 * handle to that session's objects. The two ref visitors run the same loop, one over loaded
 * references and one over names.
 */
#include "ruzorivuv/store_git.hpp"

#include "common/error.hpp"
#include "environment/git_door.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/base_update.hpp"

#include "ruzorivuv/store_identity.hpp"

namespace vornelith::ruzorivuv::store_git {

// `out` is assigned only on success, so a failed open leaves the caller's handle as it was.
int open_exact(const std::filesystem::path& path, RepoPtr& out) {
  environment::git2_init();
  git_repository* raw = nullptr;
  int rc = environment::git_door::open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == 0) out.reset(raw);
  return rc;
}

int scope_to_session(git_repository* repo, std::string_view short_sid) {
  try {
    environment::store_objects::scope_to_session(repo, short_sid);
  } catch (const Error& e) {
    // Turns the exception into libgit2's own error state, so callers can read its text as they
    // would after a failed library call.
    git_error_set_str(GIT_ERROR_ODB, e.message().c_str());
    return GIT_ERROR;
  }
  return 0;
}

int open_for_session(const std::filesystem::path& path, std::string_view short_sid, RepoPtr& out) {
  // Held locally until scoping succeeds, so a caller never receives a handle that is open but not
  // scoped.
  RepoPtr repo;
  if (int rc = open_exact(path, repo); rc < 0) return rc;
  if (int rc = scope_to_session(repo.get(), short_sid); rc < 0) return rc;
  out = std::move(repo);
  return 0;
}

namespace {

// An iterator that keeps failing is given up after this many failures in a row, so a broken
// ref store cannot hold a caller in the loop.
constexpr int kMaxFailuresInARow = 1000;

}  // namespace

int visit_refs(git_repository* repo, const std::string& glob, const std::function<bool(git_reference*)>& visit) {
  git_reference_iterator* raw = nullptr;
  int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str());
  if (rc < 0) return rc;
  environment::ReferenceIteratorPtr it(raw);
  int failures = 0;
  for (;;) {
    git_reference* ref = nullptr;
    int next = git_reference_next(&ref, it.get());
    if (next == GIT_ITEROVER) break;
    if (next < 0) {
      // A success resets the count, so scattered bad entries are skipped without limit. The 1000th
      // failure in a row ends the loop, and the result is 0 just as at the normal end.
      if (++failures >= kMaxFailuresInARow) break;
      continue;
    }
    failures = 0;
    // The reference is freed after each round, so `visit` must not keep the pointer.
    ReferencePtr owned(ref);
    if (!visit(ref)) break;
  }
  return 0;
}

int visit_ref_names(git_repository* repo, const std::string& glob,
                    const std::function<bool(std::string_view)>& visit) {
  git_reference_iterator* raw = nullptr;
  int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str());
  if (rc < 0) return rc;
  environment::ReferenceIteratorPtr it(raw);
  int failures = 0;
  for (;;) {
    const char* name = nullptr;
    int next = git_reference_next_name(&name, it.get());
    if (next == GIT_ITEROVER) break;
    if (next < 0) {
      if (++failures >= kMaxFailuresInARow) break;
      continue;
    }
    failures = 0;
    // The name belongs to the iterator and is good only until the next step; a visitor that needs
    // it longer must copy it.
    if (!visit(name)) break;
  }
  return 0;
}

std::optional<git_oid> direct_target(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return std::nullopt;
  ReferencePtr ref(raw);
  const git_oid* target = git_reference_target(ref.get());
  if (!target) return std::nullopt;
  // Copies the id out before `ref` is freed, since `target` points into it. For an annotated tag
  // this is the tag object's id, whereas commit_of_ref() goes on to the commit.
  return *target;
}

CommitPtr commit_of_ref(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return nullptr;
  ReferencePtr ref(raw);
  return environment::try_peel_to_commit(ref.get());
}

SignaturePtr store_signature(git_repository* repo) { return base_update::store_signature(repo); }

}  // namespace vornelith::ruzorivuv::store_git
