#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/store_refs.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/line_capture.hpp"
#include "pty/pty_manager.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "support/capture_file.hpp"
#include "support/log_capture.hpp"
#include "workspace/checkpoint_staging.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/workspace_state.hpp"
#include "workspace_fixture.hpp"

// A directory whose listing fails with EIO, as on a failing disk: this binary's readdir answers
// for the C library's, for the one directory a test names.
namespace {
std::mutex failing_listing_mutex;
std::string failing_listing;  // the directory's real path; empty: none

template <typename Entry>
Entry* listing_or_failure(DIR* stream, const char* real_name) {
  {
    std::lock_guard lock(failing_listing_mutex);
    if (!failing_listing.empty()) {
      char link[PATH_MAX];
      const std::string fd_path = "/proc/self/fd/" + std::to_string(::dirfd(stream));
      const ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == failing_listing) {
        errno = EIO;
        return nullptr;
      }
    }
  }
  using Real = Entry* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, real_name));
  return real(stream);
}
}  // namespace

extern "C" dirent* readdir(DIR* stream) { return listing_or_failure<dirent>(stream, "readdir"); }
extern "C" dirent64* readdir64(DIR* stream) { return listing_or_failure<dirent64>(stream, "readdir64"); }

namespace vornelith::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return std::string(e.code_name()) + ": " + e.message();
  }
  return "ok";
}

class CheckpointTest : public testing::WorkspaceSessionTest {
 protected:
  stdfs::path state_dir() { return ruzorivuv::vorn::session_state_dir_for_worktree(worktree); }
  std::map<std::string, std::string> state_files() {
    std::error_code ec;
    if (!stdfs::exists(state_dir(), ec)) return {};
    return testing::dir_files(state_dir());
  }
  // git in the worktree, as the user or an agent runs it there.
  std::string git_here(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", worktree.string()};
    full.insert(full.end(), args.begin(), args.end());
    auto r = testing::git(full, {{"VORNELITH_GIT_SHIM_INVOKED", "1"}});
    EXPECT_TRUE(r.success()) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string checkpoint(const std::string& title) {
    return error_of([&] {
      ruzorivuv_create_checkpoint(worktree, session_id, title, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    });
  }
};

TEST(CheckpointMessageForm, ExactBytes) {
  EXPECT_EQ(checkpoint_commit_message("Title", std::nullopt, std::nullopt), "Title\n\nVornelith-Kind: manual\n");
  EXPECT_EQ(checkpoint_commit_message("Title", std::string("Body"), int64_t{1500}),
            "Title\n\nBody\n\nVornelith-Kind: manual\nVornelith-Dvr-Time-Ms: 1500\n");
  EXPECT_EQ(recording_time_ms(1000, 4000), -3000);
  EXPECT_EQ(recording_time_ms(INT64_MAX, -5), INT64_MAX);
  EXPECT_EQ(recording_time_ms(INT64_MIN, 5), INT64_MIN);
}

TEST_F(CheckpointTest, CommitsTheWorktreeWithItsMessageAndPayload) {
  const std::string before = head_of(worktree);
  write_file(worktree / "feature.txt", "new work\n");
  auto row = ruzorivuv_create_checkpoint(worktree, session_id, "Add feature", std::string("Why it matters"),
                                         std::nullopt, std::nullopt, std::string("scroll text"));
  EXPECT_EQ(row.id, head_of(worktree));
  EXPECT_EQ(row.parent_checkpoint_id, before);
  EXPECT_EQ(row.kind, "manual_restore_point");
  EXPECT_EQ(row.status, "ready");
  EXPECT_EQ(row.dvr_time_ms, std::nullopt);
  auto [message, author] = message_and_author(row.id);
  EXPECT_EQ(message, "Add feature\n\nWhy it matters\n\nVornelith-Kind: manual\n");
  // No identity is configured in the hermetic home: the system's own.
  EXPECT_EQ(author, "Vornelith");
  EXPECT_EQ(row.created_by_display_name, "Vornelith");
  const std::string payloads = ruzorivuv::vorn::payload_repository_dir(store).string();
  EXPECT_EQ(testing::git_ok(worktree, {"--git-dir", payloads, "for-each-ref", "--format=%(refname)",
                                       "refs/vornelith/sessions/" + sid + "/payloads/"}),
            "refs/vornelith/sessions/" + sid + "/payloads/" + row.id);

  // With a recording start the trailer carries the time since it.
  write_file(worktree / "feature.txt", "more work\n");
  int64_t start = unix_millis_now() - 60'000;
  auto timed = ruzorivuv_create_checkpoint(worktree, session_id, "Timed", std::nullopt, start, std::nullopt, std::nullopt);
  ASSERT_TRUE(timed.dvr_time_ms.has_value());
  EXPECT_GE(*timed.dvr_time_ms, 60'000);
  EXPECT_EQ(message_and_author(timed.id).first,
            fmt::format("Timed\n\nVornelith-Kind: manual\nVornelith-Dvr-Time-Ms: {}\n", *timed.dvr_time_ms));
}

// The checkpoint stages exactly what "git add -A" stages: changes, deletions, new files in new
// directories, mode changes, links; ignored files stay out.
TEST_F(CheckpointTest, StagesWhatGitAddAllStages) {
  write_file(worktree / "gone.txt", "soon gone\n");
  write_file(worktree / "mode.sh", "echo\n");
  ruzorivuv_create_checkpoint(worktree, session_id, "first", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  write_file(worktree / "README.md", "changed\n");
  stdfs::remove(worktree / "gone.txt");
  stdfs::permissions(worktree / "mode.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  write_file(worktree / "new" / "deep" / "file.txt", "new\n");
  // Names that sort around a directory's: tree order puts "new" between "new-" and "new0".
  write_file(worktree / "new-", "dash\n");
  write_file(worktree / "new.txt", "dot\n");
  write_file(worktree / "new0", "zero\n");
  write_file(worktree / "new" / "deep.txt", "dot\n");
  write_file(worktree / ".gitignore", "*.log\nbuild/\n");
  write_file(worktree / "debug.log", "ignored\n");
  write_file(worktree / "build" / "out.o", "ignored\n");
  stdfs::create_symlink("README.md", worktree / "link");
  const std::string index = testing::git_ok(worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  const auto copy = root / "index-copy";
  stdfs::copy_file(index, copy);
  std::map<std::string, std::optional<std::string>> env = {{"GIT_INDEX_FILE", copy.string()},
                                                           {"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  ASSERT_TRUE(testing::git({"-C", worktree.string(), "add", "-A"}, env).success());
  auto tree = testing::git({"-C", worktree.string(), "write-tree"}, env);
  ASSERT_TRUE(tree.success());
  auto row =
      ruzorivuv_create_checkpoint(worktree, session_id, "second", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(testing::git_ok(worktree, {"rev-parse", row.id + "^{tree}"}) + "\n", tree.out);
}

// Many new files at once (staged on several threads, each with its own ignore rules and
// attributes): the same tree as "git add -A", with nested ignore files and line-ending attributes.
TEST_F(CheckpointTest, ManyNewFilesStageWhatGitAddAllStages) {
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 60; ++f) {
      write_file(worktree / fmt::format("pkg{}/f{}.txt", d, f), fmt::format("{} {}\r\n", d, f));
      write_file(worktree / fmt::format("pkg{}/f{}.tmp", d, f), "scratch\n");
    }
    write_file(worktree / fmt::format("pkg{}/cache/x.bin", d), "cached\n");
  }
  write_file(worktree / "pkg3" / ".gitignore", "*.tmp\ncache/\n");
  write_file(worktree / "pkg7" / ".gitignore", "f1*.txt\n");
  write_file(worktree / "pkg5" / ".gitattributes", "*.txt text eol=lf\n");
  write_file(worktree / ".gitignore", "pkg1*/cache/\n");
  const std::string index = testing::git_ok(worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  const auto copy = root / "index-copy";
  stdfs::copy_file(index, copy);
  std::map<std::string, std::optional<std::string>> env = {{"GIT_INDEX_FILE", copy.string()},
                                                           {"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  // The checkpoint writes the attributes fence first: git stages after it too.
  ASSERT_EQ(checkpoint("many"), "ok");
  ASSERT_TRUE(testing::git({"-C", worktree.string(), "add", "-A"}, env).success());
  ASSERT_TRUE(testing::git({"-C", worktree.string(), "rm", "-r", "-q", "--cached", "--ignore-unmatch", ".vorn"}, env).success());
  auto tree = testing::git({"-C", worktree.string(), "write-tree"}, env);
  ASSERT_TRUE(tree.success());
  EXPECT_EQ(git_here({"rev-parse", "HEAD^{tree}"}) + "\n", tree.out);
  EXPECT_EQ(git_here({"cat-file", "blob", "HEAD:pkg5/f0.txt"}), "5 0");  // normalized to LF
  EXPECT_EQ(git_here({"ls-tree", "-r", "--name-only", "HEAD", "pkg3"}).find(".tmp"), std::string::npos);
}

// What the agent staged under ".vorn" itself (forced past its ignore rule, or marked unchanged)
// never reaches a checkpoint.
TEST_F(CheckpointTest, RuntimeFilesStagedByHandStayOut) {
  write_file(worktree / ".vorn" / "forced.txt", "runtime\n");
  write_file(worktree / ".vorn" / "kept.txt", "runtime\n");
  write_file(worktree / "work.txt", "1\n");
  git_here({"add", "-f", ".vorn/forced.txt", ".vorn/kept.txt"});
  git_here({"update-index", "--assume-unchanged", ".vorn/kept.txt"});
  ASSERT_EQ(checkpoint("runtime"), "ok");
  EXPECT_EQ(git_here({"ls-tree", "-r", "--name-only", "HEAD"}).find(".vorn"), std::string::npos);
  EXPECT_EQ(git_here({"ls-files", ".vorn"}), "");
}

// An index entry that no tree of the line holds must name an object of its type (a submodule's
// commit lives elsewhere); otherwise no checkpoint is made, rather than one whose tree names
// what the store lacks.
TEST_F(CheckpointTest, EntriesTheParentTreeLacksMustNameAnObjectOfTheirType) {
  write_file(worktree / "work.txt", "1\n");
  ASSERT_EQ(checkpoint("first"), "ok");
  const std::string tree = git_here({"rev-parse", "HEAD^{tree}"});
  const std::string missing(40, '7');
  struct Case {
    std::string mode, id;
    bool file;  // the worktree holds the entry's file
    std::string failure;
  };
  const std::vector<Case> cases = {
      // The store lacks it, the worktree has the file: written again from the file.
      {"100644", missing, true, "ok"},
      {"100644", missing, false,
       "internal: ruzorivuv index write_tree failed: ghost: object " + missing +
           " is missing from the store, and no file of the worktree holds it"},
      {"100755", tree, true, "internal: ruzorivuv index write_tree failed: ghost: object " + tree + " is a tree, not a blob"},
      {"160000", missing, true, "ok"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.id + (c.file ? " with its file" : ""));
    write_file(worktree / "work.txt", std::to_string(++round) + "\n");
    // A gitlink's place holds a directory with no repository in it (a submodule not checked out):
    // staging the worktree leaves the entry as it is, whatever its mark.
    if (c.mode == "160000") stdfs::create_directories(worktree / "ghost");
    else write_file(worktree / "ghost", "on disk\n");
    // Staged by hand and marked unchanged, so staging the worktree leaves the entry as it is.
    git_here({"update-index", "--add", "--cacheinfo", c.mode + "," + c.id + ",ghost"});
    git_here({"update-index", "--assume-unchanged", "ghost"});
    if (!c.file) stdfs::remove(worktree / "ghost");
    const std::string before = head_of(worktree);
    EXPECT_EQ(checkpoint("ghost"), c.failure);
    if (c.failure == "ok") {
      const std::string id = c.mode == "160000" ? c.id : git_here({"rev-parse", "HEAD:ghost"});
      EXPECT_EQ(git_here({"ls-tree", "HEAD", "ghost"}), c.mode + (c.mode == "160000" ? " commit " : " blob ") + id + "\tghost");
      if (c.mode != "160000") EXPECT_EQ(git_here({"cat-file", "-p", id}), "on disk");
    } else {
      EXPECT_EQ(head_of(worktree), before);
    }
    git_here({"update-index", "--force-remove", "ghost"});
    stdfs::remove_all(worktree / "ghost");
  }
}

TEST_F(CheckpointTest, AnEntryEqualToTheParentsIsCheckedAgainstTheStoreToo) {
  write_file(worktree / "kept.txt", "kept across checkpoints\n");
  ASSERT_EQ(checkpoint("first"), "ok");
  const std::string id = git_here({"rev-parse", "HEAD:kept.txt"});
  // The store lost the parent's blob (a checkpoint of before took one the store never held): it
  // lay in the session's own objects.
  const stdfs::path loose =
      store_refs::session_objects_place(stdfs::canonical(store), sid) / id.substr(0, 2) / id.substr(2);
  ASSERT_TRUE(stdfs::exists(loose));
  stdfs::remove(loose);
  ASSERT_FALSE(testing::git({"--git-dir", store.string(), "cat-file", "-e", id}).success());
  write_file(worktree / "other.txt", "another change\n");
  EXPECT_EQ(checkpoint("second"), "ok");
  EXPECT_EQ(git_here({"rev-parse", "HEAD:kept.txt"}), id);
  EXPECT_TRUE(testing::git({"--git-dir", store.string(), "cat-file", "-e", id}).success()) << "written again";
}

// What a checkpoint found the session's directory holding is not looked up again while that
// directory stands; one made again in its place (its session forgotten, then back) is looked at
// anew: an unchanged entry whose blob only the store's own objects hold then is copied into it.
TEST_F(CheckpointTest, WhatWasFoundHeldIsKnownOnlyForTheDirectoryItWasFoundIn) {
  write_file(worktree / "kept.txt", "kept across checkpoints\n");
  ASSERT_EQ(checkpoint("first"), "ok");
  write_file(worktree / "other.txt", "one\n");
  ASSERT_EQ(checkpoint("second"), "ok");  // kept.txt found held
  const stdfs::path git_dir = stdfs::canonical(store);
  const stdfs::path place = store_refs::session_objects_place(git_dir, sid);
  const std::string id = git_here({"rev-parse", "HEAD:kept.txt"});
  auto held = [&] {
    return testing::git({"--git-dir", git_dir.string(), "cat-file", "-e", id},
                        {{"GIT_OBJECT_DIRECTORY", place.string()}, {"GIT_ALTERNATE_OBJECT_DIRECTORIES", ""}})
        .success();
  };
  ASSERT_TRUE(held());
  // The directory made again, without that blob, which the store's own objects hold now.
  ASSERT_TRUE(testing::git({"--git-dir", git_dir.string(), "hash-object", "-w", (worktree / "kept.txt").string()}).success());
  const stdfs::path again = place.string() + ".again";
  stdfs::copy(place, again, stdfs::copy_options::recursive);
  stdfs::remove(again / id.substr(0, 2) / id.substr(2));
  stdfs::remove_all(place);
  stdfs::rename(again, place);
  ASSERT_FALSE(held());
  write_file(worktree / "other.txt", "two\n");
  ASSERT_EQ(checkpoint("third"), "ok");
  EXPECT_TRUE(held()) << "a directory made again taken for the one before";
}

// What a checkpoint's tree names lies in the session's own directory or the shared history, even
// where the store's own objects hold a copy (the user's `git hash-object -w` or `git add` there):
// the user's gc drops that copy when another session's directory holds one too, and the session's
// agent reads no other. A new file, one the user staged in the worktree (its index entry clean),
// and many new files at once (their own pack).
TEST_F(CheckpointTest, WhatOnlyTheStoresOwnObjectsHoldIsWrittenIntoTheSessionsDirectory) {
  const stdfs::path git_dir = stdfs::canonical(store);
  auto in_the_stores_own = [&](const std::string& text) {
    write_file(root / "theirs.txt", text);
    auto r = testing::git({"--git-dir", git_dir.string(), "hash-object", "-w", (root / "theirs.txt").string()});
    EXPECT_TRUE(r.success()) << r.err;
  };
  // What the newest checkpoint brought, read from the session's directory and the shared history.
  auto reads_alone = [&] {
    const std::string head = head_of(worktree);
    auto r = testing::git({"--git-dir", git_dir.string(), "rev-list", "--objects", "--quiet", head, "^" + head + "^"},
                          {{"GIT_OBJECT_DIRECTORY", store_refs::session_objects_place(git_dir, sid).string()},
                           {"GIT_ALTERNATE_OBJECT_DIRECTORIES", store_refs::shared_objects_view(git_dir).string()}});
    return r.success() ? std::string() : r.err;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& text)> write;
  };
  const std::vector<Case> cases = {
      {"a new file", [&](const std::string& text) {
         in_the_stores_own(text);
         write_file(worktree / "same.txt", text);
       }},
      {"a file the user staged in the worktree", [&](const std::string& text) {
         write_file(worktree / "staged.txt", text);
         git_here({"add", "staged.txt"});
       }},
      {"many new files", [&](const std::string& text) {
         in_the_stores_own(text);
         for (int i = 0; i < 1100; ++i) write_file(worktree / fmt::format("many/f{}.txt", i), fmt::format("{}\n", i));
         write_file(worktree / "many/same.txt", text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("held by the store's own objects: ") + c.name + "\n";
    c.write(text);
    ASSERT_EQ(checkpoint(c.name), "ok");
    EXPECT_EQ(reads_alone(), "") << "the checkpoint stands on the store's own objects";
  }
}

// Checkpoints leave libgit2's object checks on for everything else the process writes.
TEST_F(CheckpointTest, OtherThreadsKeepStrictObjectChecksDuringACheckpoint) {
  // Many directories changed at once: writing the checkpoint's tree takes a while.
  auto touch_all = [&](int round) {
    for (int d = 0; d < 60; ++d) {
      for (int f = 0; f < 20; ++f) write_file(worktree / fmt::format("d{}/f{}.txt", d, f), fmt::format("{} {}\n", f, round));
    }
  };
  touch_all(0);
  ASSERT_EQ(checkpoint("many files"), "ok");
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_init(&raw, (root / "other.git").c_str(), 1), 0);
  environment::RepoPtr other(raw);
  git_oid missing{};
  ASSERT_EQ(git_oid_fromstr(&missing, std::string(40, '7').c_str()), 0);
  for (int round = 1; round <= 2; ++round) {
    touch_all(round);
    std::atomic<bool> done{false};
    std::string result;
    std::thread writer([&] {
      result = checkpoint("round " + std::to_string(round));
      done = true;
    });
    int tries = 0, accepted = 0;
    while (!done) {
      git_treebuilder* builder = nullptr;
      ASSERT_EQ(git_treebuilder_new(&builder, other.get(), nullptr), 0);
      environment::TreeBuilderPtr owner(builder);
      ++tries;
      if (git_treebuilder_insert(nullptr, builder, "f", &missing, GIT_FILEMODE_BLOB) == 0) ++accepted;
    }
    writer.join();
    EXPECT_EQ(result, "ok");
    EXPECT_GT(tries, 0);
    EXPECT_EQ(accepted, 0) << "of " << tries << " inserts of a missing object";
  }
}

// A lock file left by a checkpoint write that was killed (its write intent's lease no longer held)
// is removed by the next checkpoint that meets it, with a warning naming it; a lock that no write
// intent names belongs to a live git of the user's or an agent's and stays.
TEST_F(CheckpointTest, LocksOfKilledWritesGoAndOthersStay) {
  const stdfs::path gitdir = git_here({"rev-parse", "--absolute-git-dir"});
  const stdfs::path common = git_here({"rev-parse", "--path-format=absolute", "--git-common-dir"});
  const std::string line = head_ref();
  struct Case {
    std::string what;
    stdfs::path lock;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"index", gitdir / "index.lock", "the index is locked; this might be due to a concurrent or crashed process"},
      {"line", common / (line + ".lock"), "internal: ruzorivuv commit failed: failed to lock file"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(worktree / "work.txt", std::to_string(++round) + "\n");
    write_file(c.lock, "theirs");
    const std::string before = head_of(worktree);
    std::string refused = checkpoint("while locked");
    EXPECT_NE(refused.find(c.failure), std::string::npos) << refused;
    EXPECT_EQ(head_of(worktree), before);
    EXPECT_EQ(testing::read_file(c.lock), "theirs");

    // The same file named by the lease of a write that no process holds any more.
    write_file(common / "vornelith-runs" / "killedwrite00.lease", c.lock.lexically_relative(common).string());
    testing::LogCapture logs;
    EXPECT_EQ(checkpoint("after the kill"), "ok");
    EXPECT_NE(head_of(worktree), before);
    EXPECT_FALSE(stdfs::exists(c.lock));
    EXPECT_TRUE(logs.contains("warning vornelith::ruzorivuv::sync: ruzorivuv: removed stale lock file " + c.lock.string()))
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(stdfs::is_empty(common / "vornelith-runs"));
  }
}

TEST_F(CheckpointTest, NothingToCaptureUndoesChunkAndScrollback) {
  // The first checkpoint brings the attributes fence into the line.
  ruzorivuv_create_checkpoint(worktree, session_id, "fence", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  write_file(state_dir() / "scrollback", "previous scrollback");
  const std::string chunk =
      "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1700000000}\n[0.5,\"o\",\"hi\"]\n";
  const auto files_before = state_files();
  for (bool vorn_only : {false, true}) {
    SCOPED_TRACE(vorn_only ? "only .vorn changed" : "identical tree");
    if (vorn_only) write_file(worktree / ".vorn" / "runtime.json", "{}\n");
    EXPECT_EQ(error_of([&] {
                ruzorivuv_create_checkpoint(worktree, session_id, "t", std::nullopt, std::nullopt,
                                            ruzorivuv::recording_codec::ChunkSource(chunk),
                                            std::string("new scrollback"));
              }),
              "invalid_operation: " + std::string(kNoChangesToCapture));
    EXPECT_EQ(state_files(), files_before);
  }
}

TEST_F(CheckpointTest, FilesAboveTheProviderLimitAreRefusedByName) {
  auto sized = [&](const std::string& name, off_t size) {
    auto p = worktree / name;
    write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  };
  sized("exact.bin", 104'857'600);
  const std::string head = head_of(worktree);
  EXPECT_EQ(error_of([&] {
              ruzorivuv_create_checkpoint(worktree, session_id, "big", std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt);
            }),
            "ok");
  sized("over.bin", 104'857'601);
  const std::string after_exact = head_of(worktree);
  EXPECT_NE(after_exact, head);
  std::string refused = error_of([&] {
    ruzorivuv_create_checkpoint(worktree, session_id, "bigger", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  });
  EXPECT_TRUE(refused.starts_with("invalid_operation: Cannot save checkpoint because it contains file(s) larger than "
                                  "the 100 MiB Git provider limit: over.bin"))
      << refused;
  EXPECT_EQ(head_of(worktree), after_exact);
}

// Bytes this process has read through read() and its kin so far.
uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "/proc/self/io gives no rchar";
  return 0;
}

// A sparse file far over the limit is refused by its name from its size alone: its zeros are
// never read.
TEST_F(CheckpointTest, ASparseFileOverTheLimitIsRefusedWithoutBeingRead) {
  write_file(worktree / "small.txt", "small\n");
  const auto huge = worktree / "logs" / "huge.bin";
  write_file(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{100} << 30), 0);
  const std::string head = head_of(worktree);
  const uint64_t before = bytes_read_by_process();
  const std::string refused = checkpoint("huge");
  EXPECT_LT(bytes_read_by_process() - before, uint64_t{64} << 20);
  EXPECT_EQ(refused,
            "invalid_operation: Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git "
            "provider limit: logs/huge.bin (102400 MiB)");
  EXPECT_EQ(head_of(worktree), head);
  stdfs::remove(huge);
  EXPECT_EQ(checkpoint("without it"), "ok");
}

// A file a development server appends to every millisecond while checkpoints run: each
// checkpoint takes the bytes it read (a prefix of the file as it ends up), none fails.
TEST_F(CheckpointTest, AFileGrowingDuringCheckpointsNeverFailsThem) {
  const auto log = worktree / "server.log";
  write_file(log, "start\n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    for (int line = 0; !stop; ++line) {
      out << "request " << line << " " << std::string(200, 'x') << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> results, ids;
  for (int round = 0; round < 5; ++round) {
    write_file(worktree / "work.txt", std::to_string(round) + "\n");
    results.push_back(checkpoint("round " + std::to_string(round)));
    ids.push_back(head_of(worktree));
  }
  stop = true;
  writer.join();
  const std::string final_bytes = testing::read_file(log);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    EXPECT_EQ(results[i], "ok");
    const std::string taken = git_here({"cat-file", "blob", ids[i] + ":server.log"});
    EXPECT_TRUE(final_bytes.starts_with(taken)) << taken.size() << " bytes taken";
    EXPECT_EQ(git_here({"cat-file", "blob", ids[i] + ":work.txt"}), std::to_string(i));
  }
  // Once it stops growing, the next checkpoint takes it whole.
  write_file(worktree / "work.txt", "after\n");
  ASSERT_EQ(checkpoint("after"), "ok");
  EXPECT_EQ(git_here({"cat-file", "blob", "HEAD:server.log"}) + "\n", final_bytes);
}

// Directories nested past the limit (made through descriptors: their path is longer than the
// system's) are refused by name rather than failing without one.
TEST_F(CheckpointTest, DirectoriesNestedPastTheLimitAreNamed) {
  write_file(worktree / "work.txt", "1\n");
  ASSERT_EQ(checkpoint("first"), "ok");
  ASSERT_TRUE(testing::make_nested_dirs(worktree / "deep", 2000));
  write_file(worktree / "work.txt", "2\n");
  const std::string head = head_of(worktree);
  std::string named = "deep";
  for (size_t depth = 1; depth <= kMaxStagedDirectoryDepth; ++depth) named += "/d";
  EXPECT_EQ(checkpoint("deep"),
            fmt::format("invalid_operation: Cannot save checkpoint because the directory {} is nested deeper than {} "
                        "directories",
                        named, kMaxStagedDirectoryDepth));
  EXPECT_EQ(head_of(worktree), head);
  // Ignored, it is never entered.
  write_file(worktree / ".gitignore", "deep/\n");
  EXPECT_EQ(checkpoint("ignored"), "ok");
  EXPECT_EQ(git_here({"ls-tree", "--name-only", "HEAD"}).find("deep"), std::string::npos);
  EXPECT_TRUE(testing::remove_nested_dirs(worktree / "deep"));
}

// A directory the checkpoint cannot list stops it, named: what it holds is not taken for deleted.
TEST_F(CheckpointTest, ADirectoryThatCannotBeListedFailsTheCheckpoint) {
  write_file(worktree / "src" / "a.txt", "1\n");
  write_file(worktree / "src" / "b.txt", "1\n");
  write_file(worktree / "top.txt", "1\n");
  ASSERT_EQ(checkpoint("first"), "ok");
  const std::string head = head_of(worktree);
  write_file(worktree / "top.txt", "2\n");
  {
    std::lock_guard lock(failing_listing_mutex);
    failing_listing = stdfs::canonical(worktree / "src").string();
  }
  const std::string failed = checkpoint("unlisted");
  {
    std::lock_guard lock(failing_listing_mutex);
    failing_listing.clear();
  }
  EXPECT_EQ(failed, "internal: ruzorivuv checkpoint staging failed: src: cannot list the directory: " +
                        std::string(std::strerror(EIO)));
  EXPECT_EQ(head_of(worktree), head);
  ASSERT_EQ(checkpoint("listed"), "ok");
  EXPECT_EQ(git_here({"ls-tree", "-r", "--name-only", "HEAD", "src"}), "src/a.txt\nsrc/b.txt");
  EXPECT_EQ(git_here({"show", "HEAD:top.txt"}), "2");
}

// A tracked directory replaced by a link to a directory outside the worktree holding the same
// names: the checkpoint holds the link, never the files it leads to.
TEST_F(CheckpointTest, ALinkInPlaceOfADirectoryIsStagedAsTheLink) {
  write_file(worktree / "src" / "a.txt", "inside\n");
  ASSERT_EQ(checkpoint("first"), "ok");
  write_file(root / "outside" / "a.txt", "outside secret\n");
  stdfs::remove_all(worktree / "src");
  stdfs::create_directory_symlink(root / "outside", worktree / "src");
  ASSERT_EQ(checkpoint("linked"), "ok");
  EXPECT_EQ(git_here({"ls-tree", "HEAD", "src"}).substr(0, 12), "120000 blob ");
  EXPECT_EQ(git_here({"cat-file", "blob", "HEAD:src"}), (root / "outside").string());
  EXPECT_EQ(git_here({"ls-tree", "-r", "--name-only", "HEAD"}).find("a.txt"), std::string::npos);
}

TEST_F(CheckpointTest, FlowCapturesEverythingAndEmitsTheEvent) {
  terminals->record_output("agent output");
  ASSERT_TRUE(terminals->wait_tape_has_output("agent output"));
  auto conversation = manager->get_session(session_id)->cli_session_id;
  auto claude = *pty::claude_history_path(worktree, conversation);
  write_file(claude, "{\"type\":\"user\"}\n");
  write_file(pty::line_capture::history_path(*app.data_dir, session_id), "{\"line\":\"$ ls\"}\n");
  write_file(worktree / "work.txt", "done\n");
  drain();
  auto row = create_session_checkpoint_for_state(app, session_id, worktree, "Work", std::nullopt, ports);
  EXPECT_EQ(pushes, std::vector<std::string>{session_id + " create_session_checkpoint"});
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session:checkpoint_created");
  EXPECT_EQ(events[0].payload_json, fmt::format(R"({{"sessionId":"{}","checkpointId":"{}"}})", session_id, row.id));
  auto files = state_files();
  bool has_agent = false, has_terminal = false, has_recording = false;
  for (const auto& [path, content] : files) {
    has_agent |= path.starts_with("agent-history/");
    has_terminal |= path.starts_with("terminal-history/");
    has_recording |= path.starts_with("recording/");
  }
  EXPECT_TRUE(has_agent && has_terminal && has_recording);
  // The writer started a fresh tape: the captured output is gone from it.
  EXPECT_EQ(testing::ScriptedTerminals::read(terminals->tape_path()).find(terminals->on_tape("agent output")),
            std::string::npos);
}

TEST_F(CheckpointTest, PayloadFailureAfterTheCommitUndoesEveryCapture) {
  terminals->record_output("precious output");
  ASSERT_TRUE(terminals->wait_tape_has_output("precious output"));
  const std::string tape_before = testing::ScriptedTerminals::read(terminals->tape_path());
  auto conversation = manager->get_session(session_id)->cli_session_id;
  write_file(*pty::claude_history_path(worktree, conversation), "{\"type\":\"user\"}\n");
  write_file(pty::line_capture::history_path(*app.data_dir, session_id), "{\"line\":\"x\"}\n");
  write_file(state_dir() / "scrollback", "old scrollback");
  // metadata.json cannot be written: a directory stands in its place.
  stdfs::create_directories(state_dir() / "metadata.json" / "blocker");
  const auto files_before = state_files();
  write_file(worktree / "work.txt", "done\n");
  const std::string before = head_of(worktree);
  std::string failure =
      error_of([&] { create_session_checkpoint_for_state(app, session_id, worktree, "Work", std::nullopt, ports); });
  EXPECT_TRUE(failure.starts_with("internal: ruzorivuv payload metadata write failed: ")) << failure;
  EXPECT_EQ(head_of(worktree), before);  // the line moves only once the payload is written
  EXPECT_EQ(state_files(), files_before);
  EXPECT_EQ(terminals->restored().size(), 1u);
  EXPECT_TRUE(terminals->wait_tape_has_output("precious output"));
  // Not a byte lost or added: the tape is what it was, and the cut file is gone.
  EXPECT_EQ(testing::ScriptedTerminals::read(terminals->tape_path()), tape_before);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(terminals->tape_path().parent_path()), {}), 1);
  EXPECT_TRUE(pushes.empty());
  EXPECT_TRUE(ruzorivuv_list_session_checkpoints(worktree, session_id, std::nullopt).empty());
}

// Two checkpoints of one session made at once can write the very same commit (the same tree on
// the same tip, with the same title, in the same second). The one whose line has moved onto that
// commit meanwhile fails, and leaves the payload ref the line's tip now needs.
TEST_F(CheckpointTest, ACheckpointWhoseLineMovedOntoTheSameCommitLeavesThatCommitsPayload) {
  write_file(worktree / "work.txt", "made twice at once\n");
  const std::string line = head_ref();
  const git_oid before = *environment::parse_full_oid(head_of(worktree));
  auto repo = environment::open_repository(worktree.string());
  std::optional<git_oid> made;
  {
    // The other checkpoint moves the line onto the commit just as this one writes its payload.
    ruzorivuv::sync_points::ScopedObserver other([&](std::string_view point) {
      if (point != "ref-write" || made) return;
      git_odb* odb = nullptr;
      ASSERT_EQ(git_repository_odb(&odb, repo.get()), 0);
      struct Found {
        git_repository* repo;
        git_oid parent;
        std::optional<git_oid> child;
      } found{repo.get(), before, std::nullopt};
      git_odb_foreach(
          odb,
          [](const git_oid* id, void* payload) {
            auto* f = static_cast<Found*>(payload);
            git_commit* c = nullptr;
            if (git_commit_lookup(&c, f->repo, id) != 0) return 0;
            if (git_commit_parentcount(c) == 1 && git_oid_equal(git_commit_parent_id(c, 0), &f->parent)) f->child = *id;
            git_commit_free(c);
            return 0;
          },
          &found);
      git_odb_free(odb);
      if (!found.child) return;
      made = found.child;
      git_reference* moved = nullptr;
      ASSERT_EQ(git_reference_create(&moved, repo.get(), line.c_str(), &*made, 1, "the other checkpoint"), 0);
      git_reference_free(moved);
    });
    EXPECT_NE(checkpoint("Twice"), "");
  }
  ASSERT_TRUE(made);
  EXPECT_EQ(head_of(worktree), environment::oid_to_hex(*made));
  auto payloads = ruzorivuv::vorn::open_payload_repository(repo.get());
  git_reference* payload = nullptr;
  EXPECT_EQ(git_reference_lookup(&payload, payloads.get(), ruzorivuv::vorn::payload_ref_name(sid, *made).c_str()), 0)
      << "the payload of the line's tip went";
  git_reference_free(payload);
}

TEST_F(CheckpointTest, RecordingCaptureFailuresGiveTheirTexts) {
  terminals->record_output("x-marks");
  ASSERT_TRUE(terminals->wait_tape_has_output("x-marks"));
  terminals->set_limit(std::chrono::milliseconds(100));
  struct Case {
    testing::ScriptedTerminals::Mode mode;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {testing::ScriptedTerminals::Mode::FailRotation,
       "internal: capture_recording_bytes: writer failed to rotate recording for session " + session_id +
           ": rotate header re-write failed: "},
      {testing::ScriptedTerminals::Mode::DropReply,
       "internal: capture_recording_bytes: writer dropped responder for session " + session_id},
      {testing::ScriptedTerminals::Mode::Stall,
       "internal: capture_recording_bytes: writer did not respond within 100ms for session " + session_id},
  };
  for (const auto& c : cases) {
    terminals->set_mode(c.mode);
    std::string failure = error_of([&] { capture_recording_chunk(app, session_id, ports); });
    EXPECT_TRUE(failure.starts_with(c.prefix)) << failure;
    if (c.mode == testing::ScriptedTerminals::Mode::DropReply) {
      EXPECT_EQ(failure, c.prefix);
    }
  }
  // The stalled writer gets its answer back once released: the late chunk returns to the tape.
  terminals->set_mode(testing::ScriptedTerminals::Mode::Answer);
  terminals->release();
  EXPECT_TRUE(terminals->wait_tape_has_output("x-marks"));
}

TEST_F(CheckpointTest, ListingForTheStateSkipsReviewOnlySessions) {
  write_file(worktree / "work.txt", "done\n");
  auto row = ruzorivuv_create_checkpoint(worktree, session_id, "Work", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt);
  auto rows = list_session_checkpoints_for_state(app, session_id, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, row.id);
  // The same worktree standing on the session's review ref: a review-only session.
  const std::string review = ruzorivuv::worktree::review_ref_name(sid);
  ASSERT_TRUE(testing::git({"-C", worktree.string(), "update-ref", review, row.id}, {{"VORNELITH_GIT_SHIM_INVOKED", "1"}})
                  .success());
  write_file(store / "worktrees" / sid / "HEAD", "ref: " + review + "\n");
  EXPECT_TRUE(list_session_checkpoints_for_state(app, session_id, std::nullopt).empty());
}

TEST_F(CheckpointTest, DiskTapeWithoutWriterIsDeletedOnlyWhenUnchanged) {
  ports.terminals = pty_session_terminals(std::make_shared<pty::PtyManager>());
  const auto tape = pty::recording::live_tape_path(*app.data_dir / "recordings", session_id);
  const std::string bytes = "{\"version\":2,\"timestamp\":1700000000}\n[1.0,\"o\",\"a\"]\n";
  write_file(tape, bytes);
  auto chunk = capture_recording_chunk(app, session_id, ports);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(testing::capture_bytes(chunk->file), bytes);
  EXPECT_EQ(chunk->live_tape_path, tape);
  EXPECT_FALSE(chunk->rotated_by_writer);
  chunk->rollback(app, session_id, "test", ports);  // a disk chunk's roll-back changes nothing
  EXPECT_TRUE(stdfs::exists(tape));
  write_file(tape, bytes + "[2.0,\"o\",\"b\"]\n");
  chunk->finalize("test");
  EXPECT_TRUE(stdfs::exists(tape));
  write_file(tape, bytes);
  chunk->finalize("test");
  EXPECT_FALSE(stdfs::exists(tape));
  EXPECT_EQ(capture_recording_chunk(app, session_id, ports), std::nullopt);
  EXPECT_EQ(resolve_recording_start_ms(app, session_id), std::nullopt);
  write_file(tape, bytes);
  EXPECT_EQ(resolve_recording_start_ms(app, session_id), 1'700'000'000'000);
}

// A cut file left beside the tape by a checkpoint that never finished (the program ended first)
// leaves with the next checkpoint of the tape: its bytes first, then the tape's own.
TEST_F(CheckpointTest, ACutFileLeftBehindLeavesWithTheNextCheckpointOfTheTape) {
  ports.terminals = pty_session_terminals(std::make_shared<pty::PtyManager>());
  const auto tape = pty::recording::live_tape_path(*app.data_dir / "recordings", session_id);
  const std::string header = "{\"version\":2,\"timestamp\":1700000000}\n";
  const std::string cut = header + "[1.0,\"o\",\"Y3V0\"]\n";
  const std::string since = "[2.0,\"o\",\"c2luY2U=\"]\n";
  const stdfs::path left = tape.parent_path() / "live.capture-0001700000001000-00000000.cast";
  write_file(left, cut);
  write_file(tape, header + since);
  auto chunk = capture_recording_chunk(app, session_id, ports);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(testing::capture_bytes(chunk->file), cut + since);
  EXPECT_FALSE(stdfs::exists(left));
  chunk->finalize("test");
  EXPECT_FALSE(stdfs::exists(tape));
}

// The tape is compared with the chunk piece by piece: a change anywhere, past the first piece
// included, keeps it; only the very bytes that were captured let it go.
TEST_F(CheckpointTest, DiskTapeLargerThanAPieceIsDeletedOnlyWhenEveryByteIsUnchanged) {
  ports.terminals = pty_session_terminals(std::make_shared<pty::PtyManager>());
  const auto tape = pty::recording::live_tape_path(*app.data_dir / "recordings", session_id);
  std::string bytes = "{\"version\":2,\"timestamp\":1700000000}\n";
  while (bytes.size() < 300 * 1024) bytes += "[1.0,\"o\",\"" + std::to_string(bytes.size()) + "\"]\n";
  std::string last_changed = bytes;
  last_changed[last_changed.size() - 2] = ')';
  std::string middle_changed = bytes;
  middle_changed[200 * 1024] ^= 1;
  struct Case {
    const char* name;
    std::string now;
    bool deleted;
  };
  const Case cases[] = {
      {"unchanged", bytes, true},
      {"its last line changed", last_changed, false},
      {"changed past the first piece", middle_changed, false},
      {"cut short", bytes.substr(0, 128 * 1024), false},
      {"grown", bytes + "[2.0,\"o\",\"b\"]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tape, bytes);
    auto chunk = capture_recording_chunk(app, session_id, ports);
    ASSERT_TRUE(chunk.has_value());
    ASSERT_EQ(testing::capture_bytes(chunk->file), bytes);
    write_file(tape, c.now);
    chunk->finalize("test");
    EXPECT_EQ(stdfs::exists(tape), !c.deleted);
  }
}

// A first checkpoint of many new files in many new directories writes their blobs as one pack and
// their trees as another, which git reads whole: repeated contents once, sizes at each width of an
// entry's header, an empty file.
TEST_F(CheckpointTest, ManyNewBlobsAndTreesGoIntoPacksGitReads) {
  // In the session's own objects.
  const stdfs::path own = store_refs::session_objects_place(stdfs::canonical(store), sid);
  auto packs = [&] {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(own / "pack"))
      if (e.path().extension() == ".idx") out.insert(e.path().string());
    return out;
  };
  auto loose = [&] {
    size_t n = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(own))
      if (e.is_regular_file() && e.path().parent_path().filename().string().size() == 2) ++n;
    return n;
  };
  stdfs::create_directories(own / "pack");
  const auto packs_before = packs();
  const size_t loose_before = loose();
  std::map<std::string, std::string> written;
  for (int i = 0; i < 1200; ++i) written[fmt::format("d{}/f{}.txt", i % 300, i)] = fmt::format("content {}\n", i % 300);
  std::string big;
  for (size_t i = 0; big.size() < 300'000; ++i) big += std::to_string(i * 2654435761u);
  written["sizes/empty"] = "";
  written["sizes/15"] = std::string(15, 'a');
  written["sizes/16"] = std::string(16, 'b');
  written["sizes/2047"] = std::string(2047, 'c');
  written["sizes/2048"] = std::string(2048, 'd');
  written["sizes/big"] = big;
  for (const auto& [path, bytes] : written) write_file(worktree / path, bytes);
  ASSERT_EQ(checkpoint("many blobs"), "ok");

  auto after = packs();
  for (const auto& p : packs_before) after.erase(p);
  ASSERT_EQ(after.size(), 2u);
  std::string verified_all;
  for (const auto& idx : after) {
    auto verified = testing::git({"verify-pack", "-v", idx});
    ASSERT_TRUE(verified.success()) << verified.err;
    verified_all += verified.out;
  }
  // 300 contents of the many files, the six of sizes and the attributes fence: each once; the
  // trees of the root, its 300 directories and "sizes".
  EXPECT_NE(verified_all.find("non delta: 307 objects"), std::string::npos) << verified_all.substr(0, 2000);
  EXPECT_NE(verified_all.find("non delta: 302 objects"), std::string::npos) << verified_all.substr(0, 2000);
  // Only the commit is loose.
  EXPECT_LT(loose(), loose_before + 5) << loose_before;
  // Every blob read back by git, in one batch.
  std::string asked;
  for (const auto& [path, bytes] : written) asked += "HEAD:" + path + "\n";
  ProcessOptions o;
  o.argv = {"git", "-C", worktree.string(), "cat-file", "--batch"};
  o.env = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  o.stdin_data = asked;
  o.timeout = std::chrono::seconds(60);
  auto batch = run_process(o);
  ASSERT_TRUE(batch.success()) << batch.err;
  std::string_view out = batch.out;
  for (const auto& [path, bytes] : written) {
    SCOPED_TRACE(path);
    const size_t eol = out.find('\n');
    ASSERT_NE(eol, std::string_view::npos);
    const std::string header(out.substr(0, eol));
    ASSERT_EQ(header.substr(40), fmt::format(" blob {}", bytes.size()));
    EXPECT_TRUE(out.substr(eol + 1, bytes.size()) == bytes);
    out.remove_prefix(std::min(out.size(), eol + 1 + bytes.size() + 1));
  }
}

// Staging filters a file as git does under each source of line-ending and ident attributes, and
// under core.autocrlf; with none of them, a file is staged as it is.
TEST_F(CheckpointTest, FiltersComeFromEverySourceOfAttributes) {
  const stdfs::path user_attributes = root / "user-attributes";
  struct Case {
    std::string name;
    std::function<void()> set, undo;
    std::string path, bytes;
    bool changed;  // git's blob differs from the file's bytes
  };
  int round = 0;
  const std::vector<Case> cases = {
      {"none", [] {}, [] {}, "plain.txt", "a\r\nb\r\n", false},
      {"core.autocrlf", [&] { git_here({"config", "core.autocrlf", "true"}); },
       [&] { git_here({"config", "--unset", "core.autocrlf"}); }, "auto.txt", "a\r\nb\r\n", true},
      {"the repository's info/attributes", [&] { write_file(store / "info" / "attributes", "*.txt text\n"); },
       [&] { stdfs::remove(store / "info" / "attributes"); }, "info.txt", "a\r\nb\r\n", true},
      {"core.attributesFile",
       [&] {
         write_file(user_attributes, "*.txt eol=lf\n");
         git_here({"config", "core.attributesFile", user_attributes.string()});
       },
       [&] { git_here({"config", "--unset", "core.attributesFile"}); }, "user.txt", "a\r\nb\r\n", true},
      {"a directory's .gitattributes", [&] { write_file(worktree / "sub" / ".gitattributes", "*.txt crlf\n"); },
       [&] { stdfs::remove(worktree / "sub" / ".gitattributes"); }, "sub/dir.txt", "a\r\nb\r\n", true},
      {"ident", [&] { write_file(worktree / "id" / ".gitattributes", "*.c ident\n"); },
       [&] { stdfs::remove(worktree / "id" / ".gitattributes"); }, "id/x.c", "/* $Id: planted $ */\n", true},
      {"a .gitattributes the index holds alone (outside the sparse checkout)",
       [&] {
         write_file(worktree / "sparse" / ".gitattributes", "*.txt text\n");
         git_here({"add", "sparse/.gitattributes"});
         git_here({"update-index", "--skip-worktree", "sparse/.gitattributes"});
         stdfs::remove(worktree / "sparse" / ".gitattributes");
       },
       [&] {
         git_here({"update-index", "--no-skip-worktree", "sparse/.gitattributes"});
         git_here({"rm", "-q", "--cached", "sparse/.gitattributes"});
       },
       "sparse/index.txt", "a\r\nb\r\n", true},
      {"a word of the attributes that sets nothing here", [&] { write_file(worktree / "w" / ".gitattributes", "*.md text\n"); },
       [&] { stdfs::remove(worktree / "w" / ".gitattributes"); }, "w/kept.txt", "a\r\nb\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    write_file(worktree / c.path, c.bytes);
    write_file(worktree / "round.txt", std::to_string(++round));
    const auto copy = root / "index-copy";
    stdfs::copy_file(git_here({"rev-parse", "--path-format=absolute", "--git-path", "index"}), copy,
                     stdfs::copy_options::overwrite_existing);
    ASSERT_EQ(checkpoint(c.name), "ok");
    // What git add -A stages for the file, on a copy of the index as it was.
    std::map<std::string, std::optional<std::string>> env = {{"GIT_INDEX_FILE", copy.string()},
                                                             {"VORNELITH_GIT_SHIM_INVOKED", "1"}};
    ASSERT_TRUE(testing::git({"-C", worktree.string(), "add", "-A"}, env).success());
    auto gits = testing::git({"-C", worktree.string(), "rev-parse", ":" + c.path}, env);
    ASSERT_TRUE(gits.success()) << gits.err;
    EXPECT_EQ(git_here({"rev-parse", "HEAD:" + c.path}) + "\n", gits.out);
    EXPECT_EQ(git_here({"cat-file", "blob", "HEAD:" + c.path}) + "\n" != c.bytes, c.changed);
    c.undo();
  }
}

}  // namespace
}  // namespace vornelith::workspace
