#pragma once
// One object directory standing for every session's of a store, for a git run of the program's
// that reads the store's objects whole (the maintenance's repack of the store's own objects): git
// asks every alternate, for each object, whether it holds it as a loose file, so a run through
// the store's own alternates (a line for each session) costs objects × sessions in system calls,
// and one without the sessions' directories fails at the first ref of a session. The view holds
// links to every session's packs and loose objects in one directory; the run reads the store's
// own objects (`store_refs::local_objects_view`, no alternates of its own) and, as alternates,
// the shared history, the program's own directory, the view and every other line the store's
// alternates name.
//
// The view is made under the store's lock and lives, with the run, under the store's repack lock
// (`RepackRun`): the steps that only add objects or remove a copy another directory keeps go on
// beside it (its links are hard ones, so that what it read stays readable), while no directory
// leaves the alternates and hands its objects to the store's own (a repack that read the view
// would take them for held elsewhere and remove the pack they were handed over in). What a
// session's directory comes to hold meanwhile (a checkpoint, a new session's first objects, its
// worktree's HEAD and index naming them) its writers link into the view as they write it
// (`link_into_running_view`), before any ref or checkout names it; what the view still misses (a
// directory of another kind) fails the run, which removes nothing, and is tried again.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "environment/store_objects.hpp"

namespace vornelith::environment::store_objects {

class SessionsView {
 public:
  // Under the store's lock, takes the repack lock and makes the view (a directory of the
  // program's beside the sessions', made afresh), then lets the store's lock go. Throws Error::git
  // when it cannot be made.
  explicit SessionsView(const std::filesystem::path& git_dir);
  // Removes the view, then lets the repack lock go.
  ~SessionsView();
  SessionsView(const SessionsView&) = delete;
  SessionsView& operator=(const SessionsView&) = delete;

  // The sessions' directories the view stands for.
  size_t sessions() const { return sessions_; }
  const std::filesystem::path& dir() const { return dir_; }
  // GIT_OBJECT_DIRECTORY and GIT_ALTERNATE_OBJECT_DIRECTORIES for the git run.
  std::vector<std::pair<std::string, std::string>> git_env() const;

 private:
  void make();

  std::optional<RepackRun> run_;
  std::filesystem::path git_dir_, dir_;
  std::vector<std::filesystem::path> alternates_;
  size_t sessions_ = 0;
};

// What the session directory `dir` came to hold while a repack of its store runs with a view made
// before: linked into that view, so that a ref or a checkout naming it fails no attempt of the
// run. Nothing when none runs (one look at the view's place). The whole directory, the loose
// objects `loose`, or the pack `pack` ("pack-<hash>"). Never throws.
void link_into_running_view(const std::filesystem::path& dir);
void link_into_running_view(const std::filesystem::path& dir, const std::vector<git_oid>& loose);
void link_pack_into_running_view(const std::filesystem::path& dir, const std::string& pack);

// A view a killed run left (its links would keep what the sessions' packings removed), removed
// where no repack runs.
void remove_left_view(const std::filesystem::path& git_dir);

// Whether the store's alternates name a session's directory (a view is worth making).
bool names_sessions(const std::filesystem::path& git_dir);

}  // namespace vornelith::environment::store_objects
