// The base-update engine over a real store and session worktree: its records, the claim, the
// replay plan, the replay of checkpoints and the final move of the line.

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_worktree_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::ruzorivuv::base_update {
namespace {

namespace stdfs = std::filesystem;
using environment::oid_to_hex;
using environment::RepoPtr;
using testing::make_commit;
using testing::TempDir;
using testing::read_file;
using testing::ref_target;
using testing::set_ref;
using testing::write_file;
using vorn::payload_ref_name;
using Files = std::map<std::string, std::string>;

// One file of a commit built through an index: any name, any mode.
struct Entry {
  std::string path;
  std::string content;
  uint32_t mode = GIT_FILEMODE_BLOB;
};

template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

class BaseUpdateTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    base = make_commit(repo.get(), {{"README", "base\n"}, {"shared.txt", "1\n2\n3\n"}}, {}, std::string("refs/heads/main"));
    SessionMeta meta;
    meta.short_sid = sid;
    meta.source = "new";
    session_meta::write_to_repo(repo.get(), sid, meta, "session meta");
  }

  std::string line() const { return "refs/vornelith/sessions/" + sid + "/lines/lllllllllllll"; }

  // Checkpoints on top of `parent`, each adding or changing the given files; the line at the last.
  std::vector<git_oid> checkpoints(git_oid parent, const std::vector<Files>& changes) {
    std::vector<git_oid> out;
    Files files = files_of(parent);
    for (const auto& change : changes) {
      for (const auto& [p, c] : change) files[p] = c;
      parent = make_commit(repo.get(), files, {parent}, std::nullopt, "checkpoint\n\nVornelith-Kind: auto\n");
      out.push_back(parent);
    }
    set_ref(repo.get(), line(), parent);
    return out;
  }
  Files files_of(const git_oid& commit_id) {
    auto c = commit(commit_id);
    return testing::tree_files(repo.get(), *git_commit_tree_id(c.get()));
  }
  // The base branch moved: a commit on main with the given files changed (a value "-" removes).
  git_oid move_base(const Files& change, const std::string& ref = "refs/heads/main") {
    git_oid tip = *ref_target(repo.get(), ref);
    Files files = files_of(tip);
    for (const auto& [p, c] : change) {
      if (c == "-") {
        files.erase(p);
      } else {
        files[p] = c;
      }
    }
    return make_commit(repo.get(), files, {tip}, ref);
  }
  stdfs::path materialize() {
    return worktree::materialize_session_worktree(bare, home.home() / ".vornelith", sid, std::string("lllllllllllll"));
  }
  git_oid commit_entries(const std::vector<Entry>& entries, const std::vector<git_oid>& parents,
                         const std::string& message = "entries\n") {
    git_index* raw = nullptr;
    EXPECT_EQ(git_index_new(&raw), 0);
    environment::IndexPtr index(raw);
    for (const auto& e : entries) {
      git_index_entry entry{};
      if (e.mode == GIT_FILEMODE_COMMIT) {
        EXPECT_EQ(git_oid_fromstr(&entry.id, e.content.c_str()), 0);
      } else {
        EXPECT_EQ(git_blob_create_from_buffer(&entry.id, repo.get(), e.content.data(), e.content.size()), 0);
      }
      entry.mode = e.mode;
      entry.path = e.path.c_str();
      EXPECT_EQ(git_index_add(index.get(), &entry), 0) << e.path;
    }
    git_oid tree_id;
    EXPECT_EQ(git_index_write_tree_to(&tree_id, index.get(), repo.get()), 0);
    git_tree* t = nullptr;
    git_tree_lookup(&t, repo.get(), &tree_id);
    environment::TreePtr tree(t);
    std::vector<environment::CommitPtr> owned;
    std::vector<const git_commit*> ptrs;
    for (const auto& p : parents) {
      owned.push_back(commit(p));
      ptrs.push_back(owned.back().get());
    }
    git_signature* s = nullptr;
    git_signature_new(&s, "Ada Author", "ada@example.invalid", 1600000000, 60);
    environment::SignaturePtr sig(s);
    git_oid id;
    EXPECT_EQ(git_commit_create(&id, repo.get(), nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                                ptrs.size(), ptrs.data()),
              0);
    return id;
  }
  uint32_t mode_at(const git_oid& commit_id, const std::string& path) {
    auto c = commit(commit_id);
    git_tree* t = nullptr;
    git_commit_tree(&t, c.get());
    environment::TreePtr tree(t);
    git_tree_entry* e = nullptr;
    if (git_tree_entry_bypath(&e, tree.get(), path.c_str()) != 0) return 0;
    environment::TreeEntryPtr entry(e);
    return git_tree_entry_filemode(entry.get());
  }
  RepoPtr reopen() {
    git_repository* r = nullptr;
    EXPECT_EQ(git_repository_open(&r, bare.c_str()), 0);
    return RepoPtr(r);
  }
  ReplayPlan plan_now() {
    auto plan = plan_base_update(bare, sid, "main");
    EXPECT_TRUE(plan);
    return plan ? *plan : ReplayPlan{};
  }
  // Replays the whole plan cleanly; the final tip.
  git_oid replay_all(const ReplayPlan& plan) {
    git_oid tip = plan.new_base;
    for (size_t i = 0; i < plan.commits.size(); ++i) {
      std::vector<git_oid> rest(plan.commits.begin() + i + 1, plan.commits.end());
      auto step = replay_one_commit(bare, plan, tip, plan.commits[i], 1, rest, plan.commits.size(), "dev");
      EXPECT_TRUE(std::holds_alternative<CleanReplay>(step));
      if (auto* clean = std::get_if<CleanReplay>(&step)) tip = clean->new_tip;
    }
    return tip;
  }
  size_t object_count() {
    git_odb* raw = nullptr;
    git_repository_odb(&raw, repo.get());
    environment::OdbPtr odb(raw);
    size_t n = 0;
    git_odb_foreach(
        odb.get(), [](const git_oid*, void* p) { return ++*static_cast<size_t*>(p), 0; }, &n);
    return n;
  }
  ProgressSnapshot sample() {
    ProgressSnapshot p;
    p.short_sid = sid;
    p.line_refname = line();
    p.old_base_oid = std::string(40, 'a');
    p.new_base_oid = std::string(40, 'b');
    p.original_line_tip = std::string(40, 'c');
    p.remaining_commit_oids = {std::string(40, 'd')};
    p.rewritten_tip = "0123456789" + std::string(30, 'e');
    p.started_at_ms = 17;
    p.total_commits = 3;
    p.device_id = "dev-1";
    return p;
  }
  void write_progress_json(const std::string& json) {
    set_ref(repo.get(), progress_ref_name(sid), make_commit(repo.get(), {{"progress.json", json}}));
  }

  git_oid base{};
};

// ----- records -------------------------------------------------------------------------------

TEST_F(BaseUpdateTest, ProgressRecordBytesMessagesAndHistory) {
  ProgressSnapshot p = sample();
  p.remaining_commit_oids.clear();
  EXPECT_EQ(progress_json(p),
            "{\n  \"schema_version\": 1,\n  \"short_sid\": \"0123456789abc\",\n"
            "  \"line_refname\": \"refs/vornelith/sessions/0123456789abc/lines/lllllllllllll\",\n"
            "  \"old_base_oid\": \"" + std::string(40, 'a') + "\",\n  \"new_base_oid\": \"" + std::string(40, 'b') +
                "\",\n  \"original_line_tip\": \"" + std::string(40, 'c') +
                "\",\n  \"remaining_commit_oids\": [],\n  \"rewritten_tip\": \"0123456789" + std::string(30, 'e') +
                "\",\n  \"started_at_ms\": 17,\n  \"total_commits\": 3,\n  \"device_id\": \"dev-1\"\n}");
  p = sample();
  save_progress(bare, p);
  git_oid first = *ref_target(repo.get(), progress_ref_name(sid));
  auto c1 = commit(first);
  EXPECT_STREQ(git_commit_message(c1.get()), "base-update progress: rewritten_tip=01234567 remaining=1");
  EXPECT_EQ(git_commit_parentcount(c1.get()), 0u);
  EXPECT_EQ(files_of(first), (Files{{"progress.json", progress_json(p)}}));
  EXPECT_EQ(load_progress(bare, sid), p);

  p.rewritten_tip = "";
  p.remaining_commit_oids.push_back(std::string(40, 'f'));
  save_progress(bare, p);
  auto c2 = commit(*ref_target(repo.get(), progress_ref_name(sid)));
  EXPECT_STREQ(git_commit_message(c2.get()), "base-update progress: rewritten_tip= remaining=2");
  ASSERT_EQ(git_commit_parentcount(c2.get()), 1u);
  EXPECT_EQ(*git_commit_parent_id(c2.get(), 0), first);

  delete_progress_at(bare, sid);
  EXPECT_FALSE(load_progress(bare, sid));
  delete_progress_at(bare, sid);  // nothing there: still fine
  release_claim(bare, sid);
  save_progress(bare, p);
  EXPECT_EQ(git_commit_parentcount(commit(*ref_target(repo.get(), progress_ref_name(sid))).get()), 0u);
}

TEST_F(BaseUpdateTest, ProgressReadingDefaultsAndStaleRecords) {
  std::string json = progress_json(sample());
  auto without = [&](const std::string& key, std::string text) {
    auto at = text.find("  \"" + key + "\"");
    auto end = text.find('\n', at);
    text.erase(at, end - at + 1);
    // The member before the removed last one keeps no trailing comma.
    auto close = text.rfind("\n}");
    if (text[close - 1] == ',') text.erase(close - 1, 1);
    return text;
  };
  write_progress_json(without("device_id", without("total_commits", json)));
  auto read = load_progress(bare, sid);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->total_commits, 0u);
  EXPECT_EQ(read->device_id, "");

  write_progress_json(without("rewritten_tip", json));
  EXPECT_TRUE(failure([&] { load_progress(bare, sid); })
                  .starts_with("progress snapshot stale: deserialize progress.json: missing field `rewritten_tip`"));

  std::string v2 = json;
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  write_progress_json(v2);
  EXPECT_EQ(failure([&] { load_progress(bare, sid); }), "progress snapshot stale: unknown schema_version 2");
  EXPECT_EQ(Error::stale("x").to_app_error().code(), vornelith::Error::Code::InvalidOperation);

  set_ref(repo.get(), progress_ref_name(sid), make_commit(repo.get(), {{"other", "x"}}));
  EXPECT_EQ(Error::open_repo("/x", "y").to_app_error().code(), vornelith::Error::Code::Internal);
  EXPECT_TRUE(failure([&] { load_progress(bare, sid); }).starts_with("git op tree.get(progress.json) failed: "));
}

TEST_F(BaseUpdateTest, ClaimRecordsAndTheSigner) {
  // Only the store's own identity: no system, global or XDG configuration.
  TempDir empty;
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG}) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.path().c_str());
  }
  auto check_signer = [&](const std::string& name) {
    auto c = commit(*ref_target(repo.get(), claim_ref_name(sid)));
    EXPECT_STREQ(git_commit_author(c.get())->name, name.c_str());
    EXPECT_STREQ(git_commit_committer(c.get())->name, name.c_str());
  };
  RepoPtr fresh = reopen();  // no cached configuration
  write_claim_inner(fresh.get(), ClaimSnapshot{2, sid, "dev-a", 5});
  check_signer("Vornelith");
  auto c = commit(*ref_target(repo.get(), claim_ref_name(sid)));
  EXPECT_STREQ(git_commit_message(c.get()), "base-update claim: device=dev-a t=5");
  EXPECT_EQ(read_claim_inner(fresh.get(), sid), (ClaimSnapshot{2, sid, "dev-a", 5}));  // schema 2 accepted

  testing::git({"--git-dir", bare.string(), "config", "user.name", "Configured Person"});
  testing::git({"--git-dir", bare.string(), "config", "user.email", "person@example.invalid"});
  RepoPtr configured = reopen();
  write_claim_inner(configured.get(), ClaimSnapshot{1, sid, "dev-a", 6});
  check_signer("Configured Person");
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG}) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, nullptr);
  }

  // Unparseable JSON: one warning, no claim; a new claim goes on top of it.
  set_ref(repo.get(), claim_ref_name(sid), make_commit(repo.get(), {{"claim.json", "{not json"}}));
  git_oid broken = *ref_target(repo.get(), claim_ref_name(sid));
  {
    testing::LogCapture log;
    EXPECT_FALSE(read_claim_inner(repo.get(), sid));
    size_t warnings = 0;
    for (const auto& l : log.lines()) warnings += l.find("failed to parse claim.json on " + claim_ref_name(sid)) != std::string::npos;
    EXPECT_EQ(warnings, 1u);
  }
  auto outcome = try_acquire_claim(bare, sid, "dev-b", 100);
  ASSERT_TRUE(std::holds_alternative<ClaimAcquired>(outcome));
  EXPECT_FALSE(std::get<ClaimAcquired>(outcome).previous);
  EXPECT_EQ(*git_commit_parent_id(commit(*ref_target(repo.get(), claim_ref_name(sid))).get(), 0), broken);
  set_ref(repo.get(), claim_ref_name(sid), make_commit(repo.get(), {{"other", "x"}}));
  EXPECT_FALSE(read_claim_inner(repo.get(), sid));
  release_claim(bare, sid);
  EXPECT_FALSE(ref_target(repo.get(), claim_ref_name(sid)));
}

TEST_F(BaseUpdateTest, ClaimTakeoverRenewalAndHolding) {
  struct Case {
    std::string holder;
    uint64_t held_at;
    uint64_t now;
    bool acquired;
    bool previous;
  };
  const std::vector<Case> cases = {
      {"", 0, 1'000, true, false},                       // no claim
      {"other", 1'000, 601'000, true, true},             // exactly stale
      {"other", 1'000, 600'999, false, false},           // one millisecond short
      {"me", 1'000, 999'999'999, true, false},           // own claim, any age
      {"me", 5'000'000, 1'000, true, false},             // own claim from the future
      {"other", 5'000'000, 1'000, false, false},         // a foreign one from the future
      {"ME", 1'000, 2'000, false, false},                // letter case matters
  };
  for (const auto& c : cases) {
    release_claim(bare, sid);
    if (!c.holder.empty()) {
      write_claim_inner(repo.get(), ClaimSnapshot{1, sid, c.holder, c.held_at});
    }
    auto outcome = try_acquire_claim(bare, sid, "me", c.now);
    SCOPED_TRACE(c.holder + " " + std::to_string(c.now));
    ASSERT_EQ(std::holds_alternative<ClaimAcquired>(outcome), c.acquired);
    auto stored = read_claim_inner(repo.get(), sid);
    if (c.acquired) {
      const auto& a = std::get<ClaimAcquired>(outcome);
      EXPECT_EQ(a.claim, (ClaimSnapshot{1, sid, "me", c.now}));
      EXPECT_EQ(stored, a.claim);
      EXPECT_EQ(a.previous.has_value(), c.previous);
      if (c.previous) {
        EXPECT_EQ(a.previous->device_id, c.holder);
      }
    } else {
      EXPECT_EQ(std::get<ClaimHeldByOther>(outcome).claim.device_id, c.holder);
      EXPECT_EQ(stored->claimed_at_ms, c.held_at);
    }
  }
}

// ----- plan ----------------------------------------------------------------------------------

TEST_F(BaseUpdateTest, PlanTheLineOntoTheBase) {
  auto cps = checkpoints(base, {{{"a.txt", "a\n"}}, {{"b.txt", "b\n"}}, {{"c.txt", "c\n"}}});
  materialize();
  EXPECT_FALSE(plan_base_update(bare, sid, "main"));  // the base has not moved

  git_oid remote_tip = make_commit(repo.get(), {{"README", "remote\n"}}, {base}, std::string("refs/remotes/origin/main"));
  git_oid local_tip = move_base({{"README", "local\n"}});
  for (const char* branch : {"main", "origin/main"}) {
    auto plan = plan_base_update(bare, sid, branch);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->line_refname, line());
    EXPECT_EQ(plan->commits, cps);  // oldest first
    EXPECT_EQ(plan->old_base, base);
    EXPECT_EQ(plan->new_base, local_tip);  // the local branch first
    EXPECT_EQ(plan->original_line_tip, cps.back());
  }
  git_oid only_remote = make_commit(repo.get(), {{"x", "y"}}, {base}, std::string("refs/remotes/origin/dev"));
  EXPECT_EQ(plan_base_update(bare, sid, "dev")->new_base, only_remote);
  (void)remote_tip;
  EXPECT_EQ(failure([&] { plan_base_update(bare, sid, "nope"); }),
            "session 0123456789abc: base branch nope not found in substrate repo");

  // At the base tip, or already containing it: nothing to do.
  set_ref(repo.get(), line(), local_tip);
  EXPECT_FALSE(plan_base_update(bare, sid, "main"));
  set_ref(repo.get(), line(), make_commit(repo.get(), {{"README", "local\n"}, {"z", "z"}}, {local_tip}));
  EXPECT_FALSE(plan_base_update(bare, sid, "main"));

  // Strictly behind: an empty list, the old base the line tip.
  set_ref(repo.get(), line(), base);
  auto behind = plan_base_update(bare, sid, "main");
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->commits.empty());
  EXPECT_EQ(behind->old_base, base);
}

TEST_F(BaseUpdateTest, LineRefOfTheWorktreeAndShortIds) {
  checkpoints(base, {{{"a.txt", "a\n"}}});
  EXPECT_EQ(failure([&] { current_line_refname(bare, sid); }),
            "session 0123456789abc: no worktree registered for base update");
  stdfs::path w = materialize();
  EXPECT_EQ(current_line_refname(bare, sid), line());
  const std::string head_file = (bare / "worktrees" / sid / "HEAD").string();
  write_file(head_file, oid_to_hex(base) + "\n");
  EXPECT_EQ(failure([&] { current_line_refname(bare, sid); }),
            "session 0123456789abc: cannot resolve current line ref via worktree HEAD");
  write_file(head_file, "ref: refs/vornelith/sessions/ffffffffffff0/lines/x\n");
  EXPECT_EQ(failure([&] { plan_base_update(bare, sid, "main"); }),
            "session 0123456789abc: cannot resolve current line ref via worktree HEAD");

  EXPECT_EQ(extract_short_sid_from_line(line()), sid);
  EXPECT_EQ(extract_short_sid_from_line("refs/heads/main"), "refs");
  EXPECT_EQ(extract_short_sid_from_line(""), "");
  EXPECT_EQ(extract_short_sid_from_line("refs/vornelith/sessions/"), "");
  EXPECT_EQ(Error::no_worktree(sid).to_app_error().code(), vornelith::Error::Code::InvalidOperation);
}

// ----- replay --------------------------------------------------------------------------------

TEST_F(BaseUpdateTest, CleanReplayKeepsAuthorAndMessageAndRewritesTheRest) {
  // A merge checkpoint with a one-line message, a .vorn file, a payload.
  git_oid side = make_commit(repo.get(), {{"README", "base\n"}, {"shared.txt", "1\n2\n3\n"}, {"side", "s\n"}}, {base});
  git_oid c1 = commit_entries({{"README", "base\n"}, {"shared.txt", "1\n2\n3\n4\n"}, {"side", "s\n"}, {".vorn/state", "p"}},
                              {base, side}, "one line");
  git_oid c2 = commit_entries({{"README", "base\n"}, {"shared.txt", "1\n2\n3\n4\n"}, {"side", "s\n"}, {"x", "x\n"}},
                              {c1}, "ends\n");
  git_oid c3 = commit_entries({{"README", "base\n"}, {"shared.txt", "1\n2\n3\n4\n"}, {"side", "s\n"}, {"y", "y\n"}},
                              {c2}, "");
  set_ref(repo.get(), line(), c3);
  TempDir state;
  write_file(state.path() / "scrollback", "hello");
  vorn::write_payload_ref_from_state_dir(repo.get(), state.path(), sid, c2);
  materialize();
  git_oid new_base = move_base({{"README", "moved\n"}, {"shared.txt", "0\n1\n2\n3\n"}});

  ReplayPlan plan = plan_now();
  ASSERT_EQ(plan.commits.size(), 4u);  // side, c1, c2, c3
  git_oid tip = replay_all(plan);
  std::vector<git_oid> chain;
  for (git_oid at = tip; !(at == new_base);) {
    chain.insert(chain.begin(), at);
    auto c = commit(at);
    ASSERT_EQ(git_commit_parentcount(c.get()), 1u);  // one parent, also for the merge
    at = *git_commit_parent_id(c.get(), 0);
  }
  ASSERT_EQ(chain.size(), 4u);
  auto rewritten = [&](size_t i) { return commit(chain[i]); };
  auto trailer = [&](const git_oid& src) { return "\nVornelith-Rebased-From-Oid: " + oid_to_hex(src) + "\n"; };
  EXPECT_EQ(std::string(git_commit_message_raw(rewritten(1).get())), "one line\n" + trailer(c1));
  EXPECT_EQ(std::string(git_commit_message_raw(rewritten(2).get())), "ends\n" + trailer(c2));
  EXPECT_EQ(std::string(git_commit_message_raw(rewritten(3).get())), "\n" + trailer(c3));
  const git_signature* author = git_commit_author(rewritten(2).get());
  EXPECT_STREQ(author->name, "Ada Author");
  EXPECT_EQ(author->when.time, 1600000000);
  EXPECT_EQ(author->when.offset, 60);
  EXPECT_STRNE(git_commit_committer(rewritten(2).get())->name, "Ada Author");

  Files last = files_of(tip);
  EXPECT_EQ(last["shared.txt"], "0\n1\n2\n3\n4\n");
  EXPECT_EQ(last["README"], "moved\n");
  EXPECT_EQ(last["y"], "y\n");
  EXPECT_TRUE(last[".gitattributes"].find("# === Vornelith: do not edit ===") != std::string::npos);
  for (const auto& c : chain) {
    for (const auto& [p, _] : files_of(c)) EXPECT_FALSE(p.starts_with(".vorn")) << p;
  }
  EXPECT_TRUE(ref_target(vorn::open_payload_repository(repo.get()).get(), payload_ref_name(sid, chain[2])));
  EXPECT_EQ(*ref_target(vorn::open_payload_repository(repo.get()).get(), payload_ref_name(sid, chain[2])), *ref_target(vorn::open_payload_repository(repo.get()).get(), payload_ref_name(sid, c2)));
  EXPECT_EQ(*ref_target(repo.get(), line()), c3);  // no ref moved
}

TEST_F(BaseUpdateTest, ConflictBlocksWithoutWritingAndResolutionsMustMatch) {
  auto cps = checkpoints(base, {{{"a.txt", "a\n"}}, {{"shared.txt", "1\nTWO\n3\n"}}, {{"c.txt", "c\n"}}});
  materialize();
  move_base({{"shared.txt", "-"}, {"README", "moved\n"}});
  ReplayPlan plan = plan_now();
  auto first = replay_one_commit(bare, plan, plan.new_base, cps[0], 9, {cps[1], cps[2]}, 3, "dev-x");
  git_oid tip = std::get<CleanReplay>(first).new_tip;
  size_t objects = object_count();
  auto step = replay_one_commit(bare, plan, tip, cps[1], 9, {cps[2]}, 3, "dev-x");
  ASSERT_TRUE(std::holds_alternative<ConflictedReplay>(step));
  EXPECT_EQ(object_count(), objects);
  const auto& blocked = std::get<ConflictedReplay>(step);
  EXPECT_EQ(blocked.source, cps[1]);
  EXPECT_EQ(blocked.outcome.conflict_paths, std::vector<std::string>{"shared.txt"});
  // The blocked checkpoint shows every file of the merge, those only the rewritten tip changed too.
  std::vector<std::string> shown;
  for (const auto& f : blocked.outcome.files) shown.push_back(f.path + (f.clean ? " clean" : " blocked"));
  EXPECT_EQ(shown, (std::vector<std::string>{".gitattributes clean", "README clean", "shared.txt blocked"}));
  EXPECT_EQ(blocked.outcome.base_id, oid_to_hex(cps[0]));
  EXPECT_EQ(blocked.progress.remaining_commit_oids, (std::vector<std::string>{oid_to_hex(cps[1]), oid_to_hex(cps[2])}));
  EXPECT_EQ(blocked.progress.rewritten_tip, oid_to_hex(tip));
  EXPECT_EQ(blocked.progress.short_sid, sid);
  EXPECT_EQ(blocked.progress.device_id, "dev-x");
  EXPECT_EQ(blocked.progress.total_commits, 3u);
  EXPECT_EQ(blocked.progress.started_at_ms, 9u);

  EXPECT_EQ(failure([&] { apply_resolutions(bare, sid, tip, cps[1], blocked.outcome, {{"shared.txt", "k"}, {"x", "x"}}); }),
            "resolution path set does not match blocked file set: missing: []; extra: [\"x\"]");
  EXPECT_EQ(failure([&] { apply_resolutions(bare, sid, tip, cps[1], blocked.outcome, {}); }),
            "resolution path set does not match blocked file set: missing: [\"shared.txt\"]; extra: []");
  auto kept = apply_resolutions(bare, sid, tip, cps[1], blocked.outcome, {{"shared.txt", "no"}, {"shared.txt", "kept\n"}});
  EXPECT_EQ(files_of(kept.new_tip)["shared.txt"], "kept\n");
  EXPECT_EQ(files_of(kept.new_tip)["README"], "moved\n");
  auto removed = apply_resolutions(bare, sid, tip, cps[1], blocked.outcome, {{"shared.txt", std::nullopt}});
  EXPECT_FALSE(files_of(removed.new_tip).count("shared.txt"));
  EXPECT_EQ(removed.source, cps[1]);
}

// The paths the replay merges: what changed between two trees, walked without descending into
// subtrees both share; the same set the library's full tree diff gives.
TEST_F(BaseUpdateTest, PathsChangedBetweenTwoTrees) {
  const std::string sub = std::string(40, '1'), other_sub = std::string(40, '2');
  const std::string bad_name = std::string("caf\xe9.txt");
  const std::vector<Entry> start = {{"README", "base\n"},
                                    {"src/a.txt", "a\n"},
                                    {"src/deep/b.txt", "b\n"},
                                    {"docs/c.txt", "c\n"},
                                    {"run.sh", "echo\n"},
                                    {"x", "file\n"},
                                    {"vendor/lib", sub, GIT_FILEMODE_COMMIT},
                                    {"tool", "t\n"}};
  struct Case {
    const char* name;
    std::vector<Entry> changed;
    std::set<std::string> expected;
  };
  auto with = [&](std::vector<std::pair<std::string, std::optional<Entry>>> edits) {
    std::vector<Entry> out = start;
    for (auto& edit : edits) {
      const std::string& path = edit.first;
      std::erase_if(out, [&](const Entry& e) { return e.path == path; });
      if (edit.second) out.push_back(*edit.second);
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"nothing", start, {}},
      {"a file deep down", with({{"src/deep/b.txt", Entry{"src/deep/b.txt", "B\n"}}}), {"src/deep/b.txt"}},
      {"a mode alone", with({{"run.sh", Entry{"run.sh", "echo\n", GIT_FILEMODE_BLOB_EXECUTABLE}}}), {"run.sh"}},
      {"a directory removed", with({{"src/a.txt", std::nullopt}, {"src/deep/b.txt", std::nullopt}}),
       {"src/a.txt", "src/deep/b.txt"}},
      {"a directory added", with({{"new/d/e.txt", Entry{"new/d/e.txt", "e\n"}}, {"new/f.txt", Entry{"new/f.txt", "f\n"}}}),
       {"new/d/e.txt", "new/f.txt"}},
      {"a file become a directory", with({{"x", std::nullopt}, {"x/a", Entry{"x/a", "xa\n"}}}), {"x", "x/a"}},
      {"a submodule moved", with({{"vendor/lib", Entry{"vendor/lib", other_sub, GIT_FILEMODE_COMMIT}}}), {}},
      {"a file become a submodule", with({{"tool", Entry{"tool", sub, GIT_FILEMODE_COMMIT}}}), {"tool"}},
      {"a name that is not UTF-8", with({{bad_name, Entry{bad_name, "latin-1\n"}}}), {}},
      {"a symbolic link", with({{"link", Entry{"link", "README", GIT_FILEMODE_LINK}}}), {"link"}},
  };
  auto tree_of = [&](const git_oid& commit_id) {
    auto c = commit(commit_id);
    git_tree* t = nullptr;
    EXPECT_EQ(git_commit_tree(&t, c.get()), 0);
    return environment::TreePtr(t);
  };
  // The library's whole-tree diff, as the replay once asked it.
  auto by_library = [&](const git_tree* a, const git_tree* b) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags |= GIT_DIFF_IGNORE_SUBMODULES;
    opts.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
    git_diff* raw = nullptr;
    EXPECT_EQ(git_diff_tree_to_tree(&raw, repo.get(), const_cast<git_tree*>(a), const_cast<git_tree*>(b), &opts), 0);
    environment::DiffPtr diff(raw);
    std::set<std::string> out;
    for (size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      for (const git_diff_file* f : {&d->old_file, &d->new_file}) {
        if (!f->path || !(f->flags & GIT_DIFF_FLAG_EXISTS) || f->mode == GIT_FILEMODE_COMMIT) continue;
        if (utf8::is_valid(f->path)) out.emplace(f->path);
      }
    }
    return out;
  };
  const git_oid a = commit_entries(start, {});
  auto old_tree = tree_of(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto new_tree = tree_of(commit_entries(c.changed, {a}));
    EXPECT_EQ(paths_changed_between(repo.get(), old_tree.get(), new_tree.get()), c.expected);
    EXPECT_EQ(paths_changed_between(repo.get(), new_tree.get(), old_tree.get()), c.expected);
    EXPECT_EQ(by_library(old_tree.get(), new_tree.get()), c.expected);
  }
}

TEST_F(BaseUpdateTest, ModesLinksAndNamesTheMergeCannotTakeSurvive) {
  const std::string bad_name = std::string("caf\xe9.txt");
  const std::string sub = std::string(40, '1');
  git_oid start = commit_entries({{"README", "base\n"}, {"run.sh", "echo\n", GIT_FILEMODE_BLOB_EXECUTABLE},
                                  {"shared.txt", "1\n2\n3\n"}},
                                 {});
  set_ref(repo.get(), "refs/heads/main", start);
  git_oid cp = commit_entries({{"README", "base\n"}, {"run.sh", "echo hi\n", GIT_FILEMODE_BLOB_EXECUTABLE},
                               {"link", "README", GIT_FILEMODE_LINK}, {"tool.sh", "x\n", GIT_FILEMODE_BLOB_EXECUTABLE},
                               {bad_name, "latin-1\n"}, {"vendor/lib", sub, GIT_FILEMODE_COMMIT},
                               {"shared.txt", "1\n2\n3\n"}},
                              {start});
  set_ref(repo.get(), line(), cp);
  materialize();
  git_oid moved = commit_entries({{"README", "moved\n"}, {"run.sh", "echo\n", GIT_FILEMODE_BLOB_EXECUTABLE},
                                  {"shared.txt", "1\n2\n3\n"}},
                                 {start});
  set_ref(repo.get(), "refs/heads/main", moved);
  ReplayPlan plan = plan_now();
  git_oid tip = replay_all(plan);
  EXPECT_EQ(mode_at(tip, "run.sh"), GIT_FILEMODE_BLOB_EXECUTABLE);
  EXPECT_EQ(mode_at(tip, "tool.sh"), GIT_FILEMODE_BLOB_EXECUTABLE);
  EXPECT_EQ(mode_at(tip, "link"), GIT_FILEMODE_LINK);
  EXPECT_EQ(mode_at(tip, bad_name), GIT_FILEMODE_BLOB);
  EXPECT_EQ(mode_at(tip, "vendor/lib"), GIT_FILEMODE_COMMIT);
  EXPECT_EQ(files_of(tip)["README"], "moved\n");
  EXPECT_EQ(files_of(tip)[bad_name], "latin-1\n");

  // The same name changed by the base too: it cannot be replayed, and the error names it.
  git_oid both = commit_entries({{"README", "moved\n"}, {"run.sh", "echo\n", GIT_FILEMODE_BLOB_EXECUTABLE},
                                 {"shared.txt", "1\n2\n3\n"}, {bad_name, "base's\n"}},
                                {moved});
  set_ref(repo.get(), "refs/heads/main", both);
  ReplayPlan again = plan_now();
  EXPECT_EQ(failure([&] { replay_one_commit(bare, again, again.new_base, cp, 1, {}, 1, "d"); }),
            "git op replay unmergeable change failed: caf\xef\xbf\xbd.txt changed in the checkpoint and on the base; "
            "it cannot be merged");
  EXPECT_TRUE(failure([&] { replay_one_commit(bare, again, again.new_base, start, 1, {}, 1, "d"); })
                  .starts_with("git op source.parent_id(0) failed: "));
}

// Every replayed tree stands on the store's objects: the new base's tree is looked at whole by
// the first replay, and later replays look at what they add beyond the tip they stand on.
class ReplayStoreObjectsTest : public BaseUpdateTest {
 protected:
  void SetUp() override {
    BaseUpdateTest::SetUp();
    // A blob id the store never held.
    ASSERT_EQ(git_odb_hash(&gone, "never written\n", 14, GIT_OBJECT_BLOB), 0);
    readme = testing::blob(repo.get(), "base\n");
    shared = testing::blob(repo.get(), "1\n2\n3\n");
  }
  git_oid commit_tree(const git_oid& tree_id, const git_oid& parent) {
    git_tree* t = nullptr;
    EXPECT_EQ(git_tree_lookup(&t, repo.get(), &tree_id), 0);
    environment::TreePtr tree(t);
    auto p = commit(parent);
    const git_commit* parents[1] = {p.get()};
    git_signature* s = nullptr;
    git_signature_new(&s, "Ada Author", "ada@example.invalid", 1600000000, 60);
    environment::SignaturePtr sig(s);
    git_oid id;
    EXPECT_EQ(git_commit_create(&id, repo.get(), nullptr, sig.get(), sig.get(), nullptr, "raw\n", tree.get(), 1,
                                parents),
              0);
    return id;
  }

  git_oid gone{}, readme{}, shared{};
};

TEST_F(ReplayStoreObjectsTest, TheNewBaseIsLookedAtWhole) {
  // A file deep in a directory neither the checkpoints nor the base move loses its blob from the
  // store: no merge reads it, and the rewritten tree takes that directory as it stands.
  move_base({{"deep/dir/kept.txt", "kept\n"}});
  auto cps = checkpoints(*ref_target(repo.get(), "refs/heads/main"), {{{"a.txt", "a\n"}}, {{"b.txt", "b\n"}}});
  materialize();
  move_base({{"README", "moved\n"}});
  const std::string kept = oid_to_hex(testing::blob(repo.get(), "kept\n"));
  const stdfs::path loose = bare / "objects" / kept.substr(0, 2) / kept.substr(2);
  ASSERT_TRUE(stdfs::exists(loose)) << "the fixture's blob is not loose";
  stdfs::remove(loose);
  ReplayPlan plan = plan_now();
  ASSERT_EQ(plan.commits.size(), 2u);
  EXPECT_EQ(failure([&] { replay_one_commit(bare, plan, plan.new_base, cps[0], 1, {cps[1]}, 2, "d"); }),
            "git op index.write_tree_to failed: deep/dir/kept.txt: object " + kept +
                " is missing from the store, and no file of the worktree holds it");
}

TEST_F(ReplayStoreObjectsTest, WhatALaterReplayAddsIsLookedAt) {
  // A later checkpoint carries a name the merge cannot take, its blob missing: the replay onto an
  // earlier replay's tip still finds it.
  auto cps = checkpoints(base, {{{"a.txt", "a\n"}}});
  materialize();
  const git_oid a = testing::blob(repo.get(), "a\n");
  const git_oid root = testing::raw_tree(repo.get(), {{"100644", "README", readme},
                                                      {"100644", "a.txt", a},
                                                      {"100644", "caf\xe9.txt", gone},
                                                      {"100644", "shared.txt", shared}});
  const git_oid cp2 = commit_tree(root, cps[0]);
  set_ref(repo.get(), line(), cp2);
  move_base({{"README", "moved\n"}});
  ReplayPlan plan = plan_now();
  ASSERT_EQ(plan.commits.size(), 2u);
  auto first = replay_one_commit(bare, plan, plan.new_base, cps[0], 1, {cp2}, 2, "d");
  ASSERT_TRUE(std::holds_alternative<CleanReplay>(first));
  const git_oid tip = std::get<CleanReplay>(first).new_tip;
  const std::string why = failure([&] { replay_one_commit(bare, plan, tip, cp2, 1, {}, 2, "d"); });
  EXPECT_TRUE(why.starts_with("git op index.write_tree_to failed: ")) << why;
  EXPECT_NE(why.find("caf\xe9.txt"), std::string::npos) << why;
}

// ----- finalisation --------------------------------------------------------------------------

TEST_F(BaseUpdateTest, FinaliseArchivesMovesChecksOutAndDropsProgress) {
  auto cps = checkpoints(base, {{{"a.txt", "a\n"}}, {{"b.txt", "b\n"}}});
  stdfs::path w = materialize();
  move_base({{"README", "moved\n"}});
  ReplayPlan plan = plan_now();
  git_oid tip = replay_all(plan);
  save_progress(bare, sample());
  try_acquire_claim(bare, sid, "dev", 1);
  write_file(w / ".vorn/scratch", "payload");  // the payload is never the user's change
  write_file(w / "notes.tmp", "untracked");

  finalize_base_update(bare, w, plan, tip);
  EXPECT_EQ(*ref_target(repo.get(), line()), tip);
  EXPECT_EQ(*ref_target(repo.get(), "refs/vornelith/sessions/" + sid + "/base-update-archive/lllllllllllll/" +
                                        oid_to_hex(cps.back())),
            cps.back());
  EXPECT_EQ(read_file(w / "README"), "moved\n");
  EXPECT_EQ(read_file(w / "b.txt"), "b\n");
  EXPECT_EQ(read_file(w / "notes.tmp"), "untracked");
  EXPECT_FALSE(load_progress(bare, sid));
  EXPECT_TRUE(ref_target(repo.get(), claim_ref_name(sid)));
}

TEST_F(BaseUpdateTest, FinaliseOfAnEmptyPlanAndOfAMovedLine) {
  set_ref(repo.get(), line(), base);
  stdfs::path w = materialize();
  git_oid moved = move_base({{"README", "moved\n"}});
  ReplayPlan plan = plan_now();
  ASSERT_TRUE(plan.commits.empty());
  finalize_base_update(bare, w, plan, plan.new_base);
  EXPECT_EQ(*ref_target(repo.get(), line()), moved);
  EXPECT_EQ(read_file(w / "README"), "moved\n");

  // The line moved since planning: refused, naming both tips, no archive.
  git_oid moved2 = move_base({{"README", "again\n"}});
  plan = plan_now();
  (void)moved2;
  git_oid elsewhere = make_commit(repo.get(), {{"README", "moved\n"}, {"shared.txt", "1\n2\n3\n"}, {"n", "n"}}, {moved});
  set_ref(repo.get(), line(), elsewhere);
  EXPECT_EQ(failure([&] { finalize_base_update(bare, w, plan, plan.new_base); }),
            "line ref moved during base update: expected tip " + oid_to_hex(moved) + ", found " +
                oid_to_hex(elsewhere) + "; re-run the update");
  EXPECT_FALSE(ref_target(repo.get(), "refs/vornelith/sessions/" + sid + "/base-update-archive/lllllllllllll/" +
                                          oid_to_hex(moved)));
  EXPECT_EQ(*ref_target(repo.get(), line()), elsewhere);
}

TEST_F(BaseUpdateTest, ALineMovedJustBeforeTheUpdateStays) {
  auto cps = checkpoints(base, {{{"a.txt", "a\n"}}});
  stdfs::path w = materialize();
  move_base({{"README", "moved\n"}});
  ReplayPlan plan = plan_now();
  git_oid tip = replay_all(plan);
  git_oid late = make_commit(repo.get(), {{"README", "base\n"}, {"late", "checkpoint\n"}}, {cps.back()});
  set_before_line_update_hook([&] { set_ref(repo.get(), line(), late); });
  std::string text = failure([&] { finalize_base_update(bare, w, plan, tip); });
  set_before_line_update_hook({});
  EXPECT_EQ(text, "line ref moved during base update: expected tip " + oid_to_hex(cps.back()) + ", found " +
                      oid_to_hex(late) + "; re-run the update");
  EXPECT_EQ(*ref_target(repo.get(), line()), late);
}

TEST_F(BaseUpdateTest, FinaliseRefusesNewWorkInTheWorktree) {
  checkpoints(base, {{{"a.txt", "a\n"}}});
  stdfs::path w = materialize();
  move_base({{"README", "moved\n"}, {"added.txt", "from base\n"}});
  ReplayPlan plan = plan_now();
  git_oid tip = replay_all(plan);
  const std::string stale =
      "progress snapshot stale: worktree gained 1 uncommitted change(s) during the base update; capture or discard "
      "them, then re-run";

  write_file(w / "a.txt", "edited\n");
  write_file(w / "scratch.txt", "untracked\n");
  EXPECT_EQ(failure([&] { finalize_base_update(bare, w, plan, tip); }), stale);
  write_file(w / "a.txt", "a\n");

  // An untracked file where the new tip adds one would be overwritten: refused, and it stays.
  write_file(w / "added.txt", "mine\n");
  EXPECT_EQ(failure([&] { finalize_base_update(bare, w, plan, tip); }), stale);
  EXPECT_EQ(read_file(w / "added.txt"), "mine\n");
  EXPECT_EQ(*ref_target(repo.get(), line()), plan.original_line_tip);
  stdfs::remove(w / "added.txt");
  finalize_base_update(bare, w, plan, tip);
  EXPECT_EQ(read_file(w / "added.txt"), "from base\n");
}

}  // namespace
}  // namespace vornelith::ruzorivuv::base_update
