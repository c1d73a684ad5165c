#include "ruzorivuv/sync_write.hpp"

#include <filesystem>
#include <functional>

#include "environment/agent_entry.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/run_lease.hpp"
#include "ruzorivuv/sync_points.hpp"

namespace vornelith::ruzorivuv::sync_write {

namespace {

namespace stdfs = std::filesystem;

std::string common_dir(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  return common ? common : git_repository_path(repo);
}

int guarded_write(git_repository* bare, const std::string& lock_path, const std::function<int()>& write) {
  int rc;
  {
    run_lease::WriteIntent intent(bare, lock_path);
    rc = write();
  }
  if (rc == GIT_ELOCKED) {
    // A writer killed part-way may have left the lock file: remove what dead runs left, once.
    run_lease::remove_stale(bare);
    run_lease::WriteIntent intent(bare, lock_path);
    rc = write();
  }
  return rc;
}

int guarded(git_repository* bare, const std::string& lock_path, const std::function<int()>& write) {
  sync_points::reach("ref-write");
  return guarded_write(bare, lock_path, write);
}

// `path` relative to the repository's common directory, where the lease files name their locks.
std::string relative_to_common(git_repository* repo, const stdfs::path& path) {
  return path.lexically_normal().lexically_relative(stdfs::path(common_dir(repo)).lexically_normal()).string();
}

}  // namespace

int set_ref(git_repository* repo, const std::string& name, const git_oid& id, const char* log) {
  return guarded(repo, name + ".lock", [&] {
    git_reference* raw = nullptr;
    int rc = git_reference_create(&raw, repo, name.c_str(), &id, 1, log);
    git_reference_free(raw);
    return rc;
  });
}

int set_ref_matching(git_repository* repo, const std::string& name, const git_oid& id, const git_oid* expected,
                     const char* log) {
  return guarded(repo, name + ".lock", [&] {
    git_reference* raw = nullptr;
    int rc = expected ? git_reference_create_matching(&raw, repo, name.c_str(), &id, 1, expected, log)
                      : git_reference_create(&raw, repo, name.c_str(), &id, 0, log);
    git_reference_free(raw);
    return rc;
  });
}

int set_symbolic(git_repository* bare, git_repository* worktree, const std::string& name, const std::string& target,
                 const char* log) {
  stdfs::path lock = stdfs::path(git_repository_path(worktree)) / (name + ".lock");
  std::string rel = lock.lexically_normal().lexically_relative(stdfs::path(common_dir(bare)).lexically_normal()).string();
  const int rc = guarded(bare, rel, [&] {
    git_reference* raw = nullptr;
    int rc = git_reference_symbolic_create(&raw, worktree, name.c_str(), target.c_str(), 1, log);
    git_reference_free(raw);
    return rc;
  });
  // A sandboxed agent's own git directory goes with the worktree's HEAD.
  if (rc == 0 && name == "HEAD") environment::agent_entry::follow_repository(worktree);
  return rc;
}

int delete_ref(git_repository* repo, const std::string& name) {
  return guarded(repo, name + ".lock", [&] {
    git_reference* raw = nullptr;
    int rc = git_reference_lookup(&raw, repo, name.c_str());
    if (rc < 0) return rc;
    rc = git_reference_delete(raw);
    git_reference_free(raw);
    return rc;
  });
}

int locked_write(git_repository* repo, const std::filesystem::path& lock, const std::function<int()>& write) {
  return guarded_write(repo, relative_to_common(repo, lock), write);
}

std::filesystem::path ref_lock_file(git_repository* repo, const std::string& name) {
  const stdfs::path dir = name == "HEAD" ? stdfs::path(git_repository_path(repo)) : stdfs::path(common_dir(repo));
  return dir / (name + ".lock");
}

}  // namespace vornelith::ruzorivuv::sync_write
