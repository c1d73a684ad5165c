#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../ruzorivuv/session_worktree_fixture.hpp"
#include "common/error.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/unified_diff.hpp"
#include "workspace/checkpoint_staging.hpp"
#include "workspace/workspace_status.hpp"

namespace vornelith::workspace {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;
using testing::make_commit;
using testing::set_ref;
using testing::write_file;

class WorkspaceStatusTest : public testing::SessionWorktreeTest {
 protected:
  void SetUp() override {
    SessionWorktreeTest::SetUp();
    wt = ruzorivuv::worktree::materialize_session_worktree(bare, store_home, sid);
  }
  std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.message();
    }
    return "ok";
  }
  stdfs::path wt;
};

TEST_F(WorkspaceStatusTest, VornRuntimeFilesAreNeverCounted) {
  write_file(wt / ".vorn" / "runtime.json", "{}\n");
  auto status = git_status_for_ruzorivuv_worktree(wt, sid);
  EXPECT_EQ(status["changeCount"], 0);
  EXPECT_EQ(status["changedFiles"], Json::array());
  write_file(wt / "src" / "a.txt", "changed\n");
  write_file(wt / "new.txt", "n\n");
  status = git_status_for_review_worktree(wt);
  EXPECT_EQ(status.dump(),
            R"({"changeCount":2,"hasPublishableWork":false,"changedFiles":[{"path":"new.txt","status":"untracked"},)"
            R"({"path":"src/a.txt","status":"modified"}],"unlistedChangeCount":0})");
  EXPECT_TRUE(is_visible_path(".vornx"));
  EXPECT_FALSE(is_visible_path(".vorn"));
}

// One answer lists what the agent's status tool lists: the first changes up to kListedFiles files
// and kListedBytes of their paths, in the status's order, the rest counted; changeCount stays the
// whole. A name that is not UTF-8 is listed as the diff names it.
TEST_F(WorkspaceStatusTest, AStatusListsWhatOneAnswerHoldsAndCountsTheRest) {
  const std::string deep = std::string(240, 'd') + "/" + std::string(240, 'e') + "/" + std::string(240, 'f') + "/" +
                           std::string(240, 'g') + "/";
  struct Case {
    const char* name;
    size_t files;
    std::string dir;  // where they are written
    size_t listed;
  };
  const std::vector<Case> cases = {
      {"short paths past the count", kListedFiles + 200, "many/", kListedFiles},
      {"long paths past the bytes", 300, deep, kListedBytes / (deep.size() + std::string("f0000.txt").size())},
      {"as many as it lists", kListedFiles, "all/", kListedFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(wt / "many");
    stdfs::remove_all(wt / "all");
    stdfs::remove_all(wt / deep.substr(0, 240));
    auto name = [](size_t i) { return fmt::format("f{:04}.txt", i); };
    for (size_t i = 0; i < c.files; ++i) write_file(wt / (c.dir + name(i)), "x\n");
    const Json status = git_status_for_ruzorivuv_worktree(wt, sid);
    EXPECT_EQ(status["changeCount"], c.files);
    ASSERT_EQ(status["changedFiles"].size(), c.listed);
    EXPECT_EQ(status["unlistedChangeCount"], c.files - c.listed);
    EXPECT_EQ(status["changedFiles"].front()["path"], c.dir + name(0));
    EXPECT_EQ(status["changedFiles"].back()["path"], c.dir + name(c.listed - 1));
  }
  stdfs::remove_all(wt / "all");
  write_file(wt / "odd" / "bad2\xff", "x\n");
  EXPECT_EQ(git_status_for_review_worktree(wt)["changedFiles"],
            Json::parse(R"([{"path":"odd/bad2\uFFFD","status":"untracked"}])"));
}

TEST_F(WorkspaceStatusTest, PublishableWorkRule) {
  const std::string line_ref = line("lllllllllllll");
  const std::string published = ruzorivuv::worktree::published_ref_name(sid);
  git_oid plain = make_commit(repo.get(), {{"README", "base\n"}}, {c2}, std::nullopt, "plain user commit\n");
  struct Case {
    const char* name;
    git_oid head;
    std::optional<git_oid> published_at;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no published ref, system commit", c2, std::nullopt, true},
      {"no published ref, plain commit", plain, std::nullopt, false},
      {"published at HEAD", c2, c2, false},
      {"published elsewhere, plain commit", plain, c2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_ref(repo.get(), line_ref, c.head);
    if (c.published_at) {
      set_ref(repo.get(), published, *c.published_at);
    } else {
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, repo.get(), published.c_str()) == 0) {
        git_reference_delete(r);
        git_reference_free(r);
      }
    }
    EXPECT_EQ(ruzorivuv_has_publishable_work(wt, sid), c.expected);
    EXPECT_EQ(git_status_for_ruzorivuv_worktree(wt, sid)["hasPublishableWork"], c.expected);
  }
  // A worktree on a temporary WIP-update line never has publishable work.
  set_ref(repo.get(), line("wipupdate0001"), c2);
  set_worktree_head(sid, line("wipupdate0001"));
  EXPECT_FALSE(ruzorivuv_has_publishable_work(wt, sid));
}

TEST_F(WorkspaceStatusTest, WorkspaceDiffAgainstHead) {
  write_file(wt / "fresh.py", "x = 1\n");
  Json fresh = ruzorivuv_workspace_diff(wt, "fresh.py", std::string("unified"));
  EXPECT_EQ(fresh, codec::encode(semantic_diff::compute_unified_diff("fresh.py", "", "x = 1\n", 3)));
  stdfs::remove(wt / "src" / "b.txt");
  EXPECT_EQ(ruzorivuv_workspace_diff(wt, "src/b.txt", std::nullopt),
            codec::encode(semantic_diff::compute_semantic_diff("src/b.txt", "b\n", "")));
  EXPECT_EQ(error_of([&] { ruzorivuv_workspace_diff(wt, "../x", std::nullopt); }),
            "invalid_operation: Path traversal rejected");
}

// Directories nested 2,000 deep (a path longer than the system's): the status answers naming the
// directory where the walk stops; a file's diff answers as ever; ignored, the directory is no
// matter.
TEST_F(WorkspaceStatusTest, DirectoriesNestedTooDeepAreNamed) {
  ASSERT_TRUE(testing::make_nested_dirs(wt / "deep", 2000));
  write_file(wt / "src" / "a.txt", "changed\n");
  std::string named = "deep";
  for (size_t depth = 1; depth <= kMaxStagedDirectoryDepth; ++depth) named += "/d";
  const std::string tail = ": the directory " + named + " is nested deeper than 99 directories";
  EXPECT_EQ(error_of([&] { git_status_for_ruzorivuv_worktree(wt, sid); }),
            "invalid_operation: ruzorivuv worktree status failed" + tail);
  EXPECT_EQ(error_of([&] { git_status_for_review_worktree(wt); }),
            "invalid_operation: review worktree status failed" + tail);
  EXPECT_EQ(error_of([&] { ruzorivuv_workspace_diff(wt, "src/a.txt", std::string("unified")); }), "ok");
  write_file(wt / ".gitignore", "deep/\n");
  EXPECT_EQ(git_status_for_review_worktree(wt)["changeCount"], 2);
  EXPECT_TRUE(testing::remove_nested_dirs(wt / "deep"));
}

TEST_F(WorkspaceStatusTest, CheckpointDiffsAndSummary) {
  git_oid binary = make_commit(repo.get(), {{"README", "base\n"}, {"img.bin", std::string("a\0b", 3)}}, {base},
                               std::nullopt, "bin\n");
  git_oid renamed = make_commit(repo.get(), {{"README", "base\n"}, {"src/z.txt", "one\n"}, {".vorn/x", "y"}}, {c1},
                                std::nullopt, "rename\n");
  EXPECT_EQ(ruzorivuv_checkpoint_file_diff(wt, hex(binary), "img.bin", std::nullopt).dump(),
            R"({"isBinary":true,"filePath":"img.bin"})");
  EXPECT_EQ(ruzorivuv_checkpoint_diff_summary(wt, hex(renamed)).dump(),
            R"({"changeCount":2,"hasPublishableWork":false,"changedFiles":[{"path":"src/a.txt","status":"deleted"},)"
            R"({"path":"src/z.txt","status":"added"}]})");
  auto root_summary = ruzorivuv_checkpoint_diff_summary(wt, hex(base));
  EXPECT_EQ(root_summary["changedFiles"], Json::parse(R"([{"path":"README","status":"added"}])"));
  // Only exactly "unified" selects the unified form.
  const std::string c2_hex = hex(c2);
  EXPECT_EQ(ruzorivuv_checkpoint_file_diff(wt, c2_hex, "src/a.txt", std::string("Unified")),
            codec::encode(semantic_diff::compute_semantic_diff("src/a.txt", "one\n", "two\n")));
  EXPECT_EQ(ruzorivuv_checkpoint_file_diff(wt, c2_hex, "src/a.txt", std::string("unified")),
            codec::encode(semantic_diff::compute_unified_diff("src/a.txt", "one\n", "two\n", 3)));
  EXPECT_EQ(ruzorivuv_checkpoint_file_diff(wt, c2_hex, "no/such/file", std::string("unified")),
            codec::encode(semantic_diff::compute_unified_diff("no/such/file", "", "", 3)));
  for (std::string bad : {std::string("not-hex"), std::string(40, 'f')}) {
    EXPECT_EQ(error_of([&] { ruzorivuv_checkpoint_diff_summary(wt, bad); }), "not_found: Checkpoint not found: " + bad);
    EXPECT_EQ(error_of([&] { ruzorivuv_checkpoint_file_diff(wt, bad, "README", std::nullopt); }),
              "not_found: Checkpoint not found: " + bad);
  }
}

TEST_F(WorkspaceStatusTest, PublishedOidFromTheBareStore) {
  EXPECT_EQ(read_session_published_oid_from_bare(bare, sid), std::nullopt);
  set_ref(repo.get(), ruzorivuv::worktree::published_ref_name(sid), c1);
  EXPECT_EQ(read_session_published_oid_from_bare(bare, sid), hex(c1));
  EXPECT_EQ(read_session_published_oid_from_bare(bare / "missing", sid), std::nullopt);
}

}  // namespace
}  // namespace vornelith::workspace
