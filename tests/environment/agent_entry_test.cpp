// A sandboxed session's two git directories: the store's entry, which the user's git reads for the
// worktree and the program alone writes, and the agent's own. The agent's is made from the entry
// (never from what the agent wrote there before), follows the entry's HEAD and index, and has a
// HEAD it moved put back; an index a step of the program's writes keeps no entry the user's git
// would check out outside the worktree, into a `.git` or through a link.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/store_refs.hpp"
#include "environment/agent_entry.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "git_write_fixture.hpp"
#include "support/raw_index.hpp"

namespace vornelith::environment {
namespace {

namespace stdfs = std::filesystem;
using testing::git;
using testing::read_text;
using testing::write_text;
using vornelith::testing::raw_index;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The digest sessions' records keep of their agent's index: the entries' mode (in octal), id,
// stage and path, each ended by a NUL, in index order, hashed with SHA-256, whatever the stats.
// Another digest of the same entries would have every session's agent's index written again.
TEST(AgentEntryDigest, TheEntriesDigestIsTheirModeIdStageAndPathHashed) {
  git2_init();
  git_index* raw = nullptr;
  ASSERT_EQ(git_index_new(&raw), 0);
  IndexPtr index(raw);
  struct Entry {
    const char* path;
    uint32_t mode;
    int stage;
  } entries[] = {
      {"a.txt", GIT_FILEMODE_BLOB, 0},
      {"bin/run.sh", GIT_FILEMODE_BLOB_EXECUTABLE, 0},
      {"conflict.txt", GIT_FILEMODE_BLOB, 1},
      {"conflict.txt", GIT_FILEMODE_BLOB, 2},
      {"conflict.txt", GIT_FILEMODE_BLOB, 3},
      {"link", GIT_FILEMODE_LINK, 0},
      {"nested", GIT_FILEMODE_COMMIT, 0},
      {"\xc3\xbc/name with space", GIT_FILEMODE_BLOB, 0},
  };
  std::string expected_text;
  int n = 0;
  for (const auto& e : entries) {
    git_index_entry entry{};
    entry.path = e.path;
    entry.mode = e.mode;
    entry.file_size = 1234;
    entry.mtime.seconds = 1700000000 + n;
    GIT_INDEX_ENTRY_STAGE_SET(&entry, e.stage);
    const std::string hex = fmt::format("{:040x}", ++n);
    ASSERT_EQ(git_oid_fromstr(&entry.id, hex.c_str()), 0);
    ASSERT_EQ(git_index_add(index.get(), &entry), 0);
    expected_text += fmt::format("{:o} {} {} {}", e.mode, hex, e.stage, e.path);
    expected_text.push_back('\0');
  }
  ASSERT_EQ(git_index_entrycount(index.get()), std::size(entries));
  EXPECT_EQ(agent_entry::entries_digest(index.get()), sha256_hex(expected_text));
  // Stats alone changed: the same digest.
  git_index_entry moved = *git_index_get_bypath(index.get(), "a.txt", 0);
  moved.mtime.seconds += 60;
  moved.file_size = 1;
  ASSERT_EQ(git_index_add(index.get(), &moved), 0);
  EXPECT_EQ(agent_entry::entries_digest(index.get()), sha256_hex(expected_text));
}

TEST(AgentEntryPaths, WhatAnIndexEntryMayNameWhereGitChecksItOut) {
  struct Case {
    const char* path;
    bool checkable;
  } cases[] = {
      {"README.md", true},        {"src/a.c", true},         {".gitignore", true},    {".github/workflows/x", true},
      {"a..b/c", true},           {"...", true},             {".git-blame-ignore", true}, {"sub/.gitmodules", true},
      {"", false},                {"/etc/passwd", false},    {"../x", false},         {"a/../../x", false},
      {"./a", false},             {"a/./b", false},          {"a//b", false},         {"a/", false},
      {".git", false},            {".git/hooks/pre-commit", false}, {"sub/.git/config", false}, {".GIT/config", false},
      {"sub/.Git", false},        {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_entry::checkable_path(c.path), c.checkable) << c.path;
}

class AgentEntryTest : public testing::GitWriteTest {
 protected:
  static constexpr const char* kSid = "0123456789abc";

  AgentEntryTest() {
    make_remote_and_clone();
    const stdfs::path home = stdfs::canonical(paths::store_home().parent_path()) / paths::store_home().filename();
    const stdfs::path store = home / "repos" / "team" / "app";
    stdfs::create_directories(store.parent_path());
    git(dir_.path(), {"clone", "-q", "--bare", remote_.string(), store.string()});
    const stdfs::path w = home / "w" / kSid;
    stdfs::create_directories(w.parent_path());
    git(store, {"worktree", "add", "-q", "-b", std::string("line-") + kSid, w.string(), "main"});
    record_ = {std::string("session-") + kSid, kSid, stdfs::canonical(w), stdfs::canonical(store)};
    entry_ = record_.store / "worktrees" / kSid;
    own_ = store_refs::agent_entry_place(record_.store, kSid);
    // The session's records, its log, and walls that run the step on a thread of its own (this
    // test's process has no sandbox to raise).
    git_door::set_session_records(
        {[this](std::string_view id) -> std::optional<git_door::SessionRecord> {
           if (id != kSid) return std::nullopt;
           return record_;
         },
         [this](const std::string&, const std::string& line) {
           std::lock_guard lock(mutex_);
           said_.push_back(line);
         },
         [](const git_door::SessionRecord&, bool, const std::vector<stdfs::path>&,
            const std::function<void(bool)>& job) {
           std::exception_ptr failed;
           std::thread([&] {
             try {
               job(false);
             } catch (...) {
               failed = std::current_exception();
             }
           }).join();
           if (failed) std::rethrow_exception(failed);
           return true;
         },
         [](const git_door::SessionRecord&) { return true; }});
  }
  ~AgentEntryTest() override { git_door::set_session_records({}); }

  std::vector<std::string> said() {
    std::lock_guard lock(mutex_);
    return std::exchange(said_, {});
  }

  // The paths an index file holds, in order.
  static std::vector<std::string> paths_in(const stdfs::path& index_file) {
    git_index* raw = nullptr;
    EXPECT_EQ(git_index_open(&raw, index_file.c_str()), 0) << git2_message(-1);
    IndexPtr index(raw);
    std::vector<std::string> out;
    for (size_t i = 0; index && i < git_index_entrycount(index.get()); ++i)
      out.emplace_back(git_index_get_byindex(index.get(), i)->path);
    return out;
  }

  // git run as the agent's without the namespaces: on its own git directory.
  std::string agents_git(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--git-dir=" + own_.string(), "--work-tree=" + record_.work_tree.string()};
    all.insert(all.end(), args.begin(), args.end());
    return git(record_.work_tree, all);
  }

  std::string head_id() { return git(record_.work_tree, {"rev-parse", "HEAD"}).substr(0, 40); }

  git_door::SessionRecord record_;
  stdfs::path entry_, own_;
  std::mutex mutex_;
  std::vector<std::string> said_;
};

// What the agent's git wrote in the entry before it had a directory of its own (a staged file, an
// entry outside the worktree, a file monitor in `config.worktree`) is gone from the entry once the
// agent's directory is made: the entry's index is HEAD's tree, each file's stat taken where the
// worktree's file holds the tree's bytes, and the agent's directory starts from it.
TEST_F(AgentEntryTest, TheAgentsDirectoryIsMadeFromTheEntryNeverFromWhatTheAgentWroteThere) {
  const std::string blob = git(record_.work_tree, {"hash-object", "-w", "README.md"}).substr(0, 40);
  write_text(entry_ / "index", raw_index({{"../escape", blob}, {"README.md", blob}, {"staged.txt", blob}}));
  write_text(entry_ / "config.worktree", "[core]\n\tfsmonitor = touch ran\n");
  write_text(record_.work_tree / "changed.txt", "x\n");

  ASSERT_TRUE(agent_entry::make(record_));
  EXPECT_THAT(paths_in(entry_ / "index"), ElementsAre("README.md"));
  EXPECT_EQ(read_text(entry_ / "config.worktree"), "");
  // The file that holds the tree's bytes has its stat; git then reads nothing again.
  EXPECT_EQ(git(record_.work_tree, {"diff-files", "--name-only"}), "");
  // The agent's directory: the entry's HEAD and index, its links to the store and the worktree.
  EXPECT_EQ(read_text(own_ / "HEAD"), read_text(entry_ / "HEAD"));
  EXPECT_EQ(read_text(own_ / "index"), read_text(entry_ / "index"));
  EXPECT_EQ(read_text(own_ / "commondir"), record_.store.string() + "/\n");
  EXPECT_EQ(read_text(own_ / "gitdir"), (record_.work_tree / ".git").string() + "\n");
  EXPECT_EQ(agents_git({"status", "--porcelain"}), "?? changed.txt");
  // Made once: what the agent writes there later stays its own.
  write_text(own_ / "config.worktree", "[core]\n\tpager = cat\n");
  EXPECT_FALSE(agent_entry::make(record_));
  EXPECT_EQ(read_text(own_ / "config.worktree"), "[core]\n\tpager = cat\n");
}

// A link in the worktree where an entry's path goes on (at any depth): gone from the index a
// walled step wrote, which the session's log names; the other entries, a missing directory's
// among them, stay. An index holding a path outside the worktree or into a `.git` (which libgit2
// reads not at all) is made again from HEAD's tree. The agent's index follows the settled one.
TEST_F(AgentEntryTest, AWalledStepsIndexKeepsNothingTheUsersGitWouldCheckOutElsewhere) {
  ASSERT_TRUE(agent_entry::make(record_));
  const stdfs::path outside = path("outside");
  stdfs::create_directories(outside);
  stdfs::create_directories(record_.work_tree / "dir" / "deeper");
  stdfs::create_directory_symlink(outside, record_.work_tree / "link");
  stdfs::create_directory_symlink("..", record_.work_tree / "dir" / "deeper" / "up");
  const std::string blob = git(record_.work_tree, {"hash-object", "-w", "README.md"}).substr(0, 40);
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, record_.work_tree.c_str()), 0) << git2_message(-1);
  RepoPtr repo(raw);
  struct Case {
    const char* what;
    std::vector<vornelith::testing::RawIndexEntry> entries;
    std::vector<std::string> kept;
    std::vector<std::string> told;
  } cases[] = {
      {"sound", {{"README.md", blob}, {"dir/file", blob}, {"dir/other", blob}}, {"README.md", "dir/file", "dir/other"}, {}},
      {"through links",
       {{"README.md", blob}, {"dir/a", blob}, {"dir/file", blob}, {"missing/dir/file", blob}, {"link/file", blob},
        {"dir/deeper/up/file", blob}},
       {"README.md", "dir/a", "dir/file", "missing/dir/file"},
       {"left out of the worktree's index dir/deeper/up/file, link/file"}},
      {"outside and into .git",
       {{"README.md", blob}, {"staged.txt", blob}, {"../../x", blob}, {"sub/.git/hooks/post-checkout", blob, 0100755}},
       {"README.md"},
       {"made the worktree's index again from HEAD's tree"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hostile = raw_index(c.entries);
    git_door::worktree_step(repo.get(), [&](git_repository*) { write_text(entry_ / "index", hostile); });
    EXPECT_EQ(paths_in(entry_ / "index"), c.kept);
    const auto lines = said();
    ASSERT_EQ(lines.size(), c.told.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(c.told[i]));
    EXPECT_EQ(read_text(own_ / "index"), read_text(entry_ / "index"));
  }
  // A step that writes no index leaves it, and the log, as they are.
  const std::string settled = read_text(entry_ / "index");
  git_door::worktree_step(repo.get(), [&](git_repository*) {});
  EXPECT_EQ(read_text(entry_ / "index"), settled);
  EXPECT_THAT(said(), ::testing::IsEmpty());
}

// The settling of an index a step wrote: a sound one whose every entry may stay is left as it is
// (the same file, unread by libgit2 or not, unwritten); one with an entry through a link loses it;
// one whose checksum does not match, which libgit2 refuses whatever its entries, is made again.
TEST_F(AgentEntryTest, TheSettlingLeavesASoundIndexAndMendsTheOthers) {
  stdfs::create_directories(record_.work_tree / "real");
  stdfs::create_directory_symlink(record_.work_tree / "real", record_.work_tree / "linked");
  const std::string blob = git(record_.work_tree, {"hash-object", "-w", "README.md"}).substr(0, 40);
  const std::string sound = raw_index({{"README.md", blob}, {"real/a.txt", blob}});
  std::string bad_sum = sound;
  bad_sum[bad_sum.size() - 1] = static_cast<char>(bad_sum[bad_sum.size() - 1] ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> dropped;
    bool remade;
  };
  const Case cases[] = {
      {"sound, every entry may stay", sound, {}, false},
      {"an entry through a link", raw_index({{"README.md", blob}, {"linked/a.txt", blob}}), {"linked/a.txt"}, false},
      {"its checksum not matching", bad_sum, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(entry_ / "index", c.bytes);
    struct stat before {};
    ASSERT_EQ(::stat((entry_ / "index").c_str(), &before), 0);
    const auto settled = agent_entry::settle_index(entry_, record_.work_tree, [&] {
      git_repository* raw = nullptr;
      EXPECT_EQ(git_door::open(&raw, record_.work_tree.c_str()), 0) << git2_message(-1);
      return RepoPtr(raw);
    });
    EXPECT_EQ(settled.dropped, c.dropped);
    EXPECT_EQ(settled.remade, c.remade);
    struct stat after {};
    ASSERT_EQ(::stat((entry_ / "index").c_str(), &after), 0);
    const bool untouched = read_text(entry_ / "index") == c.bytes && before.st_ino == after.st_ino;
    EXPECT_EQ(untouched, c.dropped.empty() && !c.remade);
    if (!c.dropped.empty()) {
      EXPECT_THAT(paths_in(entry_ / "index"), ElementsAre("README.md"));
    }
    // The file it left as it was is the one it tells of, with libgit2's digest of its entries:
    // the look after the step takes that instead of reading them again.
    if (!untouched) {
      EXPECT_FALSE(settled.read);
      continue;
    }
    ASSERT_TRUE(settled.read);
    EXPECT_EQ(settled.read->ino, after.st_ino);
    EXPECT_EQ(settled.read->size, after.st_size);
    EXPECT_EQ(settled.read->mtime_ns, after.st_mtim.tv_sec * 1'000'000'000LL + after.st_mtim.tv_nsec);
    git_index* raw = nullptr;
    ASSERT_EQ(git_index_open(&raw, (entry_ / "index").c_str()), 0) << git2_message(-1);
    IndexPtr index(raw);
    EXPECT_EQ(settled.digest, agent_entry::entries_digest(index.get()));
  }
}

// The agent's HEAD and index follow the entry's: its index when the entry's entries changed (not
// when only their stat did: what the agent staged since stays), held back while its git holds the
// lock; its HEAD wherever the program moved the entry's. A HEAD the agent moved itself stays its
// own until a step of the program's changes the entry or puts it back, when the log says what it
// named.
TEST_F(AgentEntryTest, TheAgentsHeadAndIndexFollowTheEntrysAndAHeadItMovedIsPutBack) {
  ASSERT_TRUE(agent_entry::make(record_));
  const std::string id = head_id();
  // The agent stages a file: its own index alone.
  write_text(record_.work_tree / "mine.txt", "mine\n");
  agents_git({"add", "mine.txt"});
  const std::string staged = read_text(own_ / "index");
  // Only the stat of the entry's index changes (the user's git refreshes it): the agent's stays.
  ::utimensat(AT_FDCWD, (record_.work_tree / "README.md").c_str(), nullptr, 0);
  git(record_.work_tree, {"update-index", "--refresh"});
  agent_entry::follow(record_);
  EXPECT_EQ(read_text(own_ / "index"), staged);
  // Its entries change: the agent's index is the entry's, unless the agent's git holds its lock.
  write_text(record_.work_tree / "theirs.txt", "theirs\n");
  git(record_.work_tree, {"add", "theirs.txt"});
  write_text(own_ / "index.lock", "");
  agent_entry::follow(record_);
  EXPECT_EQ(read_text(own_ / "index"), staged);
  EXPECT_TRUE(stdfs::exists(own_ / "index.lock"));
  stdfs::remove(own_ / "index.lock");
  agent_entry::follow(record_);
  EXPECT_EQ(read_text(own_ / "index"), read_text(entry_ / "index"));
  struct stat mine {}, theirs {};
  ASSERT_EQ(::stat((own_ / "index").c_str(), &mine), 0);
  ASSERT_EQ(::stat((entry_ / "index").c_str(), &theirs), 0);
  EXPECT_EQ(mine.st_mtim.tv_nsec, theirs.st_mtim.tv_nsec);
  EXPECT_EQ(mine.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
  EXPECT_THAT(said(), ::testing::IsEmpty());

  // The agent detaches its HEAD: its own while nothing of the entry's changes.
  write_text(own_ / "HEAD", id + "\n");
  agent_entry::follow(record_);
  EXPECT_EQ(read_text(own_ / "HEAD"), id + "\n");
  // A put-back (its agent's start) writes it back, and says what it named.
  agent_entry::follow(record_, true);
  EXPECT_EQ(read_text(own_ / "HEAD"), read_text(entry_ / "HEAD"));
  EXPECT_THAT(said(), ElementsAre(HasSubstr("wrote back HEAD of its agent's git directory, which named " + id)));
  // So does a step of the program's: here the entry's HEAD moved.
  write_text(own_ / "HEAD", id + "\n");
  git(record_.work_tree, {"symbolic-ref", "HEAD", std::string("refs/heads/other-") + kSid});
  agent_entry::follow(record_);
  EXPECT_EQ(read_text(own_ / "HEAD"), std::string("ref: refs/heads/other-") + kSid + "\n");
  EXPECT_THAT(said(), ElementsAre(HasSubstr("wrote back HEAD of its agent's git directory, which named " + id)));
  // The entry's moved while the agent's stayed: followed, nothing said.
  git(record_.work_tree, {"symbolic-ref", "HEAD", std::string("refs/heads/line-") + kSid});
  agent_entry::follow(record_);
  EXPECT_EQ(read_text(own_ / "HEAD"), std::string("ref: refs/heads/line-") + kSid + "\n");
  EXPECT_THAT(said(), ::testing::IsEmpty());
  // Nothing changed since: nothing written, nothing said.
  const std::string index_now = read_text(own_ / "index");
  agent_entry::follow(record_, true);
  EXPECT_EQ(read_text(own_ / "index"), index_now);
  EXPECT_THAT(said(), ::testing::IsEmpty());
}

// The digest kept of the entry's index is libgit2's of the same file, whether the file was read as
// the working tree's scan reads an index or, where that reading cannot answer for it (a resolve-undo
// record), by libgit2: another would have the agent's index written again over what it staged.
TEST_F(AgentEntryTest, TheDigestKeptOfTheEntrysIndexIsLibgit2sWhicheverReadsIt) {
  ASSERT_TRUE(agent_entry::make(record_));
  const stdfs::path w = record_.work_tree;
  const std::string blob = git(w, {"hash-object", "-w", "README.md"}).substr(0, 40);
  struct Step {
    std::function<void()> run;
    bool entries_change;
  };
  const Step steps[] = {
      {[&] {
         write_text(w / "new.txt", "new\n");
         git(w, {"add", "new.txt"});
       },
       true},
      {[&] {
         write_text(w / "later.txt", "later\n");
         git(w, {"add", "-N", "later.txt"});  // an extended flag: version 3
       },
       true},
      {[&] {  // a conflict: three stages of one path
        git_index* raw = nullptr;
        ASSERT_EQ(git_index_open(&raw, (entry_ / "index").c_str()), 0);
        IndexPtr index(raw);
        for (int stage = 1; stage <= 3; ++stage) {
          git_index_entry e{};
          e.path = "both.txt";
          e.mode = stage == 3 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
          GIT_INDEX_ENTRY_STAGE_SET(&e, stage);
          ASSERT_EQ(git_oid_fromstr(&e.id, blob.c_str()), 0);
          ASSERT_EQ(git_index_add(index.get(), &e), 0);
        }
        ASSERT_EQ(git_index_write(index.get()), 0);
       },
       true},
      {[&] {
         write_text(w / "both.txt", "settled\n");
         git(w, {"add", "both.txt"});  // a resolve-undo record, which libgit2 reads itself
       },
       true},
      // The same entries in another version of the file: the same digest, the agent's index stays.
      {[&] { git(w, {"update-index", "--index-version", "4"}); }, false},
      {[&] {
         write_text(w / "dir/deep name.txt", "deep\n");
         git(w, {"add", "dir"});
       },
       true},
  };
  int step = 0;
  for (const auto& [run, entries_change] : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    run();
    agent_entry::follow(record_);
    git_index* raw = nullptr;
    ASSERT_EQ(git_index_open(&raw, (entry_ / "index").c_str()), 0) << git2_message(-1);
    IndexPtr index(raw);
    const std::string followed = read_text(own_.parent_path() / "followed");
    EXPECT_EQ(followed.substr(0, followed.find('\n')), agent_entry::entries_digest(index.get()));
    EXPECT_EQ(read_text(own_ / "index"), entries_change ? read_text(entry_ / "index") : "the agent's own\n");
    // Looked at again with nothing changed: the agent's index stays its own.
    write_text(own_ / "index", "the agent's own\n");
    agent_entry::follow(record_);
    EXPECT_EQ(read_text(own_ / "index"), "the agent's own\n");
  }
}

}  // namespace
}  // namespace vornelith::environment
