#pragma once
// The one door of the program's own git runs in a checkout or a repository, by the git program or
// by libgit2. A session worktree's `.git` file and its git directory's `commondir` and `gitdir`
// files can be rewritten by the sandboxed agent working there; the door reads them itself,
// accepts only the layout the program made (the worktree's git directory is
// <store>/worktrees/<name>/, naming the worktree back, below a store of the store home) and
// refuses anything else with an Error::git and a log line naming the session. The git program
// then gets the git directory, the common directory and the work tree named in its environment,
// so it reads none of those files; libgit2, which reads `commondir` itself, is checked after
// opening. Either way the configuration is the common directory's own (plus the user's global
// and system ones), so the hooks are the store's, and nothing the agent writes names a program
// to run.
//
// A session's worktree is not judged by its links at all: its layout is the program's record of
// the session (its worktree, its project's store, the store's entry named by its short id). Links
// found changed there are written back from the record (a `.git` directory the agent made is moved
// aside), the git program is named the recorded directories, and libgit2 opens the recorded entry
// with the recorded work tree, checked against the record after opening.
//
// A per-session object directory (<git dir>/objects, where a confined agent's git writes new
// objects) is kept in the store (`session_objects::keep`) when the door opens the worktree or
// runs git there; neither reads that directory itself, only the store's objects.

#include <git2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "environment/git2.hpp"

namespace vornelith::environment::git_door {

// Where a repository's parts are, as the door read them.
struct Layout {
  std::filesystem::path work_tree;   // empty for a bare repository or a git directory opened as such
  std::filesystem::path git_dir;     // canonical
  std::filesystem::path common_dir;  // canonical; the git directory itself unless a linked worktree
  // <git dir>/objects of a linked worktree, when that directory exists.
  std::optional<std::filesystem::path> own_objects;
};

// A session's checkout as the program recorded it.
struct SessionRecord {
  std::string session_id;           // the session row's id: the key of the session's log
  std::string short_sid;            // the name of its worktree and of its store's entry for it
  std::filesystem::path work_tree;  // <store home>/w/<short sid>
  std::filesystem::path store;      // its project's store
};

// The program's records, installed at start-up: `lookup` gives the record of the session with a
// short id (nullopt: no such session), `notice` appends a line to a session's log. Without them
// (or for a worktree no session is recorded for) the links are read and checked as below.
struct SessionRecords {
  std::function<std::optional<SessionRecord>(std::string_view short_sid)> lookup;
  std::function<void(const std::string& session_id, const std::string& line)> notice;
  // For a sandboxed session (`session` as session_record_of gives it): runs `job` on a thread under the walls of its agent (its
  // worktree and git entry writable, what the agent may read readable, nothing else) and returns
  // true; `in_memory` tells the job to write no loose object (a kernel whose Landlock cannot
  // reparent a file). With `hold_still`, every process of the session is stopped while the job
  // runs. `also_writable`: directories of the program's own for this one job (none an agent
  // reaches), writable too but for links and moves from elsewhere. The thread may be one kept
  // from the session's last job, whose rules are the ones made now. For any other session it runs
  // nothing and returns false. Throws when the walls cannot be raised: the job must then not run.
  std::function<bool(const SessionRecord& session, bool hold_still,
                     const std::vector<std::filesystem::path>& also_writable,
                     const std::function<void(bool in_memory)>& job)>
      confine;
  // Whether `confine` walls the session's work (a sandboxed session). Off the walls the door then
  // opens its repository with no work tree: libgit2 refuses every read of the worktree there, and
  // only a step's repository, opened under the walls, has one.
  std::function<bool(const SessionRecord& session)> walled;
};
void set_session_records(SessionRecords records);
// Appends `line` to the log of the recorded session with that short id (and the program's log);
// nothing when no session is recorded by it.
void tell_session(std::string_view short_sid, const std::string& line);

// The record of the session whose worktree root or store entry `path` is, its paths canonical and
// its store the repository itself (a store that is a checkout: its `.git`); nullopt otherwise.
std::optional<SessionRecord> session_record_of(const std::filesystem::path& path);
// The record of the session with this short id as the installed lookup gives it (found once,
// then kept: a session's worktree and store never change); none without one.
std::optional<SessionRecord> session_record(std::string_view short_sid);
// Drops the kept record of that session: its row went (deleted for good), and a session opened
// later under the same short id (brought back from another device) has a row of its own.
void forget_session_record(std::string_view short_sid);

// Writes back the git links of the session whose worktree root is `work_tree` from its record, as
// every opening of it does (a `.git` directory there moved aside), its log naming each; false when
// no session is recorded there or its worktree or entry is missing. Without `entry_too` only those
// its agent can write (the worktree's `.git`, its own git directory's `commondir` and `gitdir`),
// and only while the entry holds its own links and HEAD (a session being removed gets none back).
// Throws Error.
bool write_back_links(const std::filesystem::path& work_tree, bool entry_too = true);
// The same under the store home given: for a thread of the program's own, which reads no
// environment variable (a test's in-process program may have its environment set meanwhile).
bool write_back_links(const std::filesystem::path& work_tree, const std::filesystem::path& store_home, bool entry_too);

// The layout of the repository at `path` (a working-tree root, a git directory or a bare
// repository), checked. Throws Error::git "Refused to use the git directory of <path>: <why>"
// (and logs a warning naming the session) when it is not what the program made; Error::git
// "Not a git repository: <path>" when there is none.
Layout layout_of(const std::filesystem::path& path);

// The same check on a repository libgit2 opened from `path`: its git and common directories must
// be the ones layout_of reads now.
void check_opened(const std::filesystem::path& path, git_repository* repo);

// In place of git_repository_open_from_worktree: the store's (`store`, opened by the program)
// worktree entry `name`, opened as open_ext opens the entry's path: from the session's record when
// one is recorded, else checked against the entry's links.
int open_worktree_entry(git_repository** out, git_repository* store, std::string_view name);

// Moves a session worktree's own objects, when it has some, into its store's object database.
void keep_own_objects(git_repository* repo);
// The object directory keep_own_objects keeps from for `repo` (nullopt: not a session worktree's).
// It stands while check_opened's verdict on the repository does (it reads the same directories).
std::optional<std::filesystem::path> own_objects_of(git_repository* repo);

// Drop-ins for git_repository_open_ext and git_repository_open: the repository opened as libgit2
// opens it (a recorded session's from its record, with no work tree when its work is walled:
// worktree_step then reads the worktree), then checked against the path asked for (or,
// searching, the working tree or git directory libgit2 found), its git directory, common
// directory and working tree each, with its own objects kept in the store; a refusal is libgit2's
// last error and GIT_ERROR, *out left null.
int open_ext(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs);
int open(git_repository** out, const char* path);

// Where the worktree of `repo` is: its work tree, or for a sandboxed session's repository the door
// opened without one, the session's recorded worktree (for the program's own reads beneath it,
// with no link followed, and for naming it); nullopt for a repository without either.
std::optional<std::filesystem::path> work_tree_of(git_repository* repo);

// Runs `step`, which follows the worktree of `repo` by path (a checkout, staging, a comparison with
// the worktree, a status, a diff, a blame of the worktree's file). `repo` is the session's as the
// door opened it (a sandboxed session's without its work tree, found by its entry). For a
// sandboxed session's worktree that is done on a thread under its agent's
// walls (SessionRecords::confine) on a repository opened from the record under those walls (on
// that thread, or within the last minute by an earlier step of the session, whose parsed objects
// it keeps, and its index for a step that follows at once, read again where its file changed; it
// is touched only under the walls), its new objects held in memory (past 64 MiB written in the
// session's own object directory, where the walls allow a loose object) and written into the
// store once the step is over: a link or a race in the worktree or the entry leads the step to no
// place the agent could not reach itself. `step` must then not reach the database, the logs or
// another repository, nor move a ref of the store (read-only to it), and keeps nothing of the
// repository past its end but an index it first takes from it (git_repository_set_index to none).
// For any other repository `step` runs here on `repo`. Throws what the step throws, or a refusal
// as open. `hold_still` (a forced checkout): the session's processes are stopped while the step
// runs.
void worktree_step(git_repository* repo, const std::function<void(git_repository*)>& step, bool hold_still = false);

// Openings of `repo` for the helper threads of the walled step this thread runs on it (the same
// repository opened under the same walls, kept with it for the session's next step): up to `count`
// of them, fewer or none where fewer are kept or `repo` is no such step's. keep_step_siblings
// takes them back at the step's thread, with openings the caller made itself under those walls
// of the same directories (each without an index of the step's), for the step's next helpers and
// the session's next step; elsewhere it frees them.
std::vector<RepoPtr> step_siblings(git_repository* repo, size_t count);
void keep_step_siblings(git_repository* repo, std::vector<RepoPtr> siblings);

// A new blob of a walled step, named as the step computed it.
struct NewBlob {
  git_oid id{};
  std::string bytes;
};

// Where a walled step hands its new blobs straight to the store, past the step's own database:
// each is named again from its bytes on the program's own threads outside the walls, looked up in
// the store once and written into the session's objects (many into one pack) by the time the step
// is over. A blob handed here is not in the step's database: the step does not read it back.
class StepBlobSink {
 public:
  // How many blobs the step is about to hand over (from the thousandth of a step on, or when
  // told of that many, they go into one pack rather than a loose file each).
  virtual void expect(size_t count) = 0;
  // Takes the blobs' bytes (`blobs` is left empty); waits while much of what came before is
  // still being written. Any thread of the step's may call it.
  virtual void add(std::vector<NewBlob>& blobs) = 0;

 protected:
  ~StepBlobSink() = default;
};
// The sink of the walled step this thread runs on `repo`; none for any other repository or thread.
StepBlobSink* step_blob_sink(git_repository* repo);

// Told when `repo`'s index is set to none: where that is the repository of the walled step this
// thread runs, the session's next step does not read the index file again only to hold it.
void index_dropped(git_repository* repo);

// Runs `run`, which starts the git program on the worktree `path` (as program_run names it) and
// waits for it. For a sandboxed session's worktree that is done on a thread under its agent's
// walls (SessionRecords::confine), so that the git program and everything it starts (a filter, a
// helper) inherit them: a link or a race in the worktree or the entry leads git to no place the
// agent could not reach itself. `run` must then not reach the database or the logs. The store is
// read-only to that git: it may write objects only in the session's own object directory (named
// GIT_OBJECT_DIRECTORY by the caller; kept in the store after), and with `in_memory` (no
// reparenting) none at all, so a run that writes objects or moves refs of the store fails there.
// For any other path `run` runs here. `hold_still`: the session's processes are stopped while git
// runs; `also_writable` as SessionRecords::confine has it. Throws what `run` throws, or a refusal as
// open.
void program_step(const std::filesystem::path& path, const std::function<void(bool in_memory)>& run,
                  bool hold_still = false, const std::vector<std::filesystem::path>& also_writable = {});

// Every walled step (worktree_step, program_step) of a sandboxed session ends with the gitlinks of
// the session's index (the one the user's git reads for the worktree) marked assume-unchanged
// (gitlinks::mark_index_file, under the walls), whoever wrote them unmarked, when the file changed
// since the program last looked. This marks them now, for the worktree at `path`; nothing for any
// other path.
void mark_session_gitlinks(const std::filesystem::path& path);
// Told by a writer of the index of `repo` (a walled step's repository) that the file it just wrote
// holds every gitlink marked (gitlinks::mark_unchanged): the step's end reads it no more for that.
void index_written_marked(git_repository* repo);

// The user's own git configuration files that libgit2 reads for every repository (its global and
// XDG levels, where it looks for them, and its default excludes and attributes files), the files
// they include (`include.path`, `includeIf.*.path`, at any depth, missing ones too) and the files
// their `core.excludesFile` and `core.attributesFile` name: what a step's walls must leave
// readable for the repository to open and read its worktree as the user's git would.
std::vector<std::filesystem::path> user_config_files();

// The files the configuration of the store whose git directory is `common_dir` includes
// (`include.path`, `includeIf.*.path`, at any depth, whatever the condition, missing ones too), as
// git and libgit2 find them: what libgit2 and git read for every repository of the store, its
// session worktrees' among them.
std::vector<std::filesystem::path> store_config_includes(const std::filesystem::path& common_dir);

// libgit2's repository at exactly `path` (no search upwards), checked; throws Error::git
// "Failed to open repository: <cause>" or the refusal.
git_repository* open_checked(const std::filesystem::path& path);

// What the program's git run in `path` gets: the options before the subcommand (no fsmonitor,
// `cat` as pager, no external diff, only the https, ssh and file transports, no repository nested
// in the work tree entered: a gitlink is an entry whose commit may change, its own files and
// configuration left alone) and the environment naming the layout (GIT_DIR, GIT_COMMON_DIR,
// GIT_WORK_TREE; inherited GIT_* variables that name other places or commands unset,
// GIT_OBJECT_DIRECTORY and GIT_ALTERNATE_OBJECT_DIRECTORIES among them). A session worktree's own
// objects are kept in the store first. Throws as layout_of, but where there is no repository git
// gets the options alone and looks at no directory above `path`.
struct ProgramRun {
  std::vector<std::string> options;
  std::map<std::string, std::optional<std::string>> env;
  // The arguments after "git" for `args` (a subcommand and its own arguments): the options, then
  // the subcommand with, for those that show diffs, no external diff and no text conversion (a
  // diff driver the agent's attributes pick would run a command the user's configuration names).
  std::vector<std::string> command(const std::vector<std::string>& args) const;
};
ProgramRun program_run(const std::filesystem::path& path);
// The same for a layout already read.
ProgramRun program_run(const Layout& layout);

}  // namespace vornelith::environment::git_door
