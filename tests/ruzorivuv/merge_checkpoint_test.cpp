// Merging a checkpoint of another line into a session worktree: validation, the three-way merge
// over the worktree's files, writing the results, finalizing the merge checkpoint, and the paths
// and links that must never lead outside the worktree.

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/time.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/merge_checkpoint.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/vorn_git.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_worktree_fixture.hpp"

namespace vornelith::ruzorivuv::merge {
namespace {

namespace stdfs = std::filesystem;
using testing::dir_files;
using testing::kind_message;
using testing::make_commit;
using testing::read_file;
using testing::ref_target;
using testing::raw_tree;
using testing::set_ref;
using testing::write_file;
using worktree::published_ref_name;
using Files = std::map<std::string, std::string>;

git_oid commit_of_tree(git_repository* repo, const git_oid& tree_id, const git_oid& parent) {
  git_tree* tree = nullptr;
  EXPECT_EQ(git_tree_lookup(&tree, repo, &tree_id), 0);
  git_commit* p = nullptr;
  EXPECT_EQ(git_commit_lookup(&p, repo, &parent), 0);
  git_signature* sig = nullptr;
  git_signature_new(&sig, "T", "t@example.invalid", 1700000000, 0);
  git_oid id;
  const git_commit* parents[1] = {p};
  EXPECT_EQ(git_commit_create(&id, repo, nullptr, sig, sig, nullptr, "crafted\n", tree, 1, parents), 0);
  git_signature_free(sig);
  git_commit_free(p);
  git_tree_free(tree);
  return id;
}

class MergeTest : public testing::SessionWorktreeTest {
 protected:
  void SetUp() override {
    SessionWorktreeTest::SetUp();
    w = worktree::materialize_session_worktree(bare, store_home, sid);
    // Another line from c1: README extended, a new file, a conflicting edit of src/a.txt,
    // src/b.txt... absent on both sides, and a change under .vorn/ that must never come over.
    source = make_commit(repo.get(),
                         {{"README", "base\nsource line\n"},
                          {"src/a.txt", "source\n"},
                          {"src/new.txt", "new\n"},
                          {".vorn/state", "theirs"}},
                         {c1}, std::nullopt, kind_message("source"));
    set_ref(repo.get(), line("sssssssssssss"), source);
  }
  Files work_files() {
    Files f = dir_files(w);
    f.erase(".git");
    return f;
  }
  std::string error_message(const std::function<void()>& f, std::string* code = nullptr) {
    try {
      f();
    } catch (const Error& e) {
      if (code) *code = std::string(e.code_name());
      return e.message();
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  stdfs::path w;
  git_oid source{};
};

TEST_F(MergeTest, Rejections) {
  using K = MergeRejection::Kind;
  git_oid unrelated = make_commit(repo.get(), {{"other", "x"}}, {}, std::nullopt, kind_message("root"));
  set_ref(repo.get(), line("uuuuuuuuuuuua"), unrelated);
  git_oid only_temporary = make_commit(repo.get(), {{"t", "t"}}, {c2}, std::nullopt, kind_message("temp"));
  set_ref(repo.get(), line("wipupdate0000000000000"), only_temporary);
  struct Case {
    git_oid target, source;
    K kind;
    std::string message;
  } cases[] = {
      {c2, c2, K::SameCheckpoint, "Cannot merge a checkpoint with itself."},
      {c2, only_temporary, K::NotReachable,
       "Checkpoint " + environment::oid_to_hex(only_temporary) + " is not reachable from this session's line refs."},
      {only_temporary, c1, K::NotReachable,
       "Checkpoint " + environment::oid_to_hex(only_temporary) + " is not reachable from this session's line refs."},
      {c2, unrelated, K::NoCommonAncestor, "Cannot merge - the source and destination share no common ancestor."},
      {c1, c2, K::SourceDescendsFromTarget,
       "The source descends from the destination - use Restore to fast-forward instead of merge."},
      {c2, c1, K::NothingToMerge, "Nothing to merge - the destination already contains every change in the source."},
  };
  for (const auto& c : cases) {
    auto result = validate_ruzorivuv_merge(bare, sid, c.target, c.source);
    ASSERT_TRUE(std::holds_alternative<MergeRejection>(result)) << c.message;
    EXPECT_EQ(std::get<MergeRejection>(result).kind, c.kind);
    EXPECT_EQ(std::get<MergeRejection>(result).message(), c.message);
  }
  // The same checkpoint is refused before the store is even opened.
  auto same = validate_ruzorivuv_merge(home.home() / "nowhere", sid, c2, c2);
  EXPECT_EQ(std::get<MergeRejection>(same).kind, K::SameCheckpoint);
  auto ok = validate_ruzorivuv_merge(bare, sid, c2, source);
  ASSERT_TRUE(std::holds_alternative<git_oid>(ok));
  EXPECT_EQ(std::get<git_oid>(ok), c1);
}

TEST_F(MergeTest, PrepareApplyAndFinalize) {
  write_file(w / ".vorn/local", "mine");
  write_file(w / "only-ours.txt", "untouched\n");
  Files before = work_files();
  MergeOutcome out = merge_three_way_into_worktree(bare, w, c1, source);
  EXPECT_EQ(work_files(), before);  // reading only
  EXPECT_EQ(out.base_id, environment::oid_to_hex(c1));
  std::vector<std::string> paths;
  for (const auto& f : out.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"README", "src/a.txt", "src/new.txt"}));
  EXPECT_EQ(out.conflict_paths, std::vector<std::string>{"src/a.txt"});
  EXPECT_EQ(out.files[0].content, "base\nsource line\n");
  EXPECT_EQ(out.files[0].description, "only theirs changed; ours matches base");
  EXPECT_TRUE(out.files[0].clean);
  EXPECT_EQ(out.files[2].structural_case, semantic_merge::StructuralCase::TheirsAdded);
  ASSERT_TRUE(out.files[1].content);
  EXPECT_NE(out.files[1].content->find("<<<<<<< ours"), std::string::npos);

  apply_merged_files(w, out.files);
  EXPECT_EQ(read_file(w / "README"), "base\nsource line\n");
  EXPECT_EQ(read_file(w / "src/new.txt"), "new\n");
  EXPECT_NE(read_file(w / "src/a.txt").find(">>>>>>> theirs"), std::string::npos);
  EXPECT_EQ(read_file(w / "only-ours.txt"), "untouched\n");

  // The user resolves; the merge checkpoint lands on the line.
  write_file(w / "src/a.txt", "resolved\n");
  write_file(store_home / "session-state" / sid / "scrollback", "old scrollback");
  FinalizeInputs in;
  in.expected_tip = c2;
  in.source = source;
  in.title = "  Merge the other line ";
  in.description = " ";
  in.recording_start_ms = unix_millis_now() - 5000;
  in.scrollback = "scrollback at merge";
  in.recording_chunk = std::string_view("{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": 1}\n[0.5, \"o\", \"x\"]\n");
  git_oid merged = finalize_ruzorivuv_merge(store_home, sid, in);
  EXPECT_EQ(ref_target(repo.get(), line("lllllllllllll")), merged);
  auto c = commit(merged);
  ASSERT_EQ(git_commit_parentcount(c.get()), 1u);
  EXPECT_EQ(*git_commit_parent_id(c.get(), 0), c2);
  std::string message = git_commit_message(c.get());
  std::string head = "Merge the other line\n\nVornelith-Kind: merge\nVornelith-Merged-From-Checkpoint: " +
                     environment::oid_to_hex(source) + "\nVornelith-Dvr-Time-Ms: ";
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  int64_t dvr = std::stoll(message.substr(head.size()));
  EXPECT_GE(dvr, 5000);
  EXPECT_LT(dvr, 600000);
  EXPECT_EQ(message.back(), '\n');
  Files committed = testing::tree_files(repo.get(), *git_commit_tree_id(c.get()));
  EXPECT_EQ(committed.at("src/a.txt"), "resolved\n");
  EXPECT_EQ(committed.at("README"), "base\nsource line\n");
  EXPECT_EQ(committed.count(".vorn/local") + committed.count(".vorn/state"), 0u);
  EXPECT_NE(committed.at(".gitattributes").find("# === Vornelith: do not edit ==="), std::string::npos);
  EXPECT_FALSE(stdfs::exists(w / ".vorn"));
  EXPECT_TRUE(ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(sid, merged)));
  EXPECT_EQ(read_file(store_home / "session-state" / sid / "scrollback"), "scrollback at merge");
  EXPECT_NE(read_file(store_home / "session-state" / sid / "metadata.json").find("\"payloadSource\": \"merge\""),
            std::string::npos);

  // Without a description or a recording start the message has neither.
  EXPECT_EQ(merge_commit_message("T", "\n", source, std::nullopt, 0),
            "T\n\nVornelith-Kind: merge\nVornelith-Merged-From-Checkpoint: " + environment::oid_to_hex(source) + "\n");
  EXPECT_EQ(merge_commit_message("T", " d ", source, std::numeric_limits<int64_t>::min(), 1),
            "T\n\nd\n\nVornelith-Kind: merge\nVornelith-Merged-From-Checkpoint: " + environment::oid_to_hex(source) +
                "\nVornelith-Dvr-Time-Ms: 9223372036854775807\n");
}

TEST_F(MergeTest, FinalizeRefusals) {
  write_file(w / ".vorn/local", "mine");
  write_file(w / "src/a.txt", "changed\n");
  FinalizeInputs in;
  in.expected_tip = c2;
  in.source = source;
  in.title = " \t";
  std::string code;
  EXPECT_EQ(error_message([&] { finalize_ruzorivuv_merge(store_home, sid, in); }, &code),
            "merge commit title must not be empty");
  EXPECT_EQ(code, "invalid_operation");

  in.title = "Merge";
  in.expected_tip = c1;
  EXPECT_EQ(error_message([&] { finalize_ruzorivuv_merge(store_home, sid, in); }, &code),
            "ruzorivuv merge: tip changed since prepare (expected " + environment::oid_to_hex(c1) + ", found " +
                environment::oid_to_hex(c2) + "); re-run the merge");
  EXPECT_EQ(code, "invalid_operation");
  EXPECT_EQ(read_file(w / ".vorn/local"), "mine");
  EXPECT_EQ(ref_target(repo.get(), line("lllllllllllll")), c2);

  in.expected_tip = c2;
  set_worktree_head(sid, published_ref_name(sid));
  EXPECT_EQ(error_message([&] { finalize_ruzorivuv_merge(store_home, sid, in); }),
            "ruzorivuv merge: HEAD (" + published_ref_name(sid) + ") is not on a line ref for session " + sid +
                "; cannot finalize merge");
  testing::write_file(bare / "worktrees" / sid / "HEAD", environment::oid_to_hex(c2) + "\n");
  EXPECT_EQ(error_message([&] { finalize_ruzorivuv_merge(store_home, sid, in); }),
            "ruzorivuv merge: worktree HEAD is detached; re-materialize the session worktree before merging.");
  EXPECT_EQ(error_message([&] { finalize_ruzorivuv_merge(store_home, "zzzzzzzzzzzzz", in); }, &code),
            "ruzorivuv merge: worktree " + (store_home / "w/zzzzzzzzzzzzz").string() + " does not exist");
  EXPECT_EQ(code, "internal");
}

// A write of the line killed part-way (its run's lease names the lock it held) left the line's
// lock file: the merge's move removes it, as a checkpoint's does, and the merge stands.
TEST_F(MergeTest, TheLineLockOfAKilledWriteIsRemoved) {
  write_file(w / "src/a.txt", "changed\n");
  FinalizeInputs in;
  in.expected_tip = c2;
  in.source = source;
  in.title = "Merge past a lock";
  const std::string name = line("lllllllllllll");
  const stdfs::path lock = bare / (name + ".lock");
  write_file(lock, "");
  write_file(bare / "vornelith-runs" / "killedwrite00.lease", name + ".lock");
  git_oid merged = finalize_ruzorivuv_merge(store_home, sid, in);
  EXPECT_EQ(ref_target(repo.get(), name), merged);
  EXPECT_FALSE(stdfs::exists(lock));
  EXPECT_FALSE(stdfs::exists(bare / "vornelith-runs" / "killedwrite00.lease"));
}

TEST_F(MergeTest, AFailureWhileWritingTheCheckpointPutsTheTerminalDataBack) {
  stdfs::path state = store_home / "session-state" / sid;
  write_file(state / "scrollback", "before");
  write_file(w / "src/a.txt", "changed\n");
  FinalizeInputs in;
  in.expected_tip = c2;
  in.source = source;
  in.title = "Merge";
  in.scrollback = "during";
  in.recording_chunk = std::string_view("{\"version\": 2, \"width\": 80, \"height\": 24}\n[0.5, \"o\", \"x\"]\n");
  Files state_before = dir_files(state);
  state_before.erase("metadata.json");
  // The k-th file write of the finalize fails, for every k until none is left to fail.
  int failures = 0;
  bool failed_after_commit = false;
  // The commits on `parent` the store holds, whatever names them.
  auto children_of = [&](const git_oid& parent) {
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, repo.get()), 0);
    struct Walk {
      git_repository* repo;
      git_oid parent;
      int found = 0;
    } walk{repo.get(), parent};
    git_odb_foreach(
        odb,
        [](const git_oid* id, void* payload) {
          auto* w = static_cast<Walk*>(payload);
          git_commit* commit = nullptr;
          if (git_commit_lookup(&commit, w->repo, id) != 0) return 0;
          if (git_commit_parentcount(commit) == 1 && git_oid_equal(git_commit_parent_id(commit, 0), &w->parent)) ++w->found;
          git_commit_free(commit);
          return 0;
        },
        &walk);
    git_odb_free(odb);
    return walk.found;
  };
  for (int k = 0; k < 50; ++k) {
    std::optional<git_oid> merged;
    {
      vorn::fault::ScopedFault fault(vorn::fault::Point::FileWrite, k);
      try {
        merged = finalize_ruzorivuv_merge(store_home, sid, in);
      } catch (const Error&) {
      }
    }
    if (merged) break;
    ++failures;
    Files now = dir_files(state);
    now.erase("metadata.json");  // written for the commit, which stays
    EXPECT_EQ(now, state_before) << "failure injected at write " << k;
    // The line moves last: a failure anywhere before leaves it at the tip.
    EXPECT_EQ(ref_target(repo.get(), line("lllllllllllll")), c2) << "a failed merge moved the line, write " << k;
    // A merge commit on the tip was written before the write that failed.
    failed_after_commit = failed_after_commit || children_of(c2) > 0;
  }
  EXPECT_GE(failures, 2);
  EXPECT_TRUE(failed_after_commit);
  EXPECT_EQ(read_file(state / "scrollback"), "during");
}

TEST_F(MergeTest, PathsAndLinksNeverLeadOutside) {
  testing::TempDir outside;
  write_file(outside / "target.txt", "outside stays");

  // Crafted trees: an entry "..", and an entry ".git", below directories of the source.
  git_oid payload = testing::blob(repo.get(), "#!/bin/sh\necho pwned\n");
  git_oid escape = raw_tree(repo.get(), {{"100644", "escape.txt", payload}});
  git_oid dotdot = raw_tree(repo.get(), {{"40000", "..", escape}});
  git_oid hooks = raw_tree(repo.get(), {{"100755", "post-checkout", payload}});
  git_oid dot_git = raw_tree(repo.get(), {{"40000", "hooks", hooks}});
  for (const auto& [name, sub] : std::vector<std::pair<std::string, git_oid>>{{"x", dotdot}, {".git", dot_git}}) {
    git_oid readme = testing::blob(repo.get(), "base\n");
    git_oid top = raw_tree(repo.get(), {{"100644", "README", readme}, {"40000", name, sub}});
    git_oid crafted = commit_of_tree(repo.get(), top, c1);
    std::string message = error_message([&] { merge_three_way_into_worktree(bare, w, c1, crafted); });
    EXPECT_NE(message.find("ruzorivuv merge: unsafe tree path"), std::string::npos) << message;
  }
  for (const char* path : {"../escape.txt", "x/../../escape.txt", ".git/hooks/post-checkout", ".GIT/config", "/abs",
                           "a//b"}) {
    EXPECT_NE(error_message([&] { apply_merged_files(w, {MergedFile{path, "", "pwned", true, std::nullopt}}); })
                  .find("unsafe tree path"),
              std::string::npos)
        << path;
  }
  EXPECT_FALSE(stdfs::exists(w.parent_path() / "escape.txt"));
  EXPECT_FALSE(stdfs::exists(w / ".git/hooks"));

  // A directory of the worktree that is a link leading out: neither read nor written through.
  stdfs::create_directory_symlink(outside.path(), w / "link");
  git_oid into_link = make_commit(repo.get(), {{"README", "base\n"}, {"src/a.txt", "one\n"}, {"link/target.txt", "x"}},
                                  {c1}, std::nullopt, kind_message("into link"));
  EXPECT_NE(error_message([&] { merge_three_way_into_worktree(bare, w, c1, into_link); })
                .find("ruzorivuv merge: read live workspace file link/target.txt"),
            std::string::npos);
  EXPECT_NE(error_message([&] {
              apply_merged_files(w, {MergedFile{"link/target.txt", "", "pwned", true, std::nullopt},
                                     MergedFile{"link/new.txt", "", "pwned", true, std::nullopt}});
            }).find("ruzorivuv merge: create_dir_all link/target.txt"),
            std::string::npos);
  EXPECT_NE(error_message([&] { apply_merged_files(w, {MergedFile{"link/target.txt", "", std::nullopt, true, {}}}); })
                .find("ruzorivuv merge: remove link/target.txt"),
            std::string::npos);
  EXPECT_EQ(dir_files(outside.path()), (Files{{"target.txt", "outside stays"}}));

  // A leaf link: its "ours" is its text, and writing replaces the link, not its target.
  std::string link_text = (outside / "target.txt").string();
  stdfs::create_symlink(link_text, w / "leaf.txt");
  git_oid base_with_leaf =
      make_commit(repo.get(), {{"README", "base\n"}, {"leaf.txt", link_text}}, {c1}, std::nullopt, kind_message("b"));
  git_oid theirs_leaf = make_commit(repo.get(), {{"README", "base\n"}, {"leaf.txt", "theirs\n"}}, {base_with_leaf},
                                    std::nullopt, kind_message("t"));
  MergeOutcome out = merge_three_way_into_worktree(bare, w, base_with_leaf, theirs_leaf);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].description, "only theirs changed; ours matches base");
  apply_merged_files(w, out.files);
  EXPECT_FALSE(stdfs::is_symlink(w / "leaf.txt"));
  EXPECT_EQ(read_file(w / "leaf.txt"), "theirs\n");
  // Removing a leaf link removes the link only.
  stdfs::create_symlink(link_text, w / "gone.txt");
  apply_merged_files(w, {MergedFile{"gone.txt", "", std::nullopt, true, std::nullopt}});
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(w / "gone.txt")));
  EXPECT_EQ(dir_files(outside.path()), (Files{{"target.txt", "outside stays"}}));
}

TEST(DotVornPolicy, ReadsNamesAndSingleKeyObjects) {
  using P = DotVornPolicy;
  struct Case {
    std::string json;
    std::optional<P> policy;
  } cases[] = {
      {R"("ours")", P::Ours},   {R"("theirs")", P::Theirs},   {R"({"fresh": null})", P::Fresh},
      {R"("Ours")", std::nullopt}, {R"({"ours": 1})", std::nullopt}, {R"({"ours": null, "fresh": null})", std::nullopt},
      {R"(3)", std::nullopt},    {R"({"other": null})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.policy) {
      EXPECT_EQ(codec::from_json_text<P>(c.json), *c.policy) << c.json;
    } else {
      try {
        codec::from_json_text<P>(c.json);
        ADD_FAILURE() << c.json;
      } catch (const codec::DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("`ours`, `theirs`, `fresh`"), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_EQ(codec::to_json_text(P::Fresh), "\"fresh\"");
}

}  // namespace
}  // namespace vornelith::ruzorivuv::merge
