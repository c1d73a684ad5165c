// Forking a session (the commit at a recording time, the fork's refs and record) and dropping a
// checkpoint with its descendants.

#include <gtest/gtest.h>

#include <limits>

#include "common/session_ids.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/drop_commit.hpp"
#include "ruzorivuv/fork.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/restore.hpp"
#include "ruzorivuv/vorn_git.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_worktree_fixture.hpp"

namespace vornelith::ruzorivuv {
namespace {

namespace stdfs = std::filesystem;
using testing::kind_message;
using testing::make_commit;
using testing::make_commit_at;
using testing::read_file;
using testing::ref_target;
using testing::set_ref;
using testing::write_file;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(AsciicastHeader, Timestamps) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"{\"version\": 2, \"timestamp\": 1700000000}\n[0.1, \"o\", \"x\"]\n", 1700000000000},
      {"{\"timestamp\": 1.5}", 1500},
      {"{\"timestamp\": -2}\n", -2000},
      {"{\"timestamp\": -1.9}", -1900},
      {"{\"timestamp\": \"5\"}", std::nullopt},
      {"{\"version\": 2}", std::nullopt},
      {"not json\n{\"timestamp\": 1}", std::nullopt},
      {"", std::nullopt},
      {"{\"timestamp\": 18446744073709551615}", kMax},
      {"{\"timestamp\": 9223372036854775807}", std::nullopt},
      {"{\"timestamp\": 1e300}", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(fork::asciicast_header_timestamp_ms(c.text), c.ms) << c.text;
}

class ForkTest : public testing::SessionWorktreeTest {
 protected:
  // A payload for the checkpoint whose recording adds one chunk starting at `start_secs`.
  void recording_payload(const git_oid& cp, int64_t start_secs) {
    std::string cast = "{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": " + std::to_string(start_secs) +
                       "}\n[0.5, \"o\", \"hello\"]\n";
    vorn::write_recording_chunk(worktree, cast);
    vorn::write_payload_ref_from_state_dir(repo.get(), state, sid, cp);
  }
  std::string line_ref = line("fffffffffffff");
};

TEST_F(ForkTest, CommitAtARecordingTime) {
  git_oid f1 = make_commit_at(repo.get(), 1000, {{"f", "1"}}, {base}, kind_message("f1"));
  git_oid f2 = make_commit_at(repo.get(), 2000, {{"f", "2"}}, {f1}, "f2\n\nVornelith-Kind: auto\nVornelith-Dvr-Time-Ms: 500\n");
  git_oid f3 = make_commit_at(repo.get(), 3000, {{"f", "3"}}, {f2},
                              "f3\n\nVornelith-Dvr-Time-Ms: 12ms\r\nVornelith-Dvr-Time-Ms:\nVornelith-Dvr-Time-Ms: +250\n");
  git_oid f4 = make_commit_at(repo.get(), 4000, {{"f", "4"}}, {f3}, "f4\n\nVornelith-Dvr-Time-Ms: 9\n");
  git_oid f5 = make_commit_at(repo.get(), 4000, {{"f", "5"}}, {f4}, kind_message("f5"));
  recording_payload(f2, 1500);
  recording_payload(f3, 1600);
  set_ref(repo.get(), line_ref, f5);

  struct Case {
    int64_t time;
    std::optional<git_oid> commit;
  } cases[] = {
      {999'999, std::nullopt}, {1'000'000, f1},   {1'500'499, f1}, {1'500'500, f2},
      {1'600'250, f3},         {3'999'999, f3},   {4'000'000, f5}, {1'699'999'999'999, f5},
      {kMax, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fork::resolve_ruzorivuv_commit_at_time(bare, sid, line_ref, c.time), c.commit) << c.time;
  }
  // The walk goes on into the base branch; c2, c1 and base share one time and the walk meets c2
  // first.
  EXPECT_EQ(fork::resolve_ruzorivuv_commit_at_time(bare, sid, line("lllllllllllll"), 1'700'000'000'000), c2);
  set_ref(repo.get(), "refs/vornelith/sessions/zzzzzzzzzzzzz/lines/x", f5);
  EXPECT_EQ(fork::resolve_ruzorivuv_commit_at_time(bare, sid, "refs/vornelith/sessions/zzzzzzzzzzzzz/lines/x", kMax),
            std::nullopt);
  EXPECT_EQ(fork::resolve_ruzorivuv_commit_at_time(bare, sid, line("nnnnnnnnnnnnn"), kMax), std::nullopt);
}

TEST_F(ForkTest, ForkRefsAndRecord) {
  recording_payload(c2, 1600);
  git_oid source_payload = *ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(sid, c2));
  const std::string id = "223e4567-e89b-12d3-a456-426614174000";
  fork::ForkInputs in;
  in.meta.short_sid = "0000000000000";
  in.meta.session_id = "other";
  in.meta.schema_version = 7;
  in.meta.source = "new";
  in.meta.title = "Forked";
  in.new_session_id = id;
  in.source_sid = sid;
  in.commit = c2;
  auto out = fork::create_ruzorivuv_fork_at_oid(bare, in);
  std::string n = short_sid_from_uuid(id);
  EXPECT_EQ(out.short_sid, n);
  EXPECT_EQ(out.line_id, n);
  EXPECT_EQ(out.line_ref, "refs/vornelith/sessions/" + n + "/lines/" + n);
  EXPECT_EQ(ref_target(repo.get(), out.line_ref), c2);
  EXPECT_EQ(ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(n, c2)), source_payload);

  git_oid meta_id = *ref_target(repo.get(), "refs/vornelith/sessions/" + n + "/meta");
  EXPECT_EQ(out.meta_commit, environment::oid_to_hex(meta_id));
  auto m = commit(meta_id);
  EXPECT_EQ(git_commit_parentcount(m.get()), 0u);
  EXPECT_EQ(std::string(git_commit_message(m.get())),
            "session meta (fork)\n\nshort_sid: " + n + "\nsession_id: " + id + "\nforked_from_short_sid: " + sid +
                "\nforked_at_oid: " + environment::oid_to_hex(c2) + "\n");
  auto files = testing::tree_files(repo.get(), *git_commit_tree_id(m.get()));
  ASSERT_EQ(files.size(), 1u);
  SessionMeta record = SessionMeta::load(bare, n);
  EXPECT_EQ(record.short_sid, n);
  EXPECT_EQ(record.session_id, id);
  EXPECT_EQ(record.schema_version, 1u);
  EXPECT_EQ(record.title, "Forked");
  EXPECT_EQ(files.at("meta.json"), session_meta::encode(record));

  // No payload at the commit: the fork goes on without one.
  in.new_session_id = "323e4567-e89b-12d3-a456-426614174000";
  in.commit = c1;
  auto plain = fork::create_ruzorivuv_fork_at_oid(bare, in);
  EXPECT_EQ(ref_target(repo.get(), plain.line_ref), c1);
  EXPECT_FALSE(ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(plain.short_sid, c1)));

  // An unknown commit: invalid operation, and no ref.
  in.new_session_id = "423e4567-e89b-12d3-a456-426614174000";
  git_oid_fromstr(&in.commit, "0123456789012345678901234567890123456789");
  try {
    fork::create_ruzorivuv_fork_at_oid(bare, in);
    ADD_FAILURE();
  } catch (const fork::Error& e) {
    EXPECT_EQ(e.kind(), fork::Error::Kind::TargetNotFound);
    Error shared = e.to_error();
    EXPECT_EQ(shared.code_name(), "invalid_operation");
    EXPECT_EQ(shared.message(), "fork target oid 0123456789012345678901234567890123456789 not found in bare repo");
  }
  std::string unknown = short_sid_from_uuid(in.new_session_id);
  git_reference_iterator* it = nullptr;
  ASSERT_EQ(git_reference_iterator_glob_new(&it, repo.get(), ("refs/vornelith/sessions/" + unknown + "/*").c_str()), 0);
  const char* name = nullptr;
  EXPECT_EQ(git_reference_next_name(&name, it), GIT_ITEROVER);
  git_reference_iterator_free(it);
}

// ----- drop --------------------------------------------------------------------------------------

class DropTest : public testing::SessionWorktreeTest {
 protected:
  void SetUp() override {
    SessionWorktreeTest::SetUp();
    // main: base. Line A: base - d1 - d2 - d3. Line B branches after d2, line C before it.
    d1 = make_commit(repo.get(), {{"README", "base\n"}, {"f", "1"}}, {base}, std::nullopt, kind_message("d1"));
    d2 = make_commit(repo.get(), {{"README", "base\n"}, {"f", "2"}, {"added-by-d2", "x"}}, {d1}, std::nullopt,
                     kind_message("d2"));
    d3 = make_commit(repo.get(), {{"README", "base\n"}, {"f", "3"}, {"added-by-d2", "x"}}, {d2}, std::nullopt,
                     kind_message("d3"));
    e1 = make_commit(repo.get(), {{"README", "base\n"}, {"f", "e"}, {"added-by-d2", "x"}}, {d2}, std::nullopt,
                     kind_message("e1"));
    g1 = make_commit(repo.get(), {{"README", "base\n"}, {"f", "g"}}, {d1}, std::nullopt, kind_message("g1"));
    wip = make_commit(repo.get(), {{"f", "wip"}}, {d3}, std::nullopt, kind_message("wip", "wip"));
    set_ref(repo.get(), line("lllllllllllll"), d3);
    set_ref(repo.get(), line("bbbbbbbbbbbbb"), e1);
    set_ref(repo.get(), line("ccccccccccccc"), g1);
    set_ref(repo.get(), line("wipupdate0000000000000"), d3);
    set_ref(repo.get(), "refs/vornelith/wip/" + sid + "/wwwwwwwwwwwww", wip);
  }
  std::map<std::string, std::string> refs() { return snapshot().refs; }
  std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }
  git_oid d1{}, d2{}, d3{}, e1{}, g1{}, wip{};
};

TEST_F(DropTest, CascadesOverEveryLineHoldingTheCheckpoint) {
  auto out = drop_commit::drop_commit_from_session_lines(bare, sid, d2, "origin/main");
  std::vector<std::string> dropped{hex(d2), hex(d3), hex(e1)};
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(out.dropped_commits, dropped);
  std::vector<std::string> rewound = out.rewound_lines;
  std::sort(rewound.begin(), rewound.end());
  EXPECT_EQ(rewound, (std::vector<std::string>{line("bbbbbbbbbbbbb"), line("lllllllllllll")}));
  EXPECT_EQ(out.new_current_checkpoint, hex(d1));
  EXPECT_EQ(ref_target(repo.get(), line("lllllllllllll")), d1);
  EXPECT_EQ(ref_target(repo.get(), line("bbbbbbbbbbbbb")), d1);
  EXPECT_EQ(ref_target(repo.get(), line("ccccccccccccc")), g1);
  EXPECT_EQ(ref_target(repo.get(), line("wipupdate0000000000000")), d3);
  EXPECT_EQ(ref_target(repo.get(), "refs/vornelith/wip/" + sid + "/wwwwwwwwwwwww"), wip);

  // The first checkpoint: nothing of the session's own is left on those lines.
  auto first = drop_commit::drop_commit_from_session_lines(bare, sid, d1, "main");
  EXPECT_EQ(first.new_current_checkpoint, std::nullopt);
  EXPECT_EQ(ref_target(repo.get(), line("ccccccccccccc")), base);
}

TEST_F(DropTest, RefusalsChangeNothing) {
  git_oid root_off_base = make_commit(repo.get(), {{"x", "y"}});
  set_ref(repo.get(), line("rrrrrrrrrrrrr"), root_off_base);
  struct Case {
    git_oid commit;
    std::string base_branch;
    drop_commit::Error::Kind kind;
    std::string message;
  } cases[] = {
      {base, "origin/main", drop_commit::Error::Kind::OnBaseBranch,
       "commit " + hex(base) +
           " is on the base branch (origin/main), not session work; the SessionRecoveryPanel should not have offered it "
           "as a drop target"},
      {wip, "main", drop_commit::Error::Kind::NotOnAnyLine,
       "commit " + hex(wip) + " is not reachable from any line ref under refs/vornelith/sessions/" + sid +
           "/lines/* - nothing to drop"},
      {root_off_base, "main", drop_commit::Error::Kind::RootCommit,
       "commit " + hex(root_off_base) + " has no parent (root of the repo); substrate cannot rewind past it"},
  };
  auto before = refs();
  for (const auto& c : cases) {
    try {
      drop_commit::drop_commit_from_session_lines(bare, sid, c.commit, c.base_branch);
      ADD_FAILURE();
    } catch (const drop_commit::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(e.to_error().code_name(), "invalid_operation");
    }
    EXPECT_EQ(refs(), before);
  }
  // Without a known base the base check is off: the first checkpoint leaves its parent current.
  auto out = drop_commit::drop_commit_from_session_lines(bare, sid, d1, "nowhere");
  EXPECT_EQ(out.new_current_checkpoint, hex(base));
}

TEST_F(DropTest, OnlyTheWorktreeOnARewoundLineIsCheckedOut) {
  stdfs::path w = worktree::materialize_session_worktree(bare, store_home, sid, std::string("ccccccccccccc"));
  write_file(w / "f", "my edit");
  write_file(w / "untracked.txt", "u");
  auto out = drop_commit::drop_checkpoint_with_cascade_blocking(bare, sid, d2, "main", w);
  EXPECT_EQ(out.rewound_lines.size(), 2u);
  EXPECT_EQ(read_file(w / "f"), "my edit");

  // Now on line A, which the next drop rewinds: tracked files go back, untracked ones stay.
  worktree::switch_to_line_ref(bare, store_home, sid, line("lllllllllllll"));
  set_ref(repo.get(), line("lllllllllllll"), d3);
  worktree::switch_to_line_ref(bare, store_home, sid, line("lllllllllllll"));
  write_file(w / "f", "edit on A");
  write_file(w / "untracked.txt", "u");
  drop_commit::drop_checkpoint_with_cascade_blocking(bare, sid, d3, "main", w);
  EXPECT_EQ(read_file(w / "f"), "2");
  EXPECT_EQ(read_file(w / "untracked.txt"), "u");
  EXPECT_TRUE(stdfs::exists(w / "added-by-d2"));

  set_ref(repo.get(), line("lllllllllllll"), d2);
  drop_commit::drop_checkpoint_with_cascade_blocking(bare, sid, d2, "main", w);
  EXPECT_EQ(read_file(w / "f"), "1");
  EXPECT_FALSE(stdfs::exists(w / "added-by-d2"));
  EXPECT_EQ(read_file(w / "untracked.txt"), "u");

  try {
    drop_commit::drop_checkpoint_with_cascade_blocking(bare, sid, base, "main", w);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "invalid_operation");
  }
}

}  // namespace
}  // namespace vornelith::ruzorivuv
