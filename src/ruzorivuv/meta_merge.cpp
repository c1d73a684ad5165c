#include "ruzorivuv/meta_merge.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_write.hpp"

namespace vornelith::ruzorivuv::meta_merge {

namespace {

// Local updates racing a reconcile are rare and short; this many lost swaps means something
// keeps rewriting the ref.
constexpr int kMaxAttempts = 16;

bool descends(git_repository* repo, const git_oid& commit, const git_oid& ancestor) {
  return git_graph_descendant_of(repo, &commit, &ancestor) == 1;
}

bool lost_race(int rc) {
  return rc == GIT_EMODIFIED || rc == GIT_EEXISTS || rc == GIT_ENOTFOUND || rc == GIT_ELOCKED;
}

// A compare-and-swap of the meta ref: false when it no longer stands at `expected`.
bool swap(git_repository* repo, const std::string& name, const git_oid& id, const git_oid* expected,
          const std::string& log) {
  int rc = sync_write::set_ref_matching(repo, name, id, expected, log.c_str());
  if (rc >= 0) return true;
  if (lost_race(rc)) return false;
  throw Failure(store_git::message(rc));
}

std::optional<SessionMeta> common_version(git_repository* repo, std::string_view sid, const git_oid& a,
                                          const git_oid& b) {
  git_oid base;
  if (git_merge_base(&base, repo, &a, &b) != 0) return std::nullopt;
  try {
    return session_meta::load_version(repo, sid, base);
  } catch (const session_meta::Error&) {
    // An unreadable common version holds no field to compare with: every field counts as changed.
    return std::nullopt;
  }
}

}  // namespace

Result reconcile(git_repository* repo, std::string_view sid, const git_oid& remote, std::string_view context) {
  const std::string name = session_meta::meta_ref_name(sid);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Lets the writer that moved the ref finish before it is read again.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
    git_oid local;
    int rc = git_reference_name_to_id(&local, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) {
      if (swap(repo, name, remote, nullptr, fmt::format("{}: create meta ref from remote", context)))
        return {Outcome::Created, remote, {}};
      continue;
    }
    if (rc < 0) throw Failure(store_git::message(rc));
    if (git_oid_equal(&local, &remote)) return {Outcome::Unchanged, local, {}};
    if (descends(repo, remote, local)) {
      if (swap(repo, name, remote, &local, fmt::format("{}: fast-forward meta ref from remote", context)))
        return {Outcome::FastForwarded, remote, {}};
      continue;
    }
    if (descends(repo, local, remote)) return {Outcome::LocalAhead, local, {}};

    SessionMeta merged;
    try {
      SessionMeta ours = session_meta::load_version(repo, sid, local);
      SessionMeta theirs = session_meta::load_version(repo, sid, remote);
      merged = session_meta::merge_versions(common_version(repo, sid, local, remote), ours, theirs);
      if (merged == theirs) {
        // The remote version already holds every change made here.
        if (swap(repo, name, remote, &local, fmt::format("{}: merge divergent meta ref with remote", context)))
          return {Outcome::Merged, remote, {}};
        continue;
      }
    } catch (const session_meta::Error& e) {
      return {Outcome::Unmergeable, local, e.what()};
    }
    git_oid version;
    try {
      version = session_meta::write_version(repo, sid, merged, "session meta: merge remote version", remote);
    } catch (const session_meta::Error& e) {
      throw Failure(e.cause() ? fmt::format("{}: {}", e.what(), *e.cause()) : std::string(e.what()));
    }
    if (swap(repo, name, version, &local, fmt::format("{}: merge divergent meta ref with remote", context)))
      return {Outcome::Merged, version, {}};
  }
  throw Failure(fmt::format("{} kept moving while it was reconciled", name));
}

}  // namespace vornelith::ruzorivuv::meta_merge
