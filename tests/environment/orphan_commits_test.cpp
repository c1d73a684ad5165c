// Commits made without a working tree, the tree builders, and bare conversion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "environment/git_service.hpp"
#include "git_write_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::commit_file;
using testing::error_of;
using testing::git;
using testing::git_status_of;
using testing::read_text;
using testing::write_text;
using ::testing::StartsWith;

class OrphanCommitsTest : public testing::GitWriteTest {
 protected:
  void SetUp() override {
    work_ = path("work");
    testing::init_repo(work_);
  }
  std::string rev(const std::string& r) { return git(work_, {"rev-parse", r}); }
  bool exists(const std::string& r) { return git_status_of(work_, {"rev-parse", "--verify", "-q", r}).first == 0; }
  // "mode path" lines of a commit's whole tree.
  std::string tree_of(const std::string& commit) {
    return git(work_, {"ls-tree", "-r", "--format=%(objectmode) %(path)", commit});
  }
  GitService svc() { return GitService::open(work_.string()); }
};

TEST_F(OrphanCommitsTest, CommitTheIndexFromRootOnward) {
  write_text(work_ / "a.txt", "a");
  git(work_, {"add", "a.txt"});
  auto root = svc().commit("first");
  EXPECT_EQ(rev("main"), root);
  EXPECT_EQ(git(work_, {"log", "--format=%P|%s|%an <%ae>", "-1"}), "|first|Test User <test@example.com>");
  auto empty = svc().commit("nothing new");
  EXPECT_EQ(git(work_, {"log", "--format=%P|%s", "-1"}), root + "|nothing new");
  EXPECT_EQ(rev(empty + "^{tree}"), rev(root + "^{tree}"));
}

TEST_F(OrphanCommitsTest, CommitFilesToBranch) {
  commit_file(work_, "keep/x.txt", "x");
  write_text(work_ / "run.sh", "#!/bin/sh\n");
  ::chmod((work_ / "run.sh").c_str(), 0755);
  auto tip = commit_file(work_, "version.txt", "1.0.0\n");
  git(work_, {"branch", "release"});

  EXPECT_EQ(svc().commit_files_to_branch("release", {}, "nothing"), tip);
  EXPECT_EQ(svc().commit_files_to_branch("release", {{"version.txt", "1.0.0\n"}}, "same"), tip);
  EXPECT_EQ(rev("release"), tip);

  auto id = svc().commit_files_to_branch(
      "release", {{"version.txt", "1.0.1\n"}, {"keep/new/deep.txt", "d"}, {"run.sh", "#!/bin/sh\necho\n"},
                  {"version.txt", "1.0.2\n"}},
      "Bump version");
  EXPECT_EQ(rev("release"), id);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%P|%s", id}), tip + "|Bump version");
  EXPECT_EQ(git(work_, {"show", id + ":version.txt"}), "1.0.2");
  EXPECT_EQ(tree_of(id), "100644 keep/new/deep.txt\n100644 keep/x.txt\n100644 run.sh\n100644 version.txt");
  EXPECT_EQ(git(work_, {"reflog", "-1", "--format=%gs", "release"}), "commit_files_to_branch: Bump version");

  git(work_, {"update-ref", "refs/remotes/origin/remote-only", tip});
  EXPECT_THAT(error_of([&] { svc().commit_files_to_branch("remote-only", {{"a", "b"}}, "m"); }),
              StartsWith("Branch 'remote-only' not found: "));
  EXPECT_THAT(error_of([&] { svc().commit_files_to_branch("release", {{"version.txt/sub", "b"}}, "m"); }),
              StartsWith("Failed to find subtree 'version.txt': "));
}

TEST_F(OrphanCommitsTest, CommittingToTheCheckedOutBranchUpdatesItsWorkingTree) {
  commit_file(work_, "version.txt", "1\n");
  write_text(work_ / "notes.txt", "unsaved notes\n");
  auto id = svc().commit_files_to_branch("main", {{"version.txt", "2\n"}}, "Bump");
  EXPECT_EQ(rev("HEAD"), id);
  EXPECT_EQ(read_text(work_ / "version.txt"), "2\n");
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "?? notes.txt");
}

TEST_F(OrphanCommitsTest, CommitToOrphanBranch) {
  auto main_tip = commit_file(work_, "src/main.c", "int main;");
  // Neither local nor remote: a root commit holding only the file.
  auto root = svc().commit_to_orphan_branch(".vorn/project.yaml", "a: 1\n", "Save config", "vornelith/config");
  EXPECT_EQ(rev("vornelith/config"), root);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%P|%s", root}), "|Save config");
  EXPECT_EQ(tree_of(root), "100644 .vorn/project.yaml");
  EXPECT_EQ(rev("main"), main_tip);
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "");

  // On top of the local branch; the same content again changes nothing.
  auto second = svc().commit_to_orphan_branch(".vorn/project.yaml", "a: 2\n", "Update", "vornelith/config");
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%P", second}), root);
  EXPECT_EQ(svc().commit_to_orphan_branch(".vorn/project.yaml", "a: 2\n", "Again", "vornelith/config"), second);
  EXPECT_EQ(rev("vornelith/config"), second);

  // Only the remote-tracking branch: on top of it; equal content creates no local branch.
  git(work_, {"update-ref", "refs/remotes/origin/shared", second});
  git(work_, {"update-ref", "-d", "refs/heads/vornelith/config"});
  EXPECT_EQ(svc().commit_to_orphan_branch(".vorn/project.yaml", "a: 2\n", "Same", "shared"), second);
  EXPECT_FALSE(exists("refs/heads/shared"));
  auto on_remote = svc().commit_to_orphan_branch("other.txt", "o", "Add", "shared");
  EXPECT_EQ(rev("refs/heads/shared"), on_remote);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%P", on_remote}), second);
  EXPECT_EQ(tree_of(on_remote), "100644 .vorn/project.yaml\n100644 other.txt");
}

TEST_F(OrphanCommitsTest, TreeBuilders) {
  commit_file(work_, "a/keep.txt", "k");
  auto tip = commit_file(work_, "file", "f");
  auto svc_ = svc();
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, svc_.repo(), "x", 1), 0);
  auto tree_id = [&](const std::string& rev) {
    git_object* obj = nullptr;
    EXPECT_EQ(git_revparse_single(&obj, svc_.repo(), rev.c_str()), 0);
    ObjectPtr owner(obj);
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, svc_.repo(), git_object_id(obj)), 0);
    return TreePtr(tree);
  };
  auto base = tree_id(tip + "^{tree}");
  auto with = svc_.insert_into_tree(base.get(), "a/b/c.txt", blob);
  EXPECT_EQ(git(work_, {"ls-tree", "-r", "--name-only", oid_to_hex(with)}), "a/b/c.txt\na/keep.txt\nfile");
  EXPECT_THAT(error_of([&] { svc_.insert_into_tree(base.get(), "file/c.txt", blob); }),
              StartsWith("Failed to find subtree 'file': "));
  auto scratch = svc_.build_tree_from_scratch("x/y/z.txt", blob);
  EXPECT_EQ(git(work_, {"ls-tree", "-r", "-t", "--format=%(objectmode) %(path)", oid_to_hex(scratch)}),
            "040000 x\n040000 x/y\n100644 x/y/z.txt");
  // libgit2 refuses names git would refuse.
  EXPECT_THAT(error_of([&] { svc_.build_tree_from_scratch(".git/config", blob); }),
              StartsWith("Failed to insert subtree '.git': "));
}

// ----- bare conversion ---------------------------------------------------------------------------

class ConvertToBareTest : public OrphanCommitsTest {};

TEST_F(ConvertToBareTest, ConvertsACleanCheckoutInPlace) {
  commit_file(work_, "src/code.c", "code");
  commit_file(work_, "hooks/tracked-dir-named-like-git.txt", "h");
  write_text(work_ / ".gitignore", "build/\n");
  git(work_, {"add", ".gitignore"});
  git(work_, {"commit", "-q", "-m", "ignore"});
  write_text(work_ / "build/out.o", "ignored output");
  auto outside = path("outside");
  write_text(outside / "precious.txt", "p");
  std::filesystem::create_directory_symlink(outside, work_ / "link-to-outside");
  git(work_, {"add", "link-to-outside"});
  git(work_, {"commit", "-q", "-m", "link"});
  auto head = rev("HEAD");

  convert_to_bare(work_);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(work_)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"COMMIT_EDITMSG", "HEAD", "branches", "config", "description", "hooks",
                                               "index", "info", "logs", "objects", "refs"}));
  EXPECT_EQ(git(work_, {"config", "--bool", "core.bare"}), "true");
  EXPECT_EQ(git(work_, {"rev-parse", "HEAD"}), head);
  EXPECT_TRUE(std::filesystem::exists(outside / "precious.txt"));  // the link went, not its target
  EXPECT_FALSE(std::filesystem::exists(work_ / "hooks/tracked-dir-named-like-git.txt"));

  convert_to_bare(work_);  // already bare: nothing to do
}

TEST_F(ConvertToBareTest, RefusesWorkThatIsNotCommittedAndPathsWithoutARepository) {
  commit_file(work_, "a.txt", "a");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"modified", [&] { write_text(work_ / "a.txt", "changed"); }},
      {"staged", [&] {
         write_text(work_ / "b.txt", "b");
         git(work_, {"add", "b.txt"});
       }},
      {"untracked", [&] { write_text(work_ / "notes/new.txt", "n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git(work_, {"reset", "-q", "--hard"});
    git(work_, {"clean", "-qfd"});
    c.change();
    EXPECT_THAT(error_of([&] { convert_to_bare(work_); }),
                StartsWith("Cannot convert " + work_.string() + " to bare repository: "));
    EXPECT_TRUE(std::filesystem::is_directory(work_ / ".git"));
    EXPECT_TRUE(std::filesystem::exists(work_ / "a.txt"));
  }

  auto plain = path("plain");
  std::filesystem::create_directories(plain);
  write_text(plain / "file.txt", "keep");
  EXPECT_THAT(error_of([&] { convert_to_bare(plain); }), StartsWith("Failed to convert " + plain.string()));
  EXPECT_EQ(read_text(plain / "file.txt"), "keep");
}

}  // namespace
}  // namespace vornelith::environment
