#pragma once
// A session store with a project remote for the sync tests: the store's bare repository inside a
// hermetic home, whose `origin` is a second bare repository on disk, and helpers to make
// checkpoints, lines and the session worktree standing on a line.

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ruzorivuv/push.hpp"
#include "store_fixture.hpp"

namespace vornelith::testing {

// The text of an exception thrown by `fn` ("" when none).
template <class Fn>
std::string thrown_text(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Whether an object directory holds the object itself (loose or packed), what its alternates
// name aside.
bool holds(const std::filesystem::path& objects, const std::string& hex);
// Every object `tip` reaches in the repository at `repo` that `but` (when given) does not.
std::vector<std::string> objects_between(const std::filesystem::path& repo, const git_oid& tip,
                                         const std::optional<git_oid>& but = std::nullopt);

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A checkpoint commit in `repo` (the store by default): message "<title>\n\nVornelith-Kind: auto\n".
  git_oid checkpoint(const std::map<std::string, std::string>& files, const std::vector<git_oid>& parents = {},
                     git_repository* in = nullptr, const std::string& title = "checkpoint");
  std::string line_ref(const std::string& line_id = "line0000000000") const;
  // Adds the session worktree (w/<sid>) at the line's tip with HEAD attached to the line.
  void attach_worktree(const std::string& line_ref, const std::string& session = "");
  // The ref HEAD of the session worktree is attached to.
  std::string worktree_head(const std::string& session = "") const;
  // Opens a fresh handle (refs and objects written by other handles are seen).
  RepoPtr open(const std::filesystem::path& path) const;
  std::optional<git_oid> store_ref(const std::string& name) const;
  std::optional<git_oid> origin_ref(const std::string& name) const;
  void set_origin_ref(const std::string& name, const git_oid& id) const;
  // Copies a commit (and what it needs) from the store into origin.
  void copy_to_origin(const git_oid& id) const;
  // The refs below a prefix in a repository: name -> id.
  std::map<std::string, git_oid> refs_under(const std::filesystem::path& repo, const std::string& prefix) const;

  HermeticHome home;
  std::filesystem::path store_home;
  std::filesystem::path bare;
  std::filesystem::path origin;
  RepoPtr repo;
  RepoPtr origin_repo;
  std::string sid = "0123456789abc";
  ruzorivuv::publish::PublishAuth auth = ruzorivuv::publish::PublishAuth::none();
};

}  // namespace vornelith::testing
