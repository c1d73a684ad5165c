/*
 * Brings the payload of a checkpoint back into a worktree's session-state directory, either
 * replacing the directory as a whole or adding only what it lacks. Both ways find the checkpoint's
 * complete payload tree and check it out into a temporary directory beside the state directory.
 * The replacing way then swaps that directory in under the state lock, while the other merges it
 * through the same recursive copy that the two exported copy functions use.
 */
#include "ruzorivuv/payload_restore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/vorn_files.hpp"
#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::vorn"); }

// A bare relative name such as "state" has an empty parent path, which can't be used as a
// directory to create things in; "." stands for it.
stdfs::path parent_or_dot(const stdfs::path& p) {
  stdfs::path parent = p.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

bool is_history_name(std::string_view name) { return name == kAgentHistory || name == kTerminalHistory; }

// Merges source into destination recursively. A source that can't be listed returns before the
// destination is created, and entries other than regular files and directories are not copied.
void copy_entries(const stdfs::path& source, const stdfs::path& destination, bool overwrite) {
  auto entries = files::list(source, true);
  if (!entries) return;
  files::create_dirs(destination);
  for (const auto& e : *entries) {
    stdfs::path dst = destination / e.name;
    if (e.type == files::Type::Regular) {
      if (!overwrite) {
        // stat follows links, so a link to something that exists counts as present and is kept,
        // while a dangling link counts as missing and is replaced by the file.
        struct stat st {};
        if (::stat(dst.c_str(), &st) == 0) continue;
      }
      files::create_dirs(dst.parent_path());
      // Written beside and renamed: a symbolic link planted at the destination is replaced,
      // never followed.
      write_payload_file_atomic(dst, files::read(e.path));
    } else if (e.type == files::Type::Directory) {
      // A history directory is replaced as a whole, since merging would leave old numbered files
      // among the copied ones. Other directories are merged, keeping files that only the
      // destination has.
      if (overwrite && is_history_name(utf8::to_valid(e.name))) files::remove_all(dst);
      copy_entries(e.path, dst, overwrite);
    }
  }
}

// The order of the fields matters: members are destroyed in reverse, so the tree is freed before
// the repository it belongs to.
struct Payload {
  git::RepoPtr repo;
  TreePtr complete;  // null: the checkpoint has no payload (or no complete payload tree)
};

Payload load_payload(const stdfs::path& bare_repo, std::string_view sid, const git_oid& checkpoint) {
  Payload p;
  p.repo = open_payload_repository(git::open(bare_repo, "open bare repo").get());
  if (CommitPtr commit = payload_commit_for_commit(p.repo.get(), sid, checkpoint)) {
    p.complete = complete_payload_tree_for_payload_commit(p.repo.get(), commit.get());
  }
  return p;
}

}  // namespace

// Returns true only when a payload was put in place. A checkpoint without one means an empty
// state, so an existing state directory is removed and the result is false.
bool restore_payload_to_local_state(const stdfs::path& worktree, const stdfs::path& bare_repo, std::string_view sid,
                                    const git_oid& checkpoint) {
  Payload p = load_payload(bare_repo, sid, checkpoint);
  stdfs::path state = session_state_dir_for_worktree(worktree);

  if (!p.complete) {
    auto type = files::own_type(state);
    if (!type) return false;
    auto lock = state_dir_lock(state);
    std::lock_guard<std::mutex> g(*lock);
    std::error_code ec = remove_path(state);
    if (ec && ec != std::errc::no_such_file_or_directory) throw VornError::io(state, ec);
    return false;
  }

  stdfs::path parent = parent_or_dot(state);
  files::create_dirs(parent);
  files::TempDirGuard fresh(files::make_temp_dir(parent));
  // The checkout is done before the lock is taken: the lock is held only for the swap, and a
  // failed checkout leaves the current state untouched.
  checkout_tree_to_dir(p.repo.get(), p.complete.get(), fresh.path());

  auto lock = state_dir_lock(state);
  std::lock_guard<std::mutex> g(*lock);
  // The path is copied before release, after which the guard no longer answers for the directory
  // and the swap takes it over.
  stdfs::path fresh_path = fresh.path();
  fresh.release();
  files::SwapWarnings warnings;
  warnings.backup_not_removed = [](const stdfs::path& backup, const std::string& error) {
    logger()->warn("restore payload: restored session-state but failed to remove backup {}: {}",
                   display_path(backup), error);
  };
  warnings.previous_not_restored = [](const stdfs::path& backup, const std::string& error) {
    logger()->warn("restore payload: failed to restore previous session-state {} after rename error: {}",
                   display_path(backup), error);
  };
  files::swap_in_directory(fresh_path, state, unique_session_state_backup_path(state), warnings);
  return true;
}

void restore_missing_payload_to_local_state(const stdfs::path& worktree, const stdfs::path& bare_repo,
                                            std::string_view sid, const git_oid& checkpoint) {
  Payload p = load_payload(bare_repo, sid, checkpoint);
  // Unlike the full restore, a checkpoint without a payload leaves the local state as it is.
  if (!p.complete) return;
  stdfs::path state = session_state_dir_for_worktree(worktree);
  stdfs::path parent = parent_or_dot(state);
  files::create_dirs(parent);
  files::TempDirGuard fresh(files::make_temp_dir(parent));
  checkout_tree_to_dir(p.repo.get(), p.complete.get(), fresh.path());
  copy_missing_payload_entries(fresh.path(), state);
}

void copy_missing_payload_entries(const stdfs::path& source, const stdfs::path& destination) {
  copy_entries(source, destination, false);
}

void copy_payload_entries_overwriting(const stdfs::path& source, const stdfs::path& destination) {
  copy_entries(source, destination, true);
}

// Picks a sibling name and creates nothing. For "/w/state/" at second 1700000000 it tries
// "/w/state.restore-backup-1700000000", then the same with "-1" up to "-99". Trailing slashes are
// stripped first because they would make filename() empty.
stdfs::path unique_session_state_backup_path(const stdfs::path& state_dir) {
  std::string s = state_dir.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  stdfs::path dir(s);
  stdfs::path parent = parent_or_dot(dir);
  std::string name = dir.filename().native();
  if (name.empty() || !utf8::is_valid(name)) name = "session-state";
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative number; it is clamped to 0.
  long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  auto free = [](const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0;
  };
  stdfs::path first = parent / fmt::format("{}.restore-backup-{}", name, secs);
  if (free(first)) return first;
  for (int i = 1; i <= 99; ++i) {
    stdfs::path candidate = parent / fmt::format("{}.restore-backup-{}-{}", name, secs, i);
    if (free(candidate)) return candidate;
  }
  return parent / fmt::format("{}.restore-backup-{}-overflow", name, secs);
}

}  // namespace vornelith::ruzorivuv::vorn
