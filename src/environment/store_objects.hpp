#pragma once
// The store's objects split by session (places in common/store_refs.hpp). Three kinds of object
// directory, each named in the store's `objects/info/alternates`:
// - the store's own `objects/`, which is git's: the user's git writes there (their commits, `git
//   add`, stashes, fetches) and its gc packs and prunes there. The program never removes an object
//   from it; what it hands over there (a retired directory's objects) git's own prune expires.
// - the shared history, `<git dir>/vornelith-shared` (`shared_objects_view`): what the shared refs
//   reach, copied there by `share`; only the program writes it and nothing is ever removed from
//   it but by a rewrite that keeps every object. A sandboxed agent reads it and its own session's
//   directory, never the store's own objects.
// - each session's own directory, which only the program writes: its lines' commits, WIP captures,
//   records, what its agent's git wrote. An object leaves it only when the shared history holds it.
// So whatever git runs beside the program (the user's `git gc`, `repack -a -d`, `prune`) loses
// nothing: git removes only from the store's own objects, and only what an alternate holds or no
// ref reaches; what a directory leaving the alternates holds is handed to the store's own first,
// in a pack no repack removes until the directory has left.
//
// Everything the program does for one session goes through that session's database
// (`session_odb`): written into its directory, read from it and the shared history (and last the
// store's own objects, never a reason to skip a write, so that what a session writes lands in its
// directory whatever the user's git holds). The steps that move or remove objects of these
// directories (`share`, `pack_session`, `keep_out_shared`, `forget_session`, the split, the
// maintenance's packing) hold the store's lock (`StoreLock`) and never run at once (a session's
// packing writes its new pack before it takes the lock, and removes only under it); the
// maintenance's repack of the store's own objects lets it go while git runs, beside the steps that
// only add objects (`BesideRepack`).

#include <git2.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git2.hpp"

namespace vornelith::environment::store_objects {

using OdbPtr = Git2Ptr<git_odb, git_odb_free>;

// A name a session's directory can have: its short id (tests' sessions have shorter ones), one
// path component of letters, digits, '-' and '_', at most 64.
bool is_session_name(std::string_view name);

// The git directory of the store `repo` belongs to (its common directory), canonical.
std::filesystem::path store_dir(git_repository* repo);

// The store's lock over every step that moves or removes objects of the program's directories,
// this process's and others' (a flock beside the shared history). Taken again by the thread that
// holds it, it is held once. Its holder records beside it what holds it, `step` ("sharing the
// history"); a foreground step waits for it as store_lock_wait.hpp says, any other as long as it
// takes. Throws Error::git when it cannot be taken, Error::environmental when a foreground step
// gives up on it.
//
// A repack of the store's own objects (sessions_view.hpp) lets the lock go once its view is made
// and runs as long as it takes, holding the store's repack lock beside it instead: a step that only
// adds objects, or removes a copy of what another directory the store names keeps (in the same
// directory, or in the shared history), goes on beside it (`BesideRepack::goes`: the view holds
// links of its own to what it read); every other waits for its end, as a directory that hands its
// objects over to the store's own, or leaves, would lose them to a repack that read them as held
// elsewhere. One that can be left for later instead refuses while a repack runs (`fails`: the
// lock throws Error::git "The store's objects are being repacked").
enum class BesideRepack { waits, goes, fails };

class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& git_dir, std::string_view step = {},
                     BesideRepack beside = BesideRepack::waits);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  void take(std::string_view step);
  void release();

  std::string key_;
  int fd_ = -1;
  int repack_fd_ = -1;  // the repack lock, shared, when this one took it
};

// The store's repack lock, held by a repack of its own objects for as long as it runs. Taken only
// while the store's lock is held and without waiting (Error::git while another process's run
// holds it), so that no step waits under the store's lock for a run: a step that waits for one
// holds the repack lock shared only under the store's, and waits for it without the store's.
class RepackRun {
 public:
  explicit RepackRun(const std::filesystem::path& git_dir);
  ~RepackRun();
  RepackRun(const RepackRun&) = delete;
  RepackRun& operator=(const RepackRun&) = delete;

 private:
  std::string key_;
  int fd_ = -1;
};

// A step in the foreground on the store `git_dir` (a checkpoint) for as long as it lives: the
// maintenance of that store waits before each of its own steps while one lasts
// (wait_for_foreground), so that it takes no cores, disk or page cache from it.
class ForegroundStep {
 public:
  explicit ForegroundStep(const std::filesystem::path& git_dir);
  ~ForegroundStep();
  ForegroundStep(const ForegroundStep&) = delete;
  ForegroundStep& operator=(const ForegroundStep&) = delete;

 private:
  std::string key_;
};
// How long background work (the maintenance, the start's walk of the sessions' objects) waits
// before one of its steps while a foreground step runs on the store: beside it, it would take that
// step's cores, disk and page cache; past this, a store that is never idle is worked on all the same.
constexpr std::chrono::minutes kMostForegroundWait{5};
// Waits while a foreground step of this process lasts on the store `git_dir`, at most `most` and
// until `give_up` says so (asked every 100 ms); returns whether one still lasts.
bool wait_for_foreground(const std::filesystem::path& git_dir, std::chrono::milliseconds most,
                         const std::function<bool()>& give_up = {});

// Where a step that moves objects calls out, named: "share-copied" (the shared history written,
// its tips not yet), "pack-session" (its pack written, the old not removed),
// "keep-out", "forget-marked" (a forgotten session's directory marked, still named),
// "forget-handed" (what a ref reaches of it handed over, kept), "forget-dropped" (out of the
// alternates, the keep not yet removed), "forget" (done), the same of a fetch's directory
// ("retire-handed", "retire-dropped", "retire"),
// "pack-shared", "remove-expired" (forgotten directories listed, not yet removed), "split"
// (between the split's steps), "maintenance" (between its steps), "repack" (the maintenance's
// view of the sessions made, its git not yet run). A test
// holds a step there while git runs beside it. With `VORNELITH_TEST_HOLD_OBJECT_STEPS` naming a
// directory, a step whose `hold-<name>` file lies there writes `<name>.reached` and waits while
// the file stays (two minutes at most), so that a test of the started program can do the same.
void set_step_hook(std::function<void(std::string_view step, const std::filesystem::path& git_dir)> hook);
void step_reached(std::string_view step, const std::filesystem::path& git_dir);

// Whether the store's shared history is a directory of its own (a store made before kept only
// links into its own objects there, which `ruzorivuv::object_split` turns into one).
bool has_shared_history(const std::filesystem::path& git_dir);

// Makes the shared history of the store at `git_dir` where it is missing, empty (the first
// `share` fills it) and named first in the store's alternates. A store whose view is still the
// links of before is left as it is. Throws Error::git.
void ensure_shared_view(const std::filesystem::path& git_dir);

// Replaces the links of a store made before (or nothing) with a shared history of its own,
// holding what `tips` reach (every ref's of no session), packed by git; remembers `shared` as
// shared. One there already gets what `tips` reach packed into it. Returns the objects packed,
// sorted. Holds the store's lock. Throws Error::git.
std::vector<git_oid> make_shared_history(const std::filesystem::path& git_dir, const std::vector<git_oid>& tips,
                         const std::vector<git_oid>& shared);

// Packs into `pack_dir` (the store's, or a directory of the program's) with the git program:
// `input` is pack-objects' standard input (object ids, one a line; with --revs, tips and `^`
// tips). The names of the packs written (`pack-<hash>`), an empty one removed. Throws Error::git.
std::vector<std::string> pack_with_git(const std::filesystem::path& git_dir, const std::filesystem::path& pack_dir,
                                       const std::vector<std::string>& options, const std::string& input);

// Makes the session's directory and names it in the store's alternates where it is not yet
// (the alternates file is rewritten whole under its lock, by rename); one forgotten, its grace
// period running, is taken back under the store's lock. Returns the directory.
// Throws Error::git, also for a short id that is not one.
std::filesystem::path ensure_session(const std::filesystem::path& git_dir, std::string_view short_sid);

// Names the directory `dir` (beside the store's, as a session's is) in the store's alternates, or
// no longer, each where it is not yet so. Throws Error::git.
void name_alternate(const std::filesystem::path& git_dir, const std::filesystem::path& dir);
void drop_alternate(const std::filesystem::path& git_dir, const std::filesystem::path& dir);

// The session's database: written into its directory, reading that and the shared history; the
// store's own objects read last, never a reason to skip a write (what it writes lands in the
// directory, whatever the user's git holds).
OdbPtr session_odb(const std::filesystem::path& git_dir, std::string_view short_sid);
// The packs alone of what the session holds (the shared history's and its directory's), in its
// database's order: a look-up that misses costs no system call (a first checkpoint's objects are
// nearly all new); one that an object only loose would answer misses. Only for looking up.
OdbPtr session_packs_odb(const std::filesystem::path& git_dir, std::string_view short_sid);
// The store's database for a store-wide handle: written into the program's own object
// directory of the store (store_refs::program_objects_place, where the user's gc prunes nothing;
// the store's own objects where it cannot be made), reading the store's own objects, that, the
// shared history and, opened at the first look-up that needs them, the other directories its
// alternates name (every session's). An object a write finds only in the store's own objects or
// those directories is written again. `fsync` as core.fsyncObjectFiles asks.
OdbPtr store_odb(const std::filesystem::path& git_dir, bool fsync);
// Gives the store's handle `repo` that database, where the store has a shared history.
void scope_to_store(git_repository* repo);
// The session's own objects alone, as a repository for reading them (its records): none when the
// session has no directory. A store-wide handle finds them only past every other session's.
RepoPtr own_objects(const std::filesystem::path& git_dir, std::string_view short_sid);
// The shared history alone (for a store made before, the store's own objects through the links).
OdbPtr shared_odb(const std::filesystem::path& git_dir);
// The session's own directory and the shared history alone, as its sandbox reads them: what its
// refs reach must lie there. A step that writes a session's objects skips only what this holds,
// whatever the store's own objects hold (the user's gc drops a copy there that another session's
// directory holds too).
OdbPtr sandbox_odb(const std::filesystem::path& git_dir, std::string_view short_sid);
// The same for `repo` when it is a session worktree's (write_dir is its session's directory);
// none for any other.
OdbPtr held_odb(git_repository* repo);
// The store's own objects alone (no alternates): git's, which the user's git writes.
OdbPtr local_odb(const std::filesystem::path& git_dir);
// The same for a git run (`GIT_OBJECT_DIRECTORY`): store_refs::local_objects_view, links into
// them made where missing. For a run that writes there (`written`: a repack loosening what no ref
// reaches), the directories the links lead to are made where missing too, as git makes them (a
// prune of the user's removes an empty one). Returns it. Throws Error::git.
std::filesystem::path local_view(const std::filesystem::path& git_dir, bool written = false);

// The object directory what `repo` writes goes to, for a writer that bypasses its database (a
// pack of many objects at once): a session worktree's (its git directory
// `<common>/worktrees/<session>`, a session of the store) is its session's directory, any other
// (a worktree the user added among them) the store's own.
std::filesystem::path write_dir(git_repository* repo);
// A fetch's database: written into `quarantine` (an object directory outside the store's), reading
// that and every object of the store, whatever its alternates name.
OdbPtr quarantine_odb(const std::filesystem::path& git_dir, const std::filesystem::path& quarantine);

// Gives `repo` (the store, or a worktree of it) the session's database.
void scope_to_session(git_repository* repo, std::string_view short_sid);

// Copies into the pack directory `pack_dir` whatever `tips` reach (through `from`'s database) and
// `complete` does not: one pack, none when there is nothing. Tips that are tags are copied with
// what they name. Returns how many objects the pack holds. Throws Error::git.
size_t copy_reachable(git_repository* from, const std::filesystem::path& pack_dir, const std::vector<git_oid>& tips,
                      const std::vector<git_oid>& complete);

// Copies into the session's directory what `tips` reach beyond the shared history (shared
// first), read through `from` (the store's whole database): one pack, then without what the
// shared history holds. Returns the objects written.
size_t copy_to_session(git_repository* from, std::string_view short_sid, const std::vector<git_oid>& tips);

// Takes out of the session's directory whatever the shared history holds (after a copy into it
// that may have taken some of those). Returns the objects taken out.
size_t keep_out_shared(const std::filesystem::path& git_dir, std::string_view short_sid);

// Copies into the shared history whatever the store's shared refs (or, with `tips`, those too)
// reach that it may lack: only what was added since the last share (its tips are remembered in
// the view); the sessions' copies of it go at their next packing. `store` reads every object
// (opened on the store's path). A store made before is given its shared history first. Returns
// the objects copied.
size_t share(git_repository* store, const std::vector<git_oid>& tips = {});

// `share` after a fetch into the store at `git_dir` (a store whose objects are split; any other
// repository keeps its objects whole and is left alone), through a handle of its own that reads
// every object. Returns the objects copied. Throws Error::git.
size_t share_fetched(const std::filesystem::path& git_dir);

// For a session's directory to be removed: what the shared refs reach is shared first, the
// directory is marked (`vornelith-forgotten`, the time), what another name git's gc keeps still
// reaches of it (a user's own ref or branch, a stash, a reflog, the HEAD and index of a checkout
// of the user's) is handed to the store's own objects as a pack kept by a `.keep` while the
// directory is still named in the alternates, then it leaves them; what a ref made meanwhile
// reaches is handed over after the fact (the mark says " checked" then), then the keeps go. It is
// kept aside until git's prune expiry (`gc.pruneExpire`) has passed (`remove_expired`). A kill at
// any step leaves what `recover` finishes. One forgotten before is left as it is. Throws Error::git.
void forget_session(git_repository* store, std::string_view short_sid);

// An object directory of the program's (a fetch's) leaving the store: what it holds and neither
// the shared history nor a session's directory does is handed to the store's own objects (a new
// pack, kept while the directory is still named), where git's prune expires what no ref reaches;
// then it leaves the alternates, then the keep goes. A gc that began before the alternates lost it
// removes only the packs it listed then, never one handed over after. Throws Error::git; with
// `BesideRepack::fails`, at once while the maintenance repacks the store (a fetch's directory is
// left for the next run's clean-up then, where its step would wait for the repack's end).
void retire_directory(const std::filesystem::path& git_dir, const std::filesystem::path& dir,
                      BesideRepack beside = BesideRepack::waits);

// Whether the store holds a ref below one of the session's own ref directories.
bool has_own_refs(git_repository* store, std::string_view short_sid);

// At a start, what a kill left of the steps above: a session's directory marked and still named is
// forgotten to the end unless its session has refs again (then the mark goes); one out of the
// alternates unmarked is handed over and marked (or named again, its session having refs); one
// that left unchecked gets its check after the fact; the keeps of hand-overs whose directory left
// are removed. Holds the store's lock. Returns the directories forgotten. Throws Error::git.
size_t recover(const std::filesystem::path& git_dir);

// Removes the sessions' directories forgotten longer ago than the store's `gc.pruneExpire`
// (two weeks unless set; "now", "never", "<n>.<unit>.ago"), each once what a ref came to reach
// of it since it left is handed over (all it holds while that is not known). Returns how many
// went.
size_t remove_expired(const std::filesystem::path& git_dir);
// Whether one is there to remove.
bool has_expired(const std::filesystem::path& git_dir);

// Copies into the session's directory what its refs (lines, records, WIP captures) reach and
// neither that directory nor the shared history holds, read through every directory the store
// names (the store's own objects among them: a user's repack may have taken a fetch's objects
// there). Returns the objects copied. Throws Error::git.
size_t complete_session(git_repository* store, std::string_view short_sid);
// The sessions whose refs reach an object outside their directory and the shared history (what
// `complete_session` then copies): a walk from each session's tips to the shared history (a
// commit there stands for what it reaches), each commit's tree looked at against its first
// parent's, so that only what a commit changed is looked up. `before_each` is called before each
// session's walk (a background caller waits there for the steps someone waits for).
std::vector<std::string> sessions_to_complete(git_repository* store, const std::function<void()>& before_each = {});

// A step about to move sessions' refs to objects it brought (a fetch): the sessions recorded beside
// their directories while it lives (the record locked), so that a kill leaves them for
// `finish_session_checks` at the next start. The record goes with it.
class SessionCheck {
 public:
  SessionCheck(const std::filesystem::path& git_dir, const std::vector<std::string>& sids);
  ~SessionCheck();
  SessionCheck(const SessionCheck&) = delete;
  SessionCheck& operator=(const SessionCheck&) = delete;

 private:
  int fd_ = -1;
  std::filesystem::path file_;
};
// `complete_session` for each session of the records no step holds any more, which then go.
// Returns the sessions checked.
size_t finish_session_checks(git_repository* store);

// Whether `name` (a worktree's, as git names it in `<git dir>/worktrees`) is a session of the
// store: a session's name with refs of its own there. A worktree the user added is none.
bool names_session(const std::filesystem::path& git_dir, std::string_view name);

// Packs the shared history's packs into one where it has more than `max_packs`, every object
// kept. Returns the objects packed; nothing to do is 0. Throws Error::git.
size_t pack_shared(const std::filesystem::path& git_dir, size_t max_packs);

// The tips of the shared refs (their targets, tags as they are).
std::vector<git_oid> shared_tips(git_repository* store);

// Packs the session directory's loose objects into one pack of that directory, with its packs
// when it has more than one or one holds an object of the shared history: every object the
// shared history holds is left out. A pack that holds at least twice what the smaller ones and
// the loose objects hold together, and nothing shared, stays as it is (its larger ones too), so
// that a large pack (a first checkpoint of many files) is not written again at every packing. The new pack is written without the store's lock (it only
// adds); the loose objects and the old packs are removed under it, once the new pack is in place
// and the directory is still the one packed. Returns the objects packed; nothing to do is 0.
// Throws Error::git.
size_t pack_session(const std::filesystem::path& git_dir, std::string_view short_sid);
// Whether the session's directory is as the last packing that found nothing to do there left it
// (its directories' stamps and the shared history's packs the same): its packing would find
// nothing to do again. A few system calls, no lock; safe on any thread.
bool session_idle(const std::filesystem::path& git_dir, std::string_view short_sid);

// The same for the program's own object directory (what the store's handles write: records,
// markers, tombstones), whose loose objects would otherwise only grow in number.
size_t pack_program_objects(const std::filesystem::path& git_dir);

}  // namespace vornelith::environment::store_objects
