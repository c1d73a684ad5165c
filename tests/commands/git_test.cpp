// The working-tree, repository-fact, viewer and merge-tool commands, called through the command
// table on real repositories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

#include "commands/git_fixture.hpp"
#include "common/codec.hpp"
#include "environment/git_service.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = codec::Json;

// Adds nothing to the fixture but a suite name. No repository exists at the start, so each test
// creates its own.
class GitWorkingTreeTest : public GitCommandTest {};

TEST_F(GitWorkingTreeTest, CommitTakesOnlyWhatIsStaged) {
  auto dir = repo("w");
  write_text(dir / "staged.txt", "s\n");
  git(dir, {"add", "staged.txt"});
  write_text(dir / "README.md", "edited, not staged\n");
  // A null session_id is accepted here, and the second commit below leaves the field out
  // altogether.
  auto id = on("git_commit", dir, {{"message", "only staged"}, {"session_id", nullptr}}).get<std::string>();
  EXPECT_EQ(id, head(dir));
  // README.md was edited but not added, so the commit must still hold the old text. Taking the
  // working tree instead of the index would break this.
  EXPECT_EQ(git(dir, {"show", "HEAD:README.md"}), "hello");
  EXPECT_EQ(git(dir, {"show", "HEAD:staged.txt"}), "s");
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%s"}), "only staged");
  // Nothing staged: the same tree is committed again.
  git(dir, {"checkout", "-q", "README.md"});
  // Checking out README.md dropped the edit, so index and HEAD agree. The commit is made all the
  // same instead of being refused as empty.
  auto again = on("git_commit", dir, {{"message", "empty"}}).get<std::string>();
  // Compares the trees, since two commits with the same content still have different ids.
  EXPECT_EQ(git(dir, {"rev-parse", again + "^{tree}"}), git(dir, {"rev-parse", id + "^{tree}"}));
}

TEST_F(GitWorkingTreeTest, MergeOutcomes) {
  auto dir = repo("w");
  auto base = head(dir);
  git(dir, {"branch", "behind"});
  git(dir, {"checkout", "-q", "-b", "ahead"});
  auto ahead = commit_file(dir, "a.txt", "a\n", "ahead");
  git(dir, {"checkout", "-q", "main"});

  // Up to date: HEAD's commit, nothing moves.
  EXPECT_EQ(on("git_merge_branch", dir, {{"branch_name", "behind"}}), base);
  // A fast-forward whose checkout would overwrite a local edit stops before moving.
  write_text(dir / "a.txt", "local\n");
  EXPECT_THAT(error_on("git_merge_branch", dir, {{"branch_name", "ahead"}}), StartsWith("Git error: Failed to checkout: "));
  EXPECT_EQ(head(dir), base);
  std::filesystem::remove(dir / "a.txt");
  // With the local a.txt gone the same call succeeds. It returns the id of ahead itself, so no
  // merge commit was added.
  EXPECT_EQ(on("git_merge_branch", dir, {{"branch_name", "ahead"}}), ahead);
  EXPECT_EQ(head(dir), ahead);

  // A normal merge writes a merge commit: HEAD first, the merged branch second.
  git(dir, {"checkout", "-q", "-b", "side", base});
  auto side = commit_file(dir, "b.txt", "b\n", "side");
  git(dir, {"checkout", "-q", "main"});
  auto merged = on("git_merge_branch", dir, {{"branch_name", "side"}}).get<std::string>();
  // The format prints the parent ids on one line and the subject on the next, so one comparison
  // checks parents, their order and the message.
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%P%n%s", merged}), ahead + " " + side + "\nMerge branch 'side' into main");

  EXPECT_THAT(error_on("git_merge_branch", dir, {{"branch_name", "nope"}}), StartsWith("Git error: Branch 'nope' not found: "));

  // From the base: origin's copy when there is an origin, whatever the local branch holds.
  add_origin(dir);
  // work starts at base, an ancestor of origin's main, so the merge can simply move the branch to
  // merged. After the reset below, an own commit makes the two diverge and forces a merge commit.
  git(dir, {"checkout", "-q", "-b", "work", base});
  EXPECT_EQ(on("git_merge_from_base", dir, {{"base_branch", "main"}}), merged);  // fast-forward
  git(dir, {"reset", "-q", "--hard", base});
  commit_file(dir, "w.txt", "w\n", "work");
  auto m = on("git_merge_from_base", dir, {{"base_branch", "main"}}).get<std::string>();
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%s", m}), "Merge remote branch 'origin/main' into work");
}

// main and feature both change c.txt and d.txt; the merge stops on both.
class GitConflictCommandTest : public GitCommandTest {
 protected:
  void SetUp() override {
    // The merge tool's temporary files are reached through static functions and not through this
    // fixture. They are cleared before and after each test so that none carry over.
    environment::GitService::cleanup_merge_temp_files();
    dir_ = repo("w");
    write_text(dir_ / "c.txt", "base\n");
    // commit_file also commits the c.txt written just before. The same pattern on each side makes
    // both files conflict.
    commit_file(dir_, "d.txt", "base d\n", "base");
    git(dir_, {"checkout", "-q", "-b", "feature"});
    write_text(dir_ / "c.txt", "theirs\n");
    commit_file(dir_, "d.txt", "theirs d\n", "feature");
    git(dir_, {"checkout", "-q", "main"});
    write_text(dir_ / "c.txt", "ours\n");
    ours_ = commit_file(dir_, "d.txt", "ours d\n", "main");
    theirs_ = git(dir_, {"rev-parse", "feature"});
    // The call fails but leaves the merge in progress, with the conflicts recorded in the
    // repository. That state is the starting point of each test in this suite.
    EXPECT_EQ(error_on("git_merge_branch", dir_, {{"branch_name", "feature"}}),
              "Git error: CONFLICT: Merge has conflicts that need to be resolved.");
  }
  void TearDown() override { environment::GitService::cleanup_merge_temp_files(); }
  stdfs::path dir_;
  // The tips of main and feature before the merge, later expected as first and second parent of
  // the merge commit.
  std::string ours_, theirs_;
};

TEST_F(GitConflictCommandTest, ListResolveEachWayAndComplete) {
  EXPECT_EQ(on("git_get_conflicts", dir_), Json({"c.txt", "d.txt"}));
  EXPECT_EQ(error_on("git_complete_merge", dir_, {{"message", "m"}}),
            "Git error: Cannot complete merge: unresolved conflicts remain.");

  // The strategy names are case-sensitive, so "Ours" is unknown.
  EXPECT_EQ(error_on("git_resolve_conflict", dir_, {{"file_path", "c.txt"}, {"strategy", "Ours"}}),
            "Git error: Unknown conflict resolution strategy: 'Ours'. Use 'ours', 'theirs', or 'accept'.");
  // The file really exists next to the repository, so the error comes from the path leaving the
  // repository and not from a missing file.
  write_text(path("x"), "outside\n");
  EXPECT_EQ(error_on("git_resolve_conflict", dir_, {{"file_path", "../x"}, {"strategy", "ours"}}),
            "Git error: Access denied: path is outside repository");
  // Neither refused call resolved anything: both files are still in conflict.
  EXPECT_EQ(on("git_get_conflicts", dir_), Json({"c.txt", "d.txt"}));

  on("git_resolve_conflict", dir_, {{"file_path", "c.txt"}, {"strategy", "theirs"}});
  EXPECT_EQ(read_text(dir_ / "c.txt"), "theirs\n");
  // Staged now: no conflict side is left to take.
  EXPECT_EQ(error_on("git_resolve_conflict", dir_, {{"file_path", "c.txt"}, {"strategy", "ours"}}),
            "Git error: No 'ours' version found for conflict");
  EXPECT_EQ(on("git_get_conflicts", dir_), Json({"d.txt"}));
  write_text(dir_ / "d.txt", "hand merged\n");
  // "accept" takes the file as it stands in the working tree, here the text written by hand, and
  // marks the conflict as resolved.
  on("git_resolve_conflict", dir_, {{"file_path", "d.txt"}, {"strategy", "accept"}});
  EXPECT_EQ(on("git_get_conflicts", dir_), Json::array());

  auto id = on("git_complete_merge", dir_, {{"message", "merged by hand"}}).get<std::string>();
  // %B prints the whole message, so this also shows that the given text was used unchanged.
  EXPECT_EQ(git(dir_, {"log", "-1", "--format=%P%n%B", id}), ours_ + " " + theirs_ + "\nmerged by hand");
  EXPECT_EQ(git(dir_, {"show", "HEAD:d.txt"}), "hand merged");
  // While MERGE_HEAD exists, git treats the merge as still running, and the next commit would get
  // a second parent.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".git/MERGE_HEAD"));
}

TEST_F(GitConflictCommandTest, AbortKeepsUntrackedFiles) {
  write_text(dir_ / "untracked.txt", "keep me\n");
  on("git_abort_merge", dir_);
  // Tracked files go back to the content of main's last commit, without conflict markers.
  EXPECT_EQ(read_text(dir_ / "c.txt"), "ours\n");
  EXPECT_EQ(read_text(dir_ / "untracked.txt"), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".git/MERGE_HEAD"));
  EXPECT_EQ(on("git_get_conflicts", dir_), Json::array());
}

TEST_F(GitWorkingTreeTest, RebaseRefusesOptionLikeBasesAndIntegrateChoosesRebaseOrMerge) {
  auto dir = repo("w");
  // If this base reached git as an option, --exec would run the command and create a file x. The
  // test wants the error and also checks that no such file appeared.
  EXPECT_THAT(error_on("git_rebase", dir, {{"base_branch", "--exec=touch x"}}), StartsWith("Git error: Rebase failed"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  auto bare = add_origin(dir);
  // The base moves on origin.
  auto other = path("other");
  git(path(""), {"clone", "-q", bare.string(), other.string()});
  git(other, {"config", "user.name", "Other"});
  git(other, {"config", "user.email", "o@example.com"});
  commit_file(other, "base.txt", "1\n", "base moves");
  // origin's main is now one commit ahead, which gives the feature branch something to take in.
  git(other, {"push", "-q", "origin", "main"});

  // Feature branch at 0 behind its own remote counterpart: rebased onto origin/main.
  git(dir, {"checkout", "-q", "-b", "feature"});
  commit_file(dir, "f.txt", "f\n", "feature work");
  git(dir, {"push", "-q", "-u", "origin", "feature"});
  git(dir, {"fetch", "-q", "origin"});
  // feature was just pushed, so it is 0 commits behind origin/feature and the rebase is chosen.
  on("git_integrate_from_base", dir, {{"base_branch", "main"}});
  EXPECT_EQ(git(dir, {"rev-list", "--count", "--merges", "HEAD"}), "0");
  // The single feature commit now sits directly on origin/main, and there is no merge commit in
  // the history.
  EXPECT_EQ(git(dir, {"rev-parse", "HEAD~1"}), git(dir, {"rev-parse", "origin/main"}));

  // Above 0 behind (someone pushed to origin/feature): merged instead.
  git(other, {"fetch", "-q", "origin"});
  git(other, {"checkout", "-q", "-b", "feature", "origin/feature"});
  // The rebase gave the local feature commit a new id. origin/feature still has the old one and
  // now g.txt as well, so the local branch is 2 commits behind it.
  commit_file(other, "g.txt", "g\n", "remote feature work");
  git(other, {"push", "-q", "origin", "feature"});
  git(other, {"checkout", "-q", "main"});
  git(other, {"pull", "-q", "--ff-only", "origin", "main"});
  // origin's main has to move again. Otherwise there would be nothing left to merge into the
  // feature branch.
  commit_file(other, "base2.txt", "2\n", "base moves again");
  git(other, {"push", "-q", "origin", "main"});
  git(dir, {"fetch", "-q", "origin"});
  auto id = on("git_integrate_from_base", dir, {{"base_branch", "main"}}).get<std::string>();
  EXPECT_EQ(id, head(dir));
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%s"}), "Merge remote branch 'origin/main' into feature");
}

// ----- repository facts ---------------------------------------------------------------------------

TEST_F(GitCommandTest, FileInfoAndBinaryReads) {
  auto dir = repo("w");
  write_text(dir / "empty", "");
  std::string late(9000, 'a');
  // The zero byte sits at offset 8500, and the file is still reported as text, while a zero at
  // offset 2 makes a file binary. So just the beginning of a file is examined.
  late[8500] = '\0';
  write_text(dir / "late_zero", late);
  std::string early = "ab";
  // Appended on its own because a string built from a C literal would end at the zero byte.
  early += '\0';
  write_text(dir / "early_zero", early);
  std::filesystem::create_directories(dir / "sub");

  EXPECT_EQ(on("git_file_info", dir, {{"file_path", "empty"}}), Json({{"size", 0}, {"is_binary", false}}));
  EXPECT_EQ(on("git_file_info", dir, {{"file_path", "late_zero"}}), Json({{"size", 9000}, {"is_binary", false}}));
  EXPECT_EQ(on("git_file_info", dir, {{"file_path", "early_zero"}}), Json({{"size", 3}, {"is_binary", true}}));
  struct stat st {};
  // The size of a directory depends on the file system, so the expected number is read from the
  // system instead of written down.
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(on("git_file_info", dir, {{"file_path", "sub"}}),
            Json({{"size", static_cast<uint64_t>(st.st_size)}, {"is_binary", false}}));

  EXPECT_EQ(on("git_read_binary_file", dir, {{"file_path", "empty"}}), "");
  // The content comes back as base64. The three bytes 'a', 'b' and zero make exactly four
  // characters, so no padding follows, and the zero byte is kept.
  EXPECT_EQ(on("git_read_binary_file", dir, {{"file_path", "early_zero"}}), "YWIA");
  write_text(path("secret"), "s\n");
  EXPECT_EQ(error_on("git_read_binary_file", dir, {{"file_path", "../secret"}}),
            "Git error: Access denied: path is outside repository");
  EXPECT_EQ(error_on("git_file_info", dir, {{"file_path", "../secret"}}),
            "Git error: Access denied: path is outside repository");
}

TEST_F(GitCommandTest, RemoteUrlAndIdentity) {
  auto dir = repo("w");
  git(dir, {"remote", "add", "upstream", "https://example.com/u/r.git"});
  // A remote under another name does not stand in for origin: the answer is null, not an error.
  EXPECT_EQ(on("git_remote_url", dir), Json());
  git(dir, {"remote", "add", "origin", "https://example.com/o/r.git"});
  EXPECT_EQ(on("git_remote_url", dir), "https://example.com/o/r.git");

  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(on("git_get_user_config", dir).dump(), R"({"name":"Test User","email":"test@example.com"})");
  on("git_set_user_config", dir, {{"name", ""}, {"email", "new@example.com"}});
  // An empty name is stored as no name and reads back as null. The GIT_AUTHOR_NAME set by the
  // fixture does not fill the gap.
  EXPECT_EQ(on("git_get_user_config", dir).dump(), R"({"name":null,"email":"new@example.com"})");
  on("git_set_user_config", dir, {{"name", "N"}});  // e-mail absent: removed
  EXPECT_EQ(on("git_get_user_config", dir).dump(), R"({"name":"N","email":null})");
}

TEST_F(GitCommandTest, BranchDetection) {
  auto dir = repo("w");
  // The second place is null when a single candidate branch exists.
  EXPECT_EQ(on("git_detect_branches", dir), Json({"main", nullptr}));
  git(dir, {"branch", "develop"});
  EXPECT_EQ(on("git_detect_branches", dir), Json({"develop", "main"}));

  auto bare = add_origin(dir);
  auto other = path("other");
  git(path(""), {"clone", "-q", bare.string(), other.string()});
  // production is created on origin alone, so this clone learns of it through the fetch. It then
  // takes the second place from main.
  git(other, {"push", "-q", "origin", "main:production"});
  git(dir, {"fetch", "-q", "origin"});
  EXPECT_EQ(on("git_detect_branches", dir), Json({"develop", "production"}));

  auto none = path("none");
  // No commit has been made here, so no branch really exists yet. The answer is still main instead
  // of an error.
  environment::testing::init_repo(none);
  EXPECT_EQ(on("git_detect_branches", none), Json({"main", nullptr}));

  auto gone = path("gone");
  // A missing folder is reported with its path and without the "Git error: " prefix that the other
  // failures here carry.
  EXPECT_EQ(error_on("git_detect_branches", gone),
            "The repository folder is missing on disk (" + gone.string() +
                "). Restore the folder, or remove the project and import it again.");
}

// ----- the viewer ---------------------------------------------------------------------------------

TEST_F(GitCommandTest, ViewerPagesSearchAndRefs) {
  auto dir = repo("w");
  for (int i = 0; i < 4; ++i) commit_file(dir, "f.txt", std::to_string(i), "change " + std::to_string(i));
  // The repository has 5 commits, the initial one and four changes. Offset 10 lies past the end,
  // which gives an empty page but still the full count.
  auto page = on("git_commit_log", dir, {{"offset", 10}, {"limit", 5}});
  EXPECT_EQ(page["commits"], Json::array());
  EXPECT_EQ(page["total_count"], 5);
  EXPECT_EQ(page["has_more"], false);

  auto id = head(dir);
  std::string prefix = id.substr(0, 9);
  // An upper-case prefix must still find the commit, although git writes ids in lower case. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  page = on("git_commit_log", dir, {{"search", prefix}});
  ASSERT_EQ(page["commits"].size(), 1u);
  EXPECT_EQ(page["commits"][0]["oid"], id);

  // The application's own configuration branch is hidden from the graph and its labels.
  git(dir, {"checkout", "-q", "--orphan", "vornelith/config"});
  // An orphan branch starts with the old files still in the index. Removing them leaves the
  // configuration commit with its own file alone.
  git(dir, {"rm", "-q", "-rf", "."});
  auto config = commit_file(dir, ".vorn/project.yaml", "x: 1\n", "config");
  git(dir, {"checkout", "-q", "main"});
  page = on("git_commit_log", dir);
  // Still 5: the configuration commit is neither counted nor listed, though its branch exists.
  EXPECT_EQ(page["total_count"], 5);
  for (const auto& c : page["commits"]) {
    EXPECT_NE(c["oid"], config);
    for (const auto& r : c["refs"]) EXPECT_NE(r, "vornelith/config");
  }

  // A branch on origin and locally: origin's copy is walked.
  add_origin(dir);
  // Made after add_origin has pushed main, so local main is one commit ahead of origin/main. The
  // first commit listed must still be id, not this one.
  commit_file(dir, "local.txt", "l\n", "local only");
  page = on("git_commit_log", dir, {{"branch", "main"}});
  EXPECT_EQ(page["commits"][0]["oid"], id);
  EXPECT_THAT(error_on("git_commit_log", dir, {{"branch", "nowhere"}}),
              StartsWith("Git error: Cannot resolve ref 'nowhere': "));
  auto refs = on("git_list_refs", dir);
  for (const auto& r : refs) EXPECT_NE(r["name"], "vornelith/config");
  auto ab = on("git_branch_ahead_behind", dir, {{"source", "main"}, {"target", "main"}});
  EXPECT_EQ(ab, Json({{"ahead", 0}, {"behind", 0}}));
}

TEST_F(GitCommandTest, ViewerBlameContentsAndDiffs) {
  auto dir = repo("w");
  // Keeps git from converting line ends, so the carriage returns really get into the repository.
  git(dir, {"config", "core.autocrlf", "false"});
  auto first = commit_file(dir, "crlf.txt", "one\r\ntwo\r\n", "crlf");
  auto blame = on("git_blame_file", dir, {{"file_path", "crlf.txt"}});
  ASSERT_EQ(blame.size(), 2u);
  // Blame returns a line without its line end, including the carriage return. The plain file read
  // below keeps "\r\n" as stored.
  EXPECT_EQ(blame[0]["content"], "one");
  EXPECT_EQ(blame[1]["content"], "two");
  EXPECT_EQ(blame[1]["oid"], first);

  auto second = commit_file(dir, "crlf.txt", "one\r\nthree\r\n", "edit");
  EXPECT_THAT(on("git_commit_file_diff", dir, {{"oid", second}, {"file_path", "crlf.txt"}}).get<std::string>(),
              HasSubstr("+three"));
  EXPECT_EQ(on("git_read_file_at_rev", dir, {{"rev", "HEAD~1"}, {"file_path", "crlf.txt"}})["text"], "one\r\ntwo\r\n");
  auto diff = on("git_diff_between_refs", dir,
                 {{"base_ref", first}, {"head_ref", second}, {"file_path", "crlf.txt"}, {"context_lines", 0}});
  EXPECT_THAT(diff.get<std::string>(), HasSubstr("-two"));
  // Lists the whole tree of the commit: README.md is there although this commit did not touch it.
  EXPECT_EQ(on("git_list_files_at_commit", dir, {{"oid", second}}), Json({"README.md", "crlf.txt"}));
  EXPECT_EQ(on("git_commit_detail", dir, {{"oid", second}})["files"][0]["status"], "modified");
  EXPECT_EQ(on("git_file_log", dir, {{"file_path", "crlf.txt"}})["total_count"], 2);

  // The root commit diffs empty content against the file; a misspelled base reads as no file.
  auto semantic = on("git_commit_file_semantic_diff", dir, {{"oid", first}, {"file_path", "crlf.txt"}});
  auto between = on("git_semantic_diff_between_refs", dir,
                    {{"base_ref", "no-such-ref"}, {"head_ref", first}, {"file_path", "crlf.txt"}});
  // Both calls compare nothing with the same file, so the results must be equal. The next line
  // compares another commit, which shows that the result really depends on the input.
  EXPECT_EQ(semantic, between);
  EXPECT_NE(semantic, on("git_commit_file_semantic_diff", dir, {{"oid", second}, {"file_path", "crlf.txt"}}));
}

// ----- merge tools ---------------------------------------------------------------------------------

TEST_F(GitConflictCommandTest, MergeToolsDetectedAndLaunched) {
  auto tools = path("tools");
  auto recorder = [&](const std::string& name) {
    auto out = path(name + ".args");
    // The script prints each argument on its own line into a .tmp file and then renames it. The
    // awaited file thus appears complete, and the test cannot read half of it.
    write_script(tools / name, "printf '%s\\n' \"$@\" > \"" + out.string() + ".tmp\"; mv \"" + out.string() + ".tmp\" \"" +
                                   out.string() + "\"\n");
    return out;
  };
  auto vimdiff = recorder("vimdiff");
  recorder("kdiff3");
  // /usr/bin and /bin stay on the path because the recorder scripts call mv.
  env_.set("PATH", tools.string() + ":/usr/bin:/bin");
  // kdiff3 comes first although its script was created second, so the order does not follow
  // creation.
  EXPECT_EQ(call("git_detect_merge_tools"),
            Json::parse(R"([{"id":"kdiff3","name":"KDiff3","supports_three_way":true},)"
                        R"({"id":"vimdiff","name":"Vimdiff","supports_three_way":true}])"));

  // No setting: the first detected tool.
  auto kdiff3 = path("kdiff3.args");
  on("git_launch_merge_tool", dir_, {{"file_path", "c.txt"}});
  // The command does not wait for the tool to end, so the test waits for the recorded arguments
  // before it reads them.
  ASSERT_TRUE(environment::testing::await_file(kdiff3));
  // Asked for after a launch, when a temporary directory exists and the result can be
  // dereferenced.
  auto dir = *environment::GitService::merge_temp_dir();
  // The tool edits a private copy, written back beneath the work tree when it ends.
  auto merged = (dir / "c.txt.MERGED").string();
  EXPECT_EQ(read_text(kdiff3), (dir / "c.txt.BASE").string() + "\n" + (dir / "c.txt.OURS").string() + "\n" +
                                   (dir / "c.txt.THEIRS").string() + "\n-o\n" + merged + "\n");
  EXPECT_EQ(read_text(dir / "c.txt.THEIRS"), "theirs\n");

  // A program of the user's own, by path: base, ours, theirs, "-o", merged.
  auto mine = recorder("my tool");
  settings::update_settings(*app_.settings, [&](settings::AppConfig& c) { c.merge_tool.linux = (tools / "my tool").string(); });
  on("git_launch_merge_tool", dir_, {{"file_path", "c.txt"}});
  ASSERT_TRUE(environment::testing::await_file(mine));
  // The same file launched again gets the same temporary paths, so both recordings match.
  EXPECT_EQ(read_text(mine), read_text(kdiff3));

  // Nothing set and nothing found.
  settings::update_settings(*app_.settings, [&](settings::AppConfig& c) { c.merge_tool.linux.clear(); });
  // This folder was not created, so no tool can be found on the path. With the setting cleared as
  // well, the launch has nothing to fall back on.
  env_.set("PATH", path("empty").string());
  EXPECT_EQ(error_on("git_launch_merge_tool", dir_, {{"file_path", "c.txt"}}),
            "Git error: No merge tool configured or detected. Configure one in Settings.");
  (void)vimdiff;
}

}  // namespace
}  // namespace vornelith::testing
