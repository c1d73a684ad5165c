// Rebuilding a checkpoint's files: seeding a commit into a directory, replaying deltas onto it and
// snapshotting it back into a tree, over real bare repositories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "environment/git2.hpp"
#include "environment/workspace.hpp"
#include "migrate/git_tree.hpp"
#include "migrate/seeding.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
namespace ws = environment::workspace;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t process_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every entry of a directory tree below `root` as "path" (directories end in "/", links show
// "-> target"), sorted; the listing that tells whether an operation wrote or removed anything.
std::vector<std::string> listing(const stdfs::path& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(stdfs::symlink_status(root))) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).native();
    if (it->is_symlink()) rel += " -> " + stdfs::read_symlink(it->path()).native();
    else if (it->is_directory()) rel += "/";
    else rel += " = " + read_file(it->path());
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ws::FileOperation add_op(std::string path, std::string content, bool executable = false) {
  return {ws::AddOp{std::move(path), {std::move(content)}, executable}};
}
ws::FileOperation patch_op(std::string path, std::string patch, bool executable = false) {
  return {ws::ModifyOp{std::move(path), std::move(patch), std::nullopt, std::nullopt, executable}};
}
ws::FileOperation delete_op(std::string path) { return {ws::DeleteOp{std::move(path)}}; }
ws::WorkspaceDelta delta_of(std::vector<ws::FileOperation> ops) {
  ws::WorkspaceDelta d;
  d.operations = std::move(ops);
  return d;
}

// The error `fn` throws, as "code: message"; "(none)" when it throws nothing.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return std::string(e.code_name()) + ": " + e.message();
  }
  return "(none)";
}

class SeedingTest : public ::testing::Test {
 protected:
  SeedingTest() {
    environment::git2_init();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_init(&raw, (tmp_ / "store.git").c_str(), 1), 0);
    repo_.reset(raw);
    stdfs::create_directories(work_);
  }

  git_oid blob(const std::string& bytes) {
    git_oid id;
    EXPECT_EQ(git_blob_create_from_buffer(&id, repo_.get(), bytes.data(), bytes.size()), 0);
    return id;
  }

  struct Entry {
    std::string path;
    uint32_t mode;
    std::string content;  // a gitlink's commit id in hex
  };
  // A commit whose tree holds exactly the entries (built through an in-memory index).
  git_oid commit_of(const std::vector<Entry>& entries) {
    git_index* raw = nullptr;
    EXPECT_EQ(git_index_new(&raw), 0);
    environment::IndexPtr index(raw);
    for (const auto& e : entries) {
      git_index_entry ie{};
      ie.path = e.path.c_str();
      ie.mode = e.mode;
      if (e.mode == GIT_FILEMODE_COMMIT) {
        EXPECT_EQ(git_oid_fromstr(&ie.id, e.content.c_str()), 0);
      }
      else ie.id = blob(e.content);
      EXPECT_EQ(git_index_add(raw, &ie), 0) << e.path << ": " << git_error_last()->message;
    }
    git_oid tree_id;
    EXPECT_EQ(git_index_write_tree_to(&tree_id, raw, repo_.get()), 0);
    return commit_tree(tree_id);
  }

  git_oid commit_tree(const git_oid& tree_id) {
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, repo_.get(), &tree_id), 0);
    environment::TreePtr owner(tree);
    git_signature* sig = nullptr;
    EXPECT_EQ(git_signature_new(&sig, "T", "t@example.invalid", 0, 0), 0);
    environment::SignaturePtr sig_owner(sig);
    git_oid id;
    EXPECT_EQ(git_commit_create(&id, repo_.get(), nullptr, sig, sig, nullptr, "c", tree, 0, nullptr), 0);
    return id;
  }

  // Every non-tree entry of a tree, recursively, as "mode path content" (a gitlink: its id).
  std::vector<std::string> tree_listing(const git_oid& tree_id) {
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, repo_.get(), &tree_id), 0);
    environment::TreePtr owner(tree);
    struct Ctx {
      git_repository* repo;
      std::vector<std::string> out;
    } ctx{repo_.get(), {}};
    git_tree_walk(
        tree, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* e, void* payload) -> int {
          auto* c = static_cast<Ctx*>(payload);
          auto mode = git_tree_entry_filemode(e);
          if (mode == GIT_FILEMODE_TREE) return 0;
          std::string content;
          if (mode == GIT_FILEMODE_COMMIT) {
            content = environment::oid_to_hex(*git_tree_entry_id(e));
          } else {
            git_blob* b = nullptr;
            git_blob_lookup(&b, c->repo, git_tree_entry_id(e));
            content.assign(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b));
            git_blob_free(b);
          }
          char octal[16];
          snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
          c->out.push_back(std::string(octal) + " " + root + git_tree_entry_name(e) + " " + content);
          return 0;
        },
        &ctx);
    return ctx.out;
  }

  std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }

  vornelith::testing::TempDir tmp_;
  environment::RepoPtr repo_;
  stdfs::path store_ = tmp_ / "store.git";
  stdfs::path work_ = tmp_ / "work";
  const std::string submodule_ = "1111111111111111111111111111111111111111";
};

// The whole road: an executable file, a submodule and a link survive seeding, three operations
// and the snapshot; neither ".git" nor ".vorn" enters the tree.
TEST_F(SeedingTest, SeedReplayAndSnapshotKeepModesSubmodulesAndLinks) {
  git_oid base = commit_of({{"run.sh", GIT_FILEMODE_BLOB_EXECUTABLE, "#!/bin/sh\n"},
                            {"README", GIT_FILEMODE_BLOB, "one\ntwo\nthree\n"},
                            {"link", GIT_FILEMODE_LINK, "README"},
                            {"vendor/lib", GIT_FILEMODE_COMMIT, submodule_},
                            {"old/deep/gone.txt", GIT_FILEMODE_BLOB, "bye\n"}});
  vornelith::testing::LogCapture log;
  seed_from_oid(work_, store_, hex(base));

  EXPECT_EQ(mode_of(work_ / "run.sh"), 0755u);
  EXPECT_TRUE(stdfs::is_symlink(work_ / "link"));
  EXPECT_EQ(stdfs::read_symlink(work_ / "link"), "README");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(work_ / "vendor/lib")));
  EXPECT_TRUE(log.contains("seed tree: skipping submodule entry '" + (work_ / "vendor/lib").string() +
                           "' (filemode 160000, type commit) - this entry will not appear in the materialized "
                           "workspace"));

  apply_delta(work_, delta_of({add_op("src/new.txt", "fresh\n"),
                               patch_op("README", "--- a/README\n+++ b/README\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n"),
                               delete_op("old/deep/gone.txt")}));
  EXPECT_FALSE(stdfs::exists(work_ / "old"));  // pruned up to the workspace
  write_file(work_ / ".git/config", "[core]\n");
  write_file(work_ / "src/.vorn/state", "x");
  write_file(work_ / ".vorn", "file named .vorn");

  git_oid tree = snapshot_directory_to_tree(repo_.get(), work_, base);
  EXPECT_THAT(tree_listing(tree), ElementsAre("100644 README one\nTWO\nthree\n", "120000 link README",
                                              "100755 run.sh #!/bin/sh\n", "100644 src/new.txt fresh\n",
                                              "160000 vendor/lib " + submodule_));
}

TEST_F(SeedingTest, SeedingErrors) {
  git_oid base = commit_of({{"a", GIT_FILEMODE_BLOB, "a"}});
  // A commit object whose tree is not in the repository.
  const std::string missing_tree = "2222222222222222222222222222222222222222";
  std::string raw_commit = "tree " + missing_tree + "\nauthor T <t@x> 0 +0000\ncommitter T <t@x> 0 +0000\n\nc\n";
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, repo_.get()), 0);
  git_oid treeless;
  ASSERT_EQ(git_odb_write(&treeless, odb, raw_commit.data(), raw_commit.size(), GIT_OBJECT_COMMIT), 0);
  git_odb_free(odb);

  struct Case {
    std::string repo;
    std::string id;
    std::string error;
  };
  const std::string absent = "3333333333333333333333333333333333333333";
  const Case cases[] = {
      {(tmp_ / "no-repo").string(), hex(base), "git2: open repository"},
      {store_, "abc", "git: invalid oid abc: unable to parse OID - too short"},
      {store_, hex(base) + "0", "git: invalid oid " + hex(base) + "0: "},
      {store_, std::string(40, 'z'), "git: invalid oid " + std::string(40, 'z') + ": "},
      {store_, absent, "git: find commit " + absent + ": "},
      {store_, hex(treeless), "git: tree for " + hex(treeless) + ": "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(failure([&] { seed_from_oid(work_, c.repo, c.id); }), StartsWith(c.error)) << c.id;
  }
  EXPECT_TRUE(listing(work_).empty());
}

TEST_F(SeedingTest, SeedingIntoAFilledDirectoryReplacesOnlyTheTreesPaths) {
  write_file(work_ / "a.txt", "old\n");
  ::chmod((work_ / "a.txt").c_str(), 0700);
  write_file(work_ / "keep/me.txt", "kept\n");
  stdfs::create_symlink("/elsewhere", work_ / "l");
  seed_from_oid(work_, store_,
                hex(commit_of({{"a.txt", GIT_FILEMODE_BLOB, "new\n"}, {"l", GIT_FILEMODE_LINK, "a.txt"}})));
  EXPECT_THAT(listing(work_), ElementsAre("a.txt = new\n", "keep/", "keep/me.txt = kept\n", "l -> a.txt"));
  EXPECT_EQ(mode_of(work_ / "a.txt"), 0666 & ~process_umask());
}

TEST_F(SeedingTest, ATreeEntryThatIsNotUtf8IsRefused) {
  EXPECT_EQ(failure([&] { seed_from_oid(work_, store_, hex(commit_of({{"bad\xff", GIT_FILEMODE_BLOB, "x"}}))); }),
            "internal: Invalid tree entry name");
}

// ----- replay ----------------------------------------------------------------------------------

// Paths that could lead outside the workspace are refused before anything of the operation is
// written or removed, for every kind of operation.
TEST_F(SeedingTest, PathsOutsideTheWorkspaceAreRefusedBeforeAnyWrite) {
  const stdfs::path outside = tmp_ / "outside";
  write_file(outside / "x", "outside\n");
  write_file(work_ / "b", "b\n");
  stdfs::create_symlink(outside, work_ / "link");
  const auto before_work = listing(work_);
  const auto before_outside = listing(outside);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/etc/x", "internal: apply_delta: operation path '/etc/x' is not relative to the workspace directory"},
      {"a/../b", "internal: apply_delta: operation path 'a/../b' leaves the workspace directory"},
      {"../outside/x", "internal: apply_delta: operation path '../outside/x' leaves the workspace directory"},
      {"link/x", "io: apply_delta: "},
      {"link/new/y", "io: apply_delta: "},
      {"", "internal: apply_delta: operation path '' is not relative to the workspace directory"},
      {"a//b", "internal: apply_delta: operation path 'a//b' has an empty component or a NUL byte"},
      {"a/", "internal: apply_delta: operation path 'a/' has an empty component or a NUL byte"},
      {std::string("a\0b", 3), "internal: apply_delta: operation path 'a?b' has an empty component or a NUL byte"},
  };
  for (const auto& c : cases) {
    for (const auto& op : {add_op(c.path, "pwned\n"), patch_op(c.path, "--- a/x\n+++ b/x\n@@ -0,0 +1 @@\n+p\n"),
                           ws::FileOperation{ws::ModifyOp{c.path, std::nullopt, ws::Base64Bytes{"p"}, std::nullopt, false}},
                           delete_op(c.path)}) {
      EXPECT_THAT(failure([&] { apply_delta(work_, delta_of({op})); }), StartsWith(c.error)) << c.path;
      EXPECT_EQ(listing(work_), before_work) << c.path;
      EXPECT_EQ(listing(outside), before_outside) << c.path;
    }
  }
  // The link itself is an entry of the workspace, which a Delete removes (its target stays).
  apply_delta(work_, delta_of({delete_op("link")}));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(work_ / "link")));
  EXPECT_EQ(listing(outside), before_outside);
}

TEST_F(SeedingTest, ModifyRoutesAndTheirTexts) {
  const std::string patch = "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";
  struct Case {
    std::string name;
    std::optional<std::string> on_disk;  // nullopt: no file
    ws::ModifyOp op;
    std::string error;                    // empty: succeeds
    std::optional<std::string> after;     // nullopt: no file
  };
  std::vector<semantic_diff::AstEditOp> no_ops;
  const Case cases[] = {
      {"patch applies", "one\ntwo\n", {"f.txt", patch, std::nullopt, std::nullopt, false}, "", "one\nTWO\n"},
      {"content wins over the patch", "one\ntwo\n", {"f.txt", "garbage", ws::Base64Bytes{std::string("bin\0", 4)}, std::nullopt, false},
       "", std::string("bin\0", 4)},
      {"missing file patched from empty text", std::nullopt,
       {"f.txt", "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1 @@\n+born\n", std::nullopt, std::nullopt, false}, "", "born\n"},
      {"neither patch nor content", "one\ntwo\n", {"f.txt", std::nullopt, std::nullopt, no_ops, false},
       "internal: Modify operation for 'f.txt' has neither patch nor content", "one\ntwo\n"},
      {"not UTF-8 on disk", "one\xff\ntwo\n", {"f.txt", patch, std::nullopt, std::nullopt, false},
       "internal: apply_delta: cannot apply text patch to 'f.txt' - on-disk content is not valid UTF-8 (invalid utf-8 "
       "sequence of 1 bytes from index 3). A previous capture step should have stored this file as binary `content` "
       "rather than a `patch`.",
       "one\xff\ntwo\n"},
      {"patch no longer applies", "one\nthree\n", {"f.txt", patch, std::nullopt, std::nullopt, false},
       "internal: Modify operation for 'f.txt' could not be applied (NoReference); no direct patch, ast_ops recovery, "
       "or reference-backed three-way merge succeeded",
       "one\nthree\n"},
      {"not a diff", "one\ntwo\n", {"f.txt", "this is no diff", std::nullopt, std::nullopt, false},
       "internal: Modify operation for 'f.txt' could not be applied (ParseFailed); no direct patch, ast_ops recovery, "
       "or reference-backed three-way merge succeeded",
       "one\ntwo\n"},
      {"empty edit list keeps the text", "one\nthree\n", {"f.txt", patch, std::nullopt, no_ops, false}, "",
       "one\nthree\n"},
      {"the path is a directory", std::nullopt, {"dir", patch, std::nullopt, std::nullopt, false},
       "io: apply_delta: read 'dir': Is a directory", std::nullopt},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(work_);
    stdfs::create_directories(work_ / "dir");
    if (c.on_disk) write_file(work_ / c.op.path, *c.on_disk);
    EXPECT_EQ(failure([&] { apply_delta(work_, delta_of({{c.op}})); }), c.error.empty() ? "(none)" : c.error)
        << c.name;
    if (c.after) {
      EXPECT_EQ(read_file(work_ / c.op.path), *c.after) << c.name;
    } else if (c.op.path != "dir") {
      EXPECT_FALSE(stdfs::exists(work_ / c.op.path)) << c.name;
    }
  }
  // Whole content is written without reading what is there, which may not be readable at all.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0644), 0);
  apply_delta(work_, delta_of({{ws::ModifyOp{"pipe", std::nullopt, ws::Base64Bytes{"now a file"}, std::nullopt, false}}}));
  EXPECT_EQ(read_file(work_ / "pipe"), "now a file");
}

// Add and Modify leave exactly 0755 when executable, whatever the umask, and a new file's mode
// otherwise, also over a file that was executable; a link modified stays a link.
TEST_F(SeedingTest, ModesAfterReplayAndModifiedLinks) {
  const mode_t old_umask = ::umask(077);
  write_file(work_ / "was_exec", "x\n");
  ::chmod((work_ / "was_exec").c_str(), 0755);
  write_file(work_ / "m.sh", "a\n");
  stdfs::create_symlink("target-one", work_ / "ln");
  apply_delta(work_, delta_of({add_op("bin/tool", "#!\n", true), add_op("was_exec", "y\n"),
                               patch_op("m.sh", "--- a/m.sh\n+++ b/m.sh\n@@ -1 +1 @@\n-a\n+b\n", true),
                               patch_op("ln",
                                        "--- a/ln\n+++ b/ln\n@@ -1 +1 @@\n-target-one\n\\ No newline at end of file\n"
                                        "+target-two\n\\ No newline at end of file\n")}));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(work_ / "bin/tool"), 0755u);
  EXPECT_EQ(mode_of(work_ / "was_exec"), 0600u);
  EXPECT_EQ(mode_of(work_ / "m.sh"), 0755u);
  EXPECT_EQ(read_file(work_ / "m.sh"), "b\n");
  ASSERT_TRUE(stdfs::is_symlink(work_ / "ln"));
  EXPECT_EQ(stdfs::read_symlink(work_ / "ln"), "target-two");
}

TEST_F(SeedingTest, DeletePrunesEmptyDirectoriesButNeverTheWorkspace) {
  write_file(work_ / "a/b/c.txt", "c");
  write_file(work_ / "a/keep.txt", "k");
  write_file(work_ / "x/y/z.txt", "z");
  write_file(work_ / "only.txt", "o");
  stdfs::create_directories(work_ / "e/f");
  stdfs::create_symlink("nowhere", work_ / "dangling");
  apply_delta(work_, delta_of({delete_op("a/b/c.txt"), delete_op("x/y/z.txt"), delete_op("e/f/missing.txt"),
                               delete_op("dangling"), delete_op("only.txt")}));
  EXPECT_THAT(listing(work_), ElementsAre("a/", "a/keep.txt = k"));
  apply_delta(work_, delta_of({delete_op("a/keep.txt")}));
  EXPECT_TRUE(listing(work_).empty());
  EXPECT_TRUE(stdfs::is_directory(work_));

  stdfs::create_directories(work_ / "d/inner");
  EXPECT_THAT(failure([&] { apply_delta(work_, delta_of({delete_op("d/inner")})); }),
              StartsWith("io: apply_delta: remove 'd/inner': "));
  EXPECT_TRUE(stdfs::is_directory(work_ / "d/inner"));
}

TEST_F(SeedingTest, AFailedOperationKeepsTheEarlierOnesAndStopsTheRest) {
  EXPECT_THAT(failure([&] {
                apply_delta(work_, delta_of({add_op("one", "1"), add_op("two", "2"),
                                             patch_op("three", "--- a/three\n+++ b/three\n@@ -1 +1 @@\n-x\n+y\n"),
                                             add_op("four", "4")}));
              }),
              HasSubstr("could not be applied (NoReference)"));
  EXPECT_THAT(listing(work_), ElementsAre("one = 1", "two = 2"));
}

TEST_F(SeedingTest, WriteAtomic) {
  write_atomic(work_ / "deep/er/f", "1");
  EXPECT_EQ(read_file(work_ / "deep/er/f"), "1");
  ::chmod((work_ / "deep/er/f").c_str(), 0751);
  write_atomic(work_ / "deep/er/f", "2");
  EXPECT_EQ(read_file(work_ / "deep/er/f"), "2");
  EXPECT_EQ(mode_of(work_ / "deep/er/f"), 0666 & ~process_umask());

  // A name so long that the temporary suffix would not fit beside it.
  const std::string long_name(250, 'n');
  write_atomic(work_ / long_name, "long");
  EXPECT_EQ(read_file(work_ / long_name), "long");

  // The rename fails (a directory holds the name): no temporary file stays.
  write_file(work_ / "busy/inside", "i");
  EXPECT_THAT(failure([&] { write_atomic(work_ / "busy", "b"); }), StartsWith("io: write "));
  EXPECT_THAT(listing(work_), ElementsAre("busy/", "busy/inside = i", "deep/", "deep/er/", "deep/er/f = 2",
                                          long_name + " = long"));
}

// ----- snapshot --------------------------------------------------------------------------------

TEST_F(SeedingTest, SnapshotModesLinksAndSkippedEntries) {
  write_file(work_ / ".git/HEAD", "ref\n");
  write_file(work_ / ".vorn/x", "x");
  git_oid empty = snapshot_directory_to_tree(repo_.get(), work_, std::nullopt);
  EXPECT_EQ(hex(empty), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  const std::pair<const char*, mode_t> files[] = {{"m744", 0744}, {"m711", 0711}, {"m644", 0644}, {"m600", 0600}};
  for (const auto& [name, mode] : files) {
    write_file(work_ / name, name);
    ::chmod((work_ / name).c_str(), mode);
  }
  stdfs::create_symlink("no/such/target", work_ / "dangling");
  stdfs::create_directories(work_ / "sub/empty");
  stdfs::create_symlink("m644", work_ / "sub/.git");  // a link named .git is skipped too
  stdfs::create_symlink("../sub", work_ / "sub/dirlink");
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0644), 0);
  EXPECT_THAT(tree_listing(snapshot_directory_to_tree(repo_.get(), work_, std::nullopt)),
              ElementsAre("120000 dangling no/such/target", "100644 m600 m600", "100644 m644 m644", "100755 m711 m711",
                          "100755 m744 m744", "120000 sub/dirlink ../sub"));
}

// A base commit's gitlinks replace what the directory holds at their paths; a base that is not
// in the repository only means no gitlinks.
TEST_F(SeedingTest, SnapshotGitlinksFromTheBase) {
  git_oid base = commit_of({{"vendor/lib", GIT_FILEMODE_COMMIT, submodule_},
                            {"deep/er/mod", GIT_FILEMODE_COMMIT, std::string(40, 'a')},
                            {"ordinary.txt", GIT_FILEMODE_BLOB, "not copied"}});
  write_file(work_ / "vendor/lib/checked-out.c", "int x;\n");
  write_file(work_ / "deep/er", "a file where the gitlink's directory goes\n");
  write_file(work_ / "vendor/other.c", "int y;\n");
  EXPECT_THAT(tree_listing(snapshot_directory_to_tree(repo_.get(), work_, base)),
              ElementsAre("160000 deep/er/mod " + std::string(40, 'a'), "160000 vendor/lib " + submodule_,
                          "100644 vendor/other.c int y;\n"));

  git_oid absent;
  ASSERT_EQ(git_oid_fromstr(&absent, "4444444444444444444444444444444444444444"), 0);
  EXPECT_THAT(tree_listing(snapshot_directory_to_tree(repo_.get(), work_, absent)),
              ElementsAre("100644 deep/er a file where the gitlink's directory goes\n",
                          "100644 vendor/lib/checked-out.c int x;\n", "100644 vendor/other.c int y;\n"));
}

// Names and link targets keep their bytes: two names that differ only in invalid UTF-8 stay two
// entries, and a link's target is stored as it is on disk.
TEST_F(SeedingTest, SnapshotKeepsRawBytesOfNamesAndLinkTargets) {
  write_file(work_ / "name\xff", "ff");
  write_file(work_ / "name\xfe", "fe");
  stdfs::create_symlink("to\xfd", work_ / "link");
  EXPECT_THAT(tree_listing(snapshot_directory_to_tree(repo_.get(), work_, std::nullopt)),
              ElementsAre("120000 link to\xfd", "100644 name\xfe fe", "100644 name\xff ff"));
}

}  // namespace
}  // namespace vornelith::migrate
