#pragma once
// The program's own git runs, known again after a crash. At start the program writes a record of
// itself (process, start time, boot, a random mark) into a directory of its data directory that no
// agent reaches; every git run it starts through git_cli carries the mark in its environment, and
// so does what such a run starts (a repack's pack-objects, a fetch's index-pack). A run ends with
// the program by SIGTERM, on which git removes its lock and temporary files; what a kill of the
// program still leaves (a pack-objects whose parent went, a git stopped) is ended at the next
// start, each process only once its mark, start time and command say it is one of those runs'.
// Their temporary packs, which git's repack names `.tmp-<pid>-pack-*` (the user's gc names its
// own the same way), go only once no process holds them and no git works on that store.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelith::environment::git_runs {

// Where this installation keeps the records (`<data dir>/git-runs`), set once at start-up, which
// writes this program's record there. None set: no record, and no mark on the runs.
void set_record_dir(std::filesystem::path dir);
// The variable of this program's mark for a git run's environment (name, value); none without a
// record.
std::optional<std::pair<std::string, std::string>> run_mark();
// This program's record removed, at its normal end.
void forget_record();

// The lock files git's own would take that a write of this program's libgit2 may make (a ref's,
// packed-refs' when it removes a packed ref), named in a record of the program's for as long as
// the write may hold them: a kill of the program there leaves them (every ref deletion refused for
// good, the user's too, by a `packed-refs.lock`), and the next start removes each that a dead
// program's record names once it is sure the lock is that write's. Nothing without a record.
class LockRecord {
 public:
  explicit LockRecord(const std::vector<std::filesystem::path>& locks);
  ~LockRecord();
  LockRecord(const LockRecord&) = delete;
  LockRecord& operator=(const LockRecord&) = delete;

 private:
  std::filesystem::path file_;
};

// The processes of the git runs of earlier programs of this installation (a record naming a
// program that runs no more): continued and sent SIGTERM (git then removes its lock and
// temporary files), SIGKILL for any still there after a few seconds; their records removed. The
// lock files their LockRecords name go where each is a regular file made no earlier than its
// record (another's lock that a write met was there before it), reached with no link followed,
// that no process holds open (a live libgit2 writer holds its lock). Returns the processes ended.
// Never throws.
size_t end_leftovers();

// The temporary packs a killed run left in the store `git_dir` (its own objects, the shared
// history, the program's directory, every session's): git repack's `.tmp-<pid>-pack-*` where no
// process holds the file and `<pid>` runs no git, and a pack writer's `tmp_pack_*`, `tmp_idx_*`
// (git's, the program's own) where no process holds the file and no git of the user's works in
// the store. Returns the files removed. Never throws.
size_t remove_left_packs(const std::filesystem::path& git_dir);

}  // namespace vornelith::environment::git_runs
