// The one-time re-encoding of sessions recorded before the codec existed.

#include <gtest/gtest.h>

#include <fstream>

#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_recompact.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::ruzorivuv::vorn {
namespace {

namespace rc = recording_codec;
using Files = std::map<std::string, std::string>;

const std::string kHeader = "{\"version\": 2}\n";

class Recompaction : public testing::SessionStoreTest {
 protected:
  void set_ref(const std::string& name, const git_oid& id) {
    git_reference* r = nullptr;
    ASSERT_EQ(git_reference_create(&r, repo.get(), name.c_str(), &id, 1, "t"), 0);
    git_reference_free(r);
  }
  std::string payload_ref(const git_oid& cp) { return payload_ref_name(sid, cp); }
  void set_payload_ref(const std::string& name, const git_oid& id) { testing::set_ref(payloads(), name, id); }
  Files files_of_ref(const std::string& ref) {
    auto id = testing::ref_target(payloads(), ref);
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, payloads(), &*id), 0);
    environment::CommitPtr owned(c);
    return testing::tree_files(payloads(), *git_commit_tree_id(c));
  }

  // The raw fixture: two checkpoints whose payloads share their first payload as parent, raw
  // recording and history chunks, and raw chunks in the session-state directory. The payloads
  // lie in the store as stores of the layout before held them, so the migration's first open of
  // the payload repository splits them out.
  void make_raw_fixture() {
    cp1 = testing::make_commit(repo.get(), {{"README", "1"}});
    cp2 = testing::make_commit(repo.get(), {{"README", "2"}}, {cp1});
    cp3 = testing::make_commit(repo.get(), {{"README", "3"}}, {cp1});
    Files base = {{"recording/0001.cast", rec1}, {"agent-history/0001.jsonl", "a\n"}, {"scrollback", "s"}};
    p1 = testing::make_commit(repo.get(), base, {}, std::nullopt, "Vornelith payload for 1\n");
    Files two = base;
    two["recording/0002.cast"] = rec2;
    two["terminal-history/0001.jsonl"] = "t\n";
    p2 = testing::make_commit(repo.get(), two, {p1}, std::nullopt, "Vornelith payload for 2\n");
    Files three = base;
    three["recording/0002.cast"] = rec2;  // the same raw blob as in the other child
    p3 = testing::make_commit(repo.get(), three, {p1}, std::nullopt, "Vornelith payload for 3\n");
    set_ref(payload_ref(cp1), p1);
    set_ref(payload_ref(cp2), p2);
    set_ref(payload_ref(cp3), p3);
    meta = testing::make_commit(repo.get(), {{"meta.json", "{}"}});
    set_ref("refs/vornelith/sessions/" + sid + "/meta", meta);

    std::filesystem::create_directories(state / "recording");
    std::ofstream(state / "recording/0001.cast", std::ios::binary) << rec1;
    std::ofstream(state / "recording/0002.cast", std::ios::binary) << "tiny";  // fewer than 8 bytes: raw
    std::ofstream(state / "recording/0003.cast", std::ios::binary) << rc::compact_recording_chunk(rec2);
    std::ofstream(state / "recording/notes.cast", std::ios::binary) << "notes";
    std::ofstream(state / "recording/12.cast", std::ios::binary) << "short name";
  }

  std::string rec1 = kHeader + "[1.0, \"o\", \"one\"]\n";
  std::string rec2 = kHeader + "[2.0, \"o\", \"two\"]\n";
  git_oid cp1, cp2, cp3, p1, p2, p3, meta;
};

TEST_F(Recompaction, ConvertsARawSessionOnce) {
  make_raw_fixture();
  EXPECT_EQ(migrate_session_recording_payloads(bare, worktree, sid), 3u);

  // Local half: raw chunks compacted in place, other names left alone.
  Files local = testing::dir_files(state);
  for (const char* f : {"recording/0001.cast", "recording/0002.cast", "recording/0003.cast"}) {
    EXPECT_TRUE(rc::is_compacted_chunk(local.at(f))) << f;
  }
  EXPECT_EQ(rc::expand_recording_chunk(local.at("recording/0001.cast")), rec1);
  EXPECT_EQ(rc::expand_recording_chunk(local.at("recording/0002.cast")), "tiny");
  EXPECT_EQ(local.at("recording/notes.cast"), "notes");
  EXPECT_EQ(local.at("recording/12.cast"), "short name");

  // Git half: every payload tree re-encoded, contents unchanged when decoded.
  Files f2 = files_of_ref(payload_ref(cp2));
  EXPECT_TRUE(rc::is_compacted_chunk(f2.at("recording/0001.cast")));
  EXPECT_TRUE(rc::is_compacted_chunk(f2.at("recording/0002.cast")));
  EXPECT_TRUE(rc::is_compressed_blob(f2.at("agent-history/0001.jsonl")));
  EXPECT_TRUE(rc::is_compressed_blob(f2.at("terminal-history/0001.jsonl")));
  EXPECT_EQ(f2.at("scrollback"), "s");
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp2, ""), rec1 + "[2.0, \"o\", \"two\"]\n");
  EXPECT_EQ(terminal_history_for_commit(bare, sid, cp2), "t\n");

  // Shared ancestors and blobs were converted once; signatures and messages are kept.
  auto n2 = payload_commit(*testing::ref_target(payloads(), payload_ref(cp2)));
  auto n3 = payload_commit(*testing::ref_target(payloads(), payload_ref(cp3)));
  EXPECT_EQ(*git_commit_parent_id(n2.get(), 0), *testing::ref_target(payloads(), payload_ref(cp1)));
  EXPECT_EQ(*git_commit_parent_id(n3.get(), 0), *git_commit_parent_id(n2.get(), 0));
  EXPECT_EQ(std::string(git_commit_message(n2.get())), "Vornelith payload for 2\n");
  EXPECT_EQ(std::string(git_commit_author(n2.get())->name), "Test");
  EXPECT_EQ(git_commit_time(n2.get()), 1700000000);
  EXPECT_EQ(f2.at("recording/0002.cast"), files_of_ref(payload_ref(cp3)).at("recording/0002.cast"));
  EXPECT_EQ(testing::ref_target(repo.get(), codec_migration_marker_ref(sid)), meta);

  // A rerun finds the marker and only compacted chunks.
  Files before = testing::dir_files(state);
  auto tips = std::vector{testing::ref_target(payloads(), payload_ref(cp1)),
                          testing::ref_target(payloads(), payload_ref(cp2))};
  EXPECT_EQ(migrate_session_recording_payloads(bare, worktree, sid), 0u);
  EXPECT_EQ(testing::dir_files(state), before);
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref(cp1)), tips[0]);
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref(cp2)), tips[1]);
}

TEST_F(Recompaction, ARefMovedConcurrentlyDefersTheMarker) {
  make_raw_fixture();
  git_oid elsewhere = testing::make_commit(payloads(), {{"scrollback", "someone else's"}});
  size_t moved = migrate_session_recording_payloads(bare, worktree, sid, [&](const std::string& ref) {
    if (ref == payload_ref(cp2)) set_payload_ref(ref, elsewhere);
  });
  EXPECT_EQ(moved, 2u);
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref(cp2)), elsewhere);
  EXPECT_FALSE(testing::ref_target(repo.get(), codec_migration_marker_ref(sid)));

  // The next run rewrites nothing more and then writes the marker.
  auto tip3 = testing::ref_target(payloads(), payload_ref(cp3));
  EXPECT_EQ(migrate_session_recording_payloads(bare, worktree, sid), 0u);
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref(cp3)), tip3);
  EXPECT_EQ(testing::ref_target(repo.get(), codec_migration_marker_ref(sid)), meta);
}

TEST_F(Recompaction, ARefThatNoLongerHoldsTheRewrittenCommitIsNeverOverwritten) {
  make_raw_fixture();
  // Between the rewrite and the move, one payload ref is turned into a symbolic ref (which still
  // resolves to the old commit) and another is removed: neither may be written over.
  std::string alias = "refs/vornelith/local/alias";
  size_t moved = migrate_session_recording_payloads(bare, worktree, sid, [&](const std::string& ref) {
    if (ref == payload_ref(cp2)) {
      set_payload_ref(alias, p2);
      git_reference* r = nullptr;
      ASSERT_EQ(git_reference_symbolic_create(&r, payloads(), ref.c_str(), alias.c_str(), 1, "t"), 0);
      git_reference_free(r);
    } else if (ref == payload_ref(cp3)) {
      ASSERT_EQ(git_reference_remove(payloads(), ref.c_str()), 0);
    }
  });
  EXPECT_EQ(moved, 1u);
  git_reference* r = nullptr;
  ASSERT_EQ(git_reference_lookup(&r, payloads(), payload_ref(cp2).c_str()), 0);
  environment::ReferencePtr owned(r);
  ASSERT_EQ(git_reference_type(r), GIT_REFERENCE_SYMBOLIC);
  EXPECT_EQ(std::string(git_reference_symbolic_target(r)), alias);
  EXPECT_EQ(testing::ref_target(payloads(), alias), p2);
  EXPECT_FALSE(testing::ref_target(payloads(), payload_ref(cp3)));
  EXPECT_FALSE(testing::ref_target(repo.get(), codec_migration_marker_ref(sid)));
}

TEST_F(Recompaction, SessionsWithNothingToConvert) {
  // No recording directory and no payload refs: the marker points at the meta commit.
  meta = testing::make_commit(repo.get(), {{"meta.json", "{}"}});
  set_ref("refs/vornelith/sessions/" + sid + "/meta", meta);
  EXPECT_EQ(migrate_session_recording_payloads(bare, worktree, sid), 0u);
  EXPECT_EQ(testing::ref_target(repo.get(), codec_migration_marker_ref(sid)), meta);
  // Without a meta ref either, no marker is written.
  EXPECT_EQ(migrate_session_recording_payloads(bare, worktree, "1111111111111"), 0u);
  EXPECT_FALSE(testing::ref_target(repo.get(), codec_migration_marker_ref("1111111111111")));

  // A chain already in the current encodings keeps its ids and makes no commit.
  git_oid p = testing::make_commit(repo.get(), {{"recording/0001.cast", rc::compact_recording_chunk(rec1)},
                                                {"agent-history/0001.jsonl", rc::compress_payload_blob("a\n")}});
  git_oid child = testing::make_commit(repo.get(), {{"recording/0002.cast", rc::compact_recording_chunk(rec2)}}, {p});
  OidMemo commits, recs, hists;
  EXPECT_EQ(rewrite_payload_commit(repo.get(), child, commits, recs, hists), child);
  EXPECT_EQ(rewrite_payload_commit(repo.get(), p, commits, recs, hists), p);
}

}  // namespace
}  // namespace vornelith::ruzorivuv::vorn
