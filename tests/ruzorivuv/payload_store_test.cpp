// The payload format, payload commits, readers and restore against real bare repositories.

#include <gtest/gtest.h>

#include <fstream>

#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_restore.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::ruzorivuv::vorn {
namespace {

namespace rc = recording_codec;
using environment::oid_to_hex;
using testing::dir_files;
using Files = std::map<std::string, std::string>;

// The readers keep this line once, from the first chunk, when they join chunks, so tests expect it
// a single time however many chunks carry it.
const std::string kHeader = "{\"version\": 2}\n";

// For example ev(1, "one") gives [1.0, "o", "one"] and a newline. The text goes in without JSON
// escaping, so callers pass text with no quotes, backslashes or control characters.
std::string ev(int t, const std::string& text) { return "[" + std::to_string(t) + ".0, \"o\", \"" + text + "\"]\n"; }

// Checkpoints are commits in `repo`, while payload commits and their refs live in the separate
// repository that payloads() gives. A payload ref is named by session and checkpoint, so a test
// holds two kinds of commit id: a checkpoint id for the readers and restores, and a payload commit
// id for payload_files and payload_commit.
class PayloadStore : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    // The cache is not tied to a repository handle, so trees computed by an earlier test in the
    // same process could otherwise answer here in place of the code under test.
    clear_complete_tree_cache();
    SessionStoreTest::SetUp();
  }

  // The running number in the message keeps commit ids apart. Two checkpoints with the same files
  // and parents made within one second could otherwise get the same id, and payload refs are named
  // by that id.
  git_oid checkpoint(const std::vector<git_oid>& parents = {}, const Files& files = {{"README", "x"}}) {
    return testing::make_commit(repo.get(), files, parents, std::nullopt, "checkpoint " + std::to_string(++n));
  }
  // A real worktree of the bare repository at the session's place, on a branch at `cp`.
  void add_worktree(const git_oid& cp) {
    // The branch has to exist first, because `git worktree add` is told to check out "session" and
    // its HEAD must resolve to `cp`. Only the handle is freed here; the ref itself stays in the
    // repository.
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, repo.get(), "refs/heads/session", &cp, 1, "t"), 0);
    git_reference_free(ref);
    auto added = testing::git({"--git-dir", bare.string(), "worktree", "add", worktree.string(), "session"});
    ASSERT_TRUE(added.success()) << added.err;
  }
  // Takes whatever the state directory holds at the moment of the call. Failures come out as
  // VornError, which several tests rely on, so nothing is caught here.
  git_oid payload(const git_oid& cp) { return write_payload_ref_from_state_dir(repo.get(), state, sid, cp); }
  // Takes a payload commit id, not a checkpoint id, and gives the bytes as stored: recording
  // chunks compacted and histories compressed. Pass the result through decoded() to compare it
  // with plain text.
  Files payload_files(const git_oid& payload_commit) {
    // The `this->` is needed: the parameter has the same name as the method and hides it.
    return testing::tree_files(payloads(), *git_commit_tree_id(this->payload_commit(payload_commit).get()));
  }
  // The map is taken by value, so the caller's stored bytes stay as they are and can still be
  // compared byte for byte afterwards. "history/" is looked for anywhere in the path, which covers
  // both agent-history/ and terminal-history/; root files such as scrollback and metadata.json
  // pass through untouched.
  Files decoded(Files stored) {
    for (auto& [path, content] : stored) {
      if (path.rfind("recording/", 0) == 0) content = rc::expand_recording_chunk(content);
      if (path.find("history/") != std::string::npos) content = rc::decode_payload_blob(content);
    }
    return stored;
  }
  // Writes a payload whose own tree holds exactly `files` (raw) on top of `parents`.
  git_oid raw_payload(const git_oid& cp, const Files& files, const std::vector<git_oid>& parents = {}) {
    // Goes round the payload writer: nothing is encoded and nothing is taken over from the parent
    // payload, so the merge with the parents' trees is left to the reader under test. The parents
    // are those given here, not derived from the checkpoint's own parents.
    git_oid id = testing::make_commit(payloads(), files, parents);
    git_reference* ref = nullptr;
    // The force flag lets a test give a checkpoint a new payload over an existing ref.
    EXPECT_EQ(git_reference_create(&ref, payloads(), payload_ref_name(sid, cp).c_str(), &id, 1, "test"), 0);
    git_reference_free(ref);
    return id;
  }

  int n = 0;
};

// Pins the record byte for byte, including the two-space indent and the absence of a final
// newline. The second half checks that writing it through the worktree path puts the same bytes in
// the state directory.
TEST_F(PayloadStore, MetadataRecordBytes) {
  git_oid cp = checkpoint();
  std::string hex = oid_to_hex(cp);
  EXPECT_EQ(payload_metadata_json(cp, "wip"), "{\n  \"schemaVersion\": 1,\n  \"checkpointOid\": \"" + hex +
                                                  "\",\n  \"payloadSource\": \"wip\"\n}");
  write_payload_metadata_for_commit(worktree, cp, "checkpoint");
  EXPECT_EQ(dir_files(state).at("metadata.json"), payload_metadata_json(cp, "checkpoint"));
}

TEST_F(PayloadStore, PayloadTreeEncodesByDirectory) {
  testing::TempDir d;
  std::string raw_cast = kHeader + ev(1, "a");
  // This chunk is compacted before it is written, to check that the tree writer recognises it and
  // stores it as it is instead of encoding it a second time.
  std::string compacted = rc::compact_recording_chunk(kHeader + ev(2, "b"));
  d.write("recording/0001.cast", raw_cast);
  d.write("recording/0002.cast", compacted);
  d.write("agent-history/0001.jsonl", "{\"a\":1}\n");
  d.write("scrollback", "raw screen");
  std::filesystem::create_directories(d / "empty/deeper");
  std::filesystem::create_symlink(d / "scrollback", d / "link");
  auto tree = write_payload_tree_from_dir(repo.get(), d.path());
  ASSERT_TRUE(tree);
  Files stored = testing::tree_files(repo.get(), *tree);
  // Four regular files were written. A fifth entry would mean that the symbolic link had been
  // stored or followed.
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_TRUE(rc::is_compacted_chunk(stored.at("recording/0001.cast")));
  EXPECT_EQ(rc::expand_recording_chunk(stored.at("recording/0001.cast")), raw_cast);
  EXPECT_EQ(stored.at("recording/0002.cast"), compacted);
  EXPECT_TRUE(rc::is_compressed_blob(stored.at("agent-history/0001.jsonl")));
  EXPECT_EQ(stored.at("scrollback"), "raw screen");

  testing::TempDir empty;
  std::filesystem::create_directories(empty / "a/b");
  // Directories that hold no file at any depth give no tree at all, not git's empty tree, so a
  // caller can tell that there is nothing to store.
  EXPECT_EQ(write_payload_tree_from_dir(repo.get(), empty.path()), std::nullopt);
}

TEST_F(PayloadStore, FirstAndSecondCheckpointPayloads) {
  git_oid cp1 = checkpoint();
  // write_payload_ref_for_commit gets a path and no repository handle, so here the worktree must
  // be a real one. Most other tests go through payload(), which needs only the state directory.
  add_worktree(cp1);
  write_scrollback(worktree, "screen one");
  replace_agent_history(worktree, "{\"turn\":1}\n");
  write_recording_chunk(worktree, kHeader + ev(1, "one"));
  write_payload_metadata_for_commit(worktree, cp1, "checkpoint");
  git_oid p1 = write_payload_ref_for_commit(worktree, sid, cp1);

  auto c1 = payload_commit(p1);
  // cp1 has no parent checkpoint, so its payload starts a chain of its own.
  EXPECT_EQ(git_commit_parentcount(c1.get()), 0u);
  EXPECT_EQ(std::string(git_commit_message(c1.get())), "Vornelith payload for " + oid_to_hex(cp1) + "\n");
  EXPECT_EQ(std::string(git_commit_author(c1.get())->name), "Vornelith");  // no identity configured
  EXPECT_EQ(testing::ref_target(payloads(), "refs/vornelith/sessions/" + sid + "/payloads/" + oid_to_hex(cp1)), p1);
  Files f1 = payload_files(p1);
  EXPECT_EQ(decoded(f1), (Files{{"agent-history/0001.jsonl", "{\"turn\":1}\n"},
                                {"metadata.json", payload_metadata_json(cp1, "checkpoint")},
                                {"recording/0001.cast", kHeader + ev(1, "one")},
                                {"scrollback", "screen one"}}));

  // The payload chain follows the checkpoint chain: because cp1 is the parent of cp2 and has a
  // payload, p2 must have p1 as its only parent.
  git_oid cp2 = checkpoint({cp1});
  write_scrollback(worktree, "screen two");
  replace_agent_history(worktree, "{\"turn\":2}\n");
  // The state directory still holds 0001.cast from the first round, so this chunk gets the next
  // number, 0002.
  write_recording_chunk(worktree, kHeader + ev(2, "two"));
  write_payload_metadata_for_commit(worktree, cp2, "checkpoint");
  git_oid p2 = write_payload_ref_for_commit(worktree, sid, cp2);
  auto c2 = payload_commit(p2);
  ASSERT_EQ(git_commit_parentcount(c2.get()), 1u);
  EXPECT_EQ(*git_commit_parent_id(c2.get(), 0), p1);
  Files f2 = payload_files(p2);
  EXPECT_EQ(decoded(f2), (Files{{"agent-history/0001.jsonl", "{\"turn\":2}\n"},
                                {"metadata.json", payload_metadata_json(cp2, "checkpoint")},
                                {"recording/0001.cast", kHeader + ev(1, "one")},
                                {"recording/0002.cast", kHeader + ev(2, "two")},
                                {"scrollback", "screen two"}}));
  // The older recording chunk is the very same blob.
  EXPECT_EQ(f2.at("recording/0001.cast"), f1.at("recording/0001.cast"));

  // Read back through the readers, including the header rule of the recording.
  EXPECT_EQ(scrollback_for_commit(bare, sid, cp2), "screen two");
  // Chunks are joined in number order and the live tail goes last. The header of chunk 2 is
  // dropped, so the result is one header followed by the events at 1.0, 2.0 and 3.0.
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp2, ev(3, "live")),
            kHeader + ev(1, "one") + ev(2, "two") + ev(3, "live"));
  // Reading the older checkpoint must not show chunk 2, which came later on the line.
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp1, ""), kHeader + ev(1, "one"));
  // The delta is taken against the parent checkpoint's payload: cp2 has chunks 1 and 2, cp1 has
  // chunk 1, so only number 2 remains.
  auto delta = recording_chunks_delta_for_commit(repo.get(), sid, commit(cp2).get());
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0].first, 2u);
}

// Encoding is chosen by the directory a file is in, counted from the state directory. If the state
// directory's own name took part, a scrollback directly inside one called "recording" would be
// encoded as a recording chunk.
TEST_F(PayloadStore, RootFilesStayRawWhateverTheStateDirectoryIsCalled) {
  // Outside the store layout the state directory takes the worktree's name.
  for (const char* name : {"recording", "agent-history", "terminal-history"}) {
    stdfs::path wt = home.home() / "src" / name;
    stdfs::path dir = session_state_dir_for_worktree(wt);
    // The test proves something only if the state directory really carries the special name, so
    // this is asserted before anything is written.
    ASSERT_EQ(dir.filename(), name);
    git_oid cp = checkpoint();
    write_scrollback(wt, "screen of " + std::string(name));
    write_recording_chunk(wt, kHeader + ev(1, "one"));
    write_payload_metadata_for_commit(wt, cp, "checkpoint");
    git_oid p = write_payload_ref_from_state_dir(repo.get(), dir, sid, cp);
    Files stored = payload_files(p);
    EXPECT_EQ(stored.at("scrollback"), "screen of " + std::string(name));
    EXPECT_EQ(stored.at("metadata.json"), payload_metadata_json(cp, "checkpoint"));
    EXPECT_EQ(scrollback_for_commit(bare, sid, cp), "screen of " + std::string(name));
    EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp, ""), kHeader + ev(1, "one"));
  }
}

TEST_F(PayloadStore, LargeChunksAreOrdinaryGitObjects) {
  // Compressed chunks above 64 KiB take the stored-zlib path; git must read them as any object.
  std::string rec = kHeader;
  // A fixed seed makes the run repeatable, and the pseudo-random digits compress poorly. Regular
  // text of the same length could shrink below the size this test needs.
  uint64_t x = 88172645463325252ull;
  // The loop runs until the raw recording reaches 2 MiB (2 << 20 = 2097152 bytes).
  for (int i = 0; rec.size() < (2u << 20); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rec += ev(i, std::to_string(x));
  }
  git_oid cp = checkpoint();
  write_recording_chunk(worktree, rec);
  git_oid p = payload(cp);
  std::string stored = payload_files(p).at("recording/0001.cast");
  // Guards the premise: if better compression brought the stored chunk to 64 KiB or less, the test
  // would pass without touching the path it is meant for.
  ASSERT_GT(stored.size(), 64u * 1024);
  // Git itself reads the object here, so a wrong object id or a malformed zlib stream shows up
  // even if the library that wrote it would accept it.
  auto fsck = testing::git({"--git-dir", payload_repository_dir(repo.get()).string(), "fsck", "--strict"});
  EXPECT_TRUE(fsck.success()) << fsck.err;
  auto shown = testing::git({"--git-dir", payload_repository_dir(repo.get()).string(), "cat-file", "blob", oid_to_hex(p) + ":recording/0001.cast"});
  // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print two large binary
  // strings.
  EXPECT_TRUE(shown.out == stored);
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp, ""), rec);
}

TEST_F(PayloadStore, PayloadsWithoutParentPayloadAndHistoryOverlay) {
  git_oid cp1 = checkpoint();
  git_oid cp2 = checkpoint({cp1});
  write_scrollback(worktree, "s");
  git_oid p2 = payload(cp2);  // the parent has no payload: built from the state directory alone
  EXPECT_EQ(git_commit_parentcount(payload_commit(p2).get()), 0u);

  // Without an agent-history directory the parent's history stays; with one it is replaced whole.
  replace_agent_history(worktree, "a\n");
  // This is appended after the chunk that replace_agent_history wrote, so cp3's payload holds 0001
  // with "a" and 0002 with "b".
  write_agent_history_chunk(worktree, "b\n");
  git_oid cp3 = checkpoint({cp2});
  payload(cp3);
  clear_agent_history(worktree);
  git_oid cp4 = checkpoint({cp3});
  git_oid p4 = payload(cp4);
  EXPECT_EQ(agent_history_for_commit_inner(repo.get(), sid, commit(cp4).get(), nullptr), "a\nb\n");
  EXPECT_EQ(payload_files(p4).count("agent-history/0002.jsonl"), 1u);
  // Replacing leaves 0001 alone in the state directory. If the new payload overlaid the parent's
  // history file by file, the parent's 0002 would survive and the history would read "c\nb\n"
  // instead of "c\n".
  replace_agent_history(worktree, "c\n");
  git_oid cp5 = checkpoint({cp4});
  git_oid p5 = payload(cp5);
  EXPECT_EQ(payload_files(p5).count("agent-history/0002.jsonl"), 0u);
  EXPECT_EQ(agent_history_for_commit_inner(repo.get(), sid, commit(cp5).get(), nullptr), "c\n");
}

TEST_F(PayloadStore, EmptyOrMissingStateDirectoryWritesNothing) {
  git_oid cp = checkpoint();
  try {
    payload(cp);
    // Reached only if payload() returns, so a missing exception counts as a failure and does not
    // slip past the catch block.
    ADD_FAILURE();
  } catch (const VornError& e) {
    EXPECT_EQ(e.kind(), VornError::Kind::PayloadStateMissing);
    EXPECT_EQ(std::string(e.what()),
              "payload state directory is missing for checkpoint " + oid_to_hex(cp) + ": " + state.string());
  }
  // The directory now exists but holds only an empty subdirectory. That is reported as empty, a
  // different kind from the missing directory above.
  std::filesystem::create_directories(state / "recording");
  try {
    payload(cp);
    ADD_FAILURE();
  } catch (const VornError& e) {
    EXPECT_EQ(e.kind(), VornError::Kind::PayloadStateEmpty);
  }
  // Neither failed attempt may leave a ref behind, or later readers would take the checkpoint for
  // one that has a payload.
  EXPECT_FALSE(payload_commit_for_commit(payloads(), sid, cp));
}

TEST_F(PayloadStore, PayloadRefCopies) {
  git_oid cp = checkpoint();
  // With no payload to copy the answer is false and no ref is made for the other session.
  EXPECT_FALSE(copy_payload_ref_between_sessions(repo.get(), sid, "1111111111111", cp));
  EXPECT_FALSE(testing::ref_target(payloads(), payload_ref_name("1111111111111", cp)));
  write_scrollback(worktree, "s");
  git_oid p = payload(cp);
  EXPECT_TRUE(copy_payload_ref_between_sessions(repo.get(), sid, "1111111111111", cp));
  // Copying again when the target ref already exists with the same value still counts as success,
  // so a caller may repeat the step.
  EXPECT_TRUE(copy_payload_ref_between_sessions(repo.get(), sid, "1111111111111", cp));
  // A copy is only another ref to the same payload commit; no new commit is written.
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref_name("1111111111111", cp)), p);

  git_oid rewritten = checkpoint();
  copy_payload_refs_for_rewrite(repo.get(), sid, cp, rewritten);
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref_name(sid, rewritten)), p);
  git_oid unrelated = checkpoint();
  // A source without payload must leave the target's ref alone: it still names p from the copy
  // before, and is neither removed nor changed.
  copy_payload_refs_for_rewrite(repo.get(), sid, unrelated, rewritten);  // nothing to copy
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref_name(sid, rewritten)), p);
}

TEST_F(PayloadStore, ReadersFallBackToTheLegacyLocation) {
  // A checkpoint with neither a payload nor a .vorn directory in its own tree: the readers answer
  // absent, and the delta answers an empty list.
  git_oid nothing = checkpoint();
  EXPECT_EQ(scrollback_for_commit(bare, sid, nothing), std::nullopt);
  EXPECT_EQ(terminal_history_for_commit(bare, sid, nothing), std::nullopt);
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, nothing, ""), std::nullopt);
  EXPECT_TRUE(recording_chunks_delta_for_commit(repo.get(), sid, commit(nothing).get()).empty());

  Files legacy = {{".vorn/scrollback", "old screen"},
                  {".vorn/terminal-history/0001.jsonl", "t1\n"},
                  {".vorn/recording/0001.cast", kHeader + ev(1, "legacy")}};
  // In the legacy location the files are part of the checkpoint's own tree, under .vorn/, and no
  // payload ref exists for it yet.
  git_oid old = checkpoint({}, legacy);
  EXPECT_EQ(scrollback_for_commit(bare, sid, old), "old screen");
  EXPECT_EQ(terminal_history_for_commit(bare, sid, old), "t1\n");
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, old, ""), kHeader + ev(1, "legacy"));
  // A payload without scrollback falls back to the legacy scrollback; a payload without terminal
  // history answers absent.
  raw_payload(old, {{"metadata.json", "{}"}});
  EXPECT_EQ(scrollback_for_commit(bare, sid, old), "old screen");
  EXPECT_EQ(terminal_history_for_commit(bare, sid, old), std::nullopt);
}

TEST_F(PayloadStore, PayloadRefThatIsNotACommitFails) {
  git_oid cp = checkpoint();
  // The tree holds a scrollback on purpose: a reader that accepted a tree in place of a commit
  // would find "x" and answer it, where an error is required.
  git_oid tree = testing::make_tree(payloads(), {{"scrollback", "x"}});
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, payloads(), payload_ref_name(sid, cp).c_str(), &tree, 1, "t"), 0);
  git_reference_free(ref);
  try {
    scrollback_for_commit(bare, sid, cp);
    ADD_FAILURE();
  } catch (const VornError& e) {
    EXPECT_EQ(e.kind(), VornError::Kind::Git);
    EXPECT_EQ(e.op(), "peel payload ref");
  }
}

// A store of the layout before holds its payload commits and refs itself: the first open moves
// them into the payload repository, whole, and leaves the store none. A split cut short (the
// payload repository made, the store's refs not all removed) is finished by the next open, a
// store ref at another value than the payload repository's copied over rather than lost.
TEST_F(PayloadStore, AStoreOfTheLayoutBeforeIsSplitOnItsFirstOpen) {
  namespace stdfs = std::filesystem;
  git_oid cp1 = checkpoint();
  git_oid cp2 = checkpoint({cp1});
  // These commits are made in `repo`, not in payloads(), as the layout before had them. p2 carries
  // no recording of its own, so the recording read for cp2 below depends on p1 being moved along
  // with it.
  git_oid p1 = testing::make_commit(repo.get(), {{"scrollback", "one"}, {"recording/0001.cast", kHeader + ev(1, "one")}});
  git_oid p2 = testing::make_commit(repo.get(), {{"scrollback", "two"}}, {p1});
  const std::string fork_sid = "1111111111111";
  testing::set_ref(repo.get(), payload_ref_name(sid, cp1), p1);
  testing::set_ref(repo.get(), payload_ref_name(sid, cp2), p2);
  // Two sessions name the same payload commit, so the move has to keep both refs, not just one for
  // each commit.
  testing::set_ref(repo.get(), payload_ref_name(fork_sid, cp1), p1);
  stdfs::create_directories(bare / "vornelith-payload-trees");
  const stdfs::path dir = payload_repository_dir(repo.get());
  // Asking for the path must not create the repository. The test also keeps away from payloads()
  // up to this point, so that the first read below is what starts the split.
  ASSERT_FALSE(stdfs::exists(dir));
  // Runs git anew on each call, so it reports the refs as they are on disk and not as an open
  // handle remembers them.
  auto store_refs = [&] { return testing::git({"--git-dir", bare.string(), "for-each-ref", "refs/vornelith/"}).out; };

  // This read is the first open of the payload repository: the split runs inside it, before the
  // answer is given.
  EXPECT_EQ(scrollback_for_commit(bare, sid, cp2), "two");
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp2, ""), kHeader + ev(1, "one"));
  EXPECT_TRUE(stdfs::exists(dir / "vornelith-split"));
  EXPECT_FALSE(stdfs::exists(bare / "vornelith-payload-trees"));
  EXPECT_EQ(store_refs(), "");
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref_name(sid, cp1)), p1);
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref_name(sid, cp2)), p2);
  EXPECT_EQ(testing::ref_target(payloads(), payload_ref_name(fork_sid, cp1)), p1);
  auto fsck = testing::git({"--git-dir", dir.string(), "fsck", "--strict"});
  EXPECT_TRUE(fsck.success()) << fsck.err << fsck.out;

  // Cut short: the store still names one payload at the value copied and one at a newer value.
  git_oid p3 = testing::make_commit(repo.get(), {{"scrollback", "three"}}, {p2});
  testing::set_ref(repo.get(), payload_ref_name(sid, cp1), p1);
  testing::set_ref(repo.get(), payload_ref_name(sid, cp2), p3);
  // Without the marker file the next open takes the split for unfinished and goes over the store's
  // refs again.
  stdfs::remove(dir / "vornelith-split");
  // The fixture's handle was opened after the first split. Dropping it makes the later checks open
  // the payload repository again.
  payload_repo.reset();
  // "three" exists only in p3, so the newer store value won over the p2 already copied, and its
  // objects came along too.
  EXPECT_EQ(scrollback_for_commit(bare, sid, cp2), "three");
  EXPECT_EQ(scrollback_for_commit(bare, sid, cp1), "one");
  EXPECT_EQ(store_refs(), "");
  EXPECT_TRUE(stdfs::exists(dir / "vornelith-split"));
  fsck = testing::git({"--git-dir", dir.string(), "fsck", "--strict"});
  EXPECT_TRUE(fsck.success()) << fsck.err << fsck.out;

  // Once marked, payloads are read from the payload repository alone.
  testing::set_ref(repo.get(), payload_ref_name(sid, cp1), p3);
  // The store's ref now names p3, so a reader that still looked there would answer "three".
  EXPECT_EQ(scrollback_for_commit(bare, sid, cp1), "one");
}

TEST_F(PayloadStore, CompletePayloadTreeFollowsTheMergeRule) {
  git_oid cp1 = checkpoint();
  git_oid cp2 = checkpoint({cp1});
  std::string hist1 = rc::compress_payload_blob("a\n");
  // The agent history is compressed while the recording and the terminal history are stored raw,
  // so the readers also have to cope with both forms in one payload.
  git_oid p1 = raw_payload(cp1, {{"agent-history/0001.jsonl", hist1},
                                 {"recording/0001.cast", kHeader + ev(1, "one")},
                                 {"terminal-history/0001.jsonl", "t\n"},
                                 {"scrollback", "old"}});
  // Own tree: a newer scrollback, agent-history chunk 5, a newer recording chunk; no terminal
  // history of its own.
  raw_payload(cp2, {{"agent-history/0005.jsonl", "e\n"}, {"recording/0002.cast", kHeader + ev(2, "two")},
                    {"scrollback", "new"}},
              {p1});
  // An agent-history directory in the payload's own tree replaces the inherited one whole. A merge
  // by file name would give "a\ne\n", since 0001 and 0005 do not collide.
  EXPECT_EQ(agent_history_for_commit_inner(repo.get(), sid, commit(cp2).get(), nullptr), "e\n");
  EXPECT_EQ(terminal_history_for_commit(bare, sid, cp2), "t\n");
  EXPECT_EQ(scrollback_for_commit(bare, sid, cp2), "new");
  // Recording chunks, unlike the agent history, are merged with the parent's: chunk 1 comes from
  // p1 and chunk 2 from cp2's own payload.
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp2, ""), kHeader + ev(1, "one") + ev(2, "two"));
  // The same answers when computed cold.
  clear_complete_tree_cache();
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp2, ""), kHeader + ev(1, "one") + ev(2, "two"));
  EXPECT_EQ(agent_history_for_commit_inner(repo.get(), sid, commit(cp2).get(), nullptr), "e\n");
}

// A program started afresh finds the complete tree of a long line's tip in the repository's
// record instead of walking the chain, so it reads correctly even when the chain below is gone,
// and so do later payloads on the line and a line rewritten from its middle.
TEST_F(PayloadStore, AFreshStartReadsCompleteTreesFromTheRecord) {
  // The local vector `payloads` hides the fixture's method of that name in this test; raw_payload
  // still uses the method.
  std::vector<git_oid> cps, payloads;
  for (int i = 1; i <= 3; ++i) {
    cps.push_back(checkpoint(cps.empty() ? std::vector<git_oid>{} : std::vector<git_oid>{cps.back()}));
    payloads.push_back(raw_payload(cps.back(), {{"recording/000" + std::to_string(i) + ".cast", kHeader + ev(i, "s")}},
                                   payloads.empty() ? std::vector<git_oid>{} : std::vector<git_oid>{payloads.back()}));
  }
  std::string three = kHeader + ev(1, "s") + ev(2, "s") + ev(3, "s");
  // This read is also a needed step: raw_payload stores only each payload's own chunk, so the
  // complete trees are worked out and recorded here, before the chain is broken below.
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cps[2], ""), three);

  clear_complete_tree_cache();
  std::string root_hex = oid_to_hex(payloads[0]);
  // A loose object lies under the first two hex digits of its id, in a file named by the other 38.
  // Removing the root payload commit makes a walk down the whole chain impossible; the assertion
  // fails if the object was not there as a loose file.
  ASSERT_TRUE(std::filesystem::remove(payload_repository_dir(repo.get()) / "objects" / root_hex.substr(0, 2) / root_hex.substr(2)));
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cps[2], ""), three);

  git_oid cp4 = checkpoint({cps[2]});
  raw_payload(cp4, {{"recording/0004.cast", kHeader + ev(4, "s")}}, {payloads[2]});
  // The new payload has only chunk 4. Chunks 1 to 3 must come from the recorded tree of its
  // parent, because the chain can no longer be followed to its root.
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp4, ""), three + ev(4, "s"));
  // Branches off at the second checkpoint, so the record must also know the complete tree of
  // payloads[1], although only the tip was asked for before the root was removed.
  git_oid rewritten = checkpoint({cps[1]});
  raw_payload(rewritten, {{"recording/0003.cast", kHeader + ev(3, "other")}}, {payloads[1]});
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, rewritten, ""), kHeader + ev(1, "s") + ev(2, "s") + ev(3, "other"));
}

// A record that is damaged, points at nothing usable or cannot be read is passed over and the
// complete tree computed again.
TEST_F(PayloadStore, AnUnusableRecordIsComputedAgain) {
  git_oid cp1 = checkpoint();
  git_oid cp2 = checkpoint({cp1});
  git_oid p1 = raw_payload(cp1, {{"recording/0001.cast", kHeader + ev(1, "one")}});
  git_oid p2 = raw_payload(cp2, {{"recording/0002.cast", kHeader + ev(2, "two")}}, {p1});
  std::string p2_hex = oid_to_hex(p2);
  // Used, p1's own tree would lose chunk 2; the others would fail the read.
  std::string p1_tree = oid_to_hex(*git_commit_tree_id(payload_commit(p1).get()));
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, payloads(), "x", 1), 0);
  // One record file serves the payload commits whose ids share the first two hex digits. Each line
  // is a payload commit id, a space and the id of its complete tree.
  std::filesystem::path record = payload_repository_dir(repo.get()) / "vornelith-payload-trees" / p2_hex.substr(0, 2);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: the record is a directory
  };
  // In the torn case 17 digits of the id run straight into a full line. A search for the id
  // anywhere in the text would find it and use p1's tree, so an entry may count only when it
  // begins a line.
  const Case cases[] = {
      {"a torn append before a line", p2_hex.substr(0, 17) + p2_hex + " " + p1_tree + "\n"},
      {"a tree not in the object store", p2_hex + " " + std::string(40, '1') + "\n"},
      {"an object that is not a tree", p2_hex + " " + oid_to_hex(blob) + "\n"},
      {"a record that cannot be read", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_complete_tree_cache();
    // remove_all rather than remove, because the record may be a file or, from the case before, a
    // directory.
    std::filesystem::remove_all(record);
    std::filesystem::create_directories(record.parent_path());
    if (c.text) {
      std::ofstream(record, std::ios::binary) << *c.text;
    } else {
      // A directory at the record's path makes reading it as a file fail. The read must still
      // answer, though the result cannot be recorded there either.
      std::filesystem::create_directories(record);
    }
    EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp2, ""), kHeader + ev(1, "one") + ev(2, "two"));
  }
}

TEST_F(PayloadStore, ChunkAssemblyRules) {
  git_oid cp = checkpoint();
  // The magic is right and the stream after it is not, so the blob is taken for compressed and
  // fails to decode. Without the magic it would pass as plain text.
  std::string damaged = std::string(rc::kBlobMagic) + "broken stream";
  raw_payload(cp, {{"terminal-history/0002.jsonl", "b"},
                   {"terminal-history/0001.jsonl", "a\n"},
                   {"terminal-history/12.jsonl", "ignored"},
                   {"recording/0001.cast", kHeader + ev(1, "x")},
                   {"recording/0002.cast", kHeader + ev(2, "y")},
                   {"recording/0003.cast", ev(3, "z")}});
  // Chunks go by number whatever the order they were given in, and "12.jsonl" is skipped because
  // its number does not have four digits. Chunk 2 lacks a final newline and gets one; chunk 1 has
  // one already and gets no second.
  EXPECT_EQ(terminal_history_for_commit(bare, sid, cp), "a\nb\n");
  // Chunk 3 has no header, so its first line is an event and must be kept. Dropping the first line
  // of each later chunk blindly would lose it.
  EXPECT_EQ(recording_asciicast_for_commit(bare, sid, cp, ""), kHeader + ev(1, "x") + ev(2, "y") + ev(3, "z"));

  git_oid bad = checkpoint();
  raw_payload(bad, {{"terminal-history/0001.jsonl", damaged}, {"agent-history/0001.jsonl", "short"}});
  try {
    terminal_history_for_commit(bare, sid, bad);
    ADD_FAILURE();
  } catch (const VornError& e) {
    EXPECT_EQ(e.kind(), VornError::Kind::RecordingCodec);
    EXPECT_EQ(std::string(e.what()).rfind("recording codec: zstd decode payload blob failed: ", 0), 0u) << e.what();
  }
  // The damaged terminal history in the same payload does not stop the agent history from being
  // read; raw text without a final newline gets one.
  EXPECT_EQ(agent_history_for_commit_inner(repo.get(), sid, commit(bad).get(), nullptr), "short\n");
}

TEST_F(PayloadStore, RecordingDeltaComparesNamesOnly) {
  git_oid cp1 = checkpoint();
  git_oid cp2 = checkpoint({cp1});
  git_oid p1 = raw_payload(cp1, {{"recording/0001.cast", "a"}, {"recording/0002.cast", "b"}});
  raw_payload(cp2, {{"recording/0001.cast", "changed"}, {"recording/0002.cast", "b"}, {"recording/0003.cast", "c"}},
              {p1});
  // Chunk 1 has other content than in the parent but the same name, so it is not reported; only
  // the new number 3 is.
  auto delta = recording_chunks_delta_for_commit(repo.get(), sid, commit(cp2).get());
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0], (std::pair<uint32_t, std::string>{3, "c"}));
}

TEST_F(PayloadStore, WorktreeReaders) {
  git_oid cp1 = checkpoint();
  add_worktree(cp1);

  // No local chunks and no live tail: HEAD's payload is read (absent when HEAD has none).
  EXPECT_EQ(recording_asciicast_for_worktree(worktree, ""), std::nullopt);
  write_recording_chunk(worktree, kHeader + ev(1, "one"));
  replace_agent_history(worktree, "{\"a\":1}\n");
  payload(cp1);
  EXPECT_EQ(agent_history_for_worktree(worktree), "{\"a\":1}\n");
  EXPECT_EQ(recording_asciicast_for_worktree(worktree, ev(2, "tail")), kHeader + ev(1, "one") + ev(2, "tail"));
  // From here on the chunks can come only from HEAD's payload, written above while the state
  // directory still existed.
  std::filesystem::remove_all(state);
  EXPECT_EQ(recording_asciicast_for_worktree(worktree, ""), kHeader + ev(1, "one"));
  // A live tail alone must not count as the whole recording: with no local chunks, the payload's
  // chunks still go before it.
  EXPECT_EQ(recording_asciicast_for_worktree(worktree, ev(2, "tail")), kHeader + ev(1, "one") + ev(2, "tail"));
  EXPECT_EQ(agent_history_for_worktree(worktree), "{\"a\":1}\n");

  // A worktree whose repository cannot be opened: the recording reader fails, the agent history
  // still comes from the state directory.
  stdfs::path broken = home.home() / ".vornelith/w/zzzzzzzzzzzzz";
  // An ordinary directory with no link to a repository, so opening it as a worktree fails.
  std::filesystem::create_directories(broken);
  stdfs::path broken_state = home.home() / ".vornelith/session-state/zzzzzzzzzzzzz";
  write_recording_chunk(broken, kHeader + ev(1, "x"));
  replace_agent_history(broken, "h\n");
  try {
    recording_asciicast_for_worktree(broken, "");
    ADD_FAILURE();
  } catch (const VornError& e) {
    EXPECT_EQ(e.op(), "open worktree");
  }
  EXPECT_EQ(agent_history_for_worktree(broken), "h\n");
  // Symbolic links and short names in the state directory are ignored.
  std::filesystem::create_symlink(broken_state / "agent-history/0001.jsonl", broken_state / "agent-history/0002.jsonl");
  std::ofstream(broken_state / "agent-history/12.jsonl") << "ignored\n";
  // Following the link would give "h\nh\n", and accepting the short name would add "ignored\n".
  EXPECT_EQ(agent_history_for_worktree(broken), "h\n");
}

TEST_F(PayloadStore, RestoreReplacesTheStateDirectory) {
  git_oid cp1 = checkpoint();
  git_oid cp2 = checkpoint({cp1});
  write_recording_chunk(worktree, kHeader + ev(1, "one"));
  write_scrollback(worktree, "one");
  payload(cp1);
  // Removing only the recording lets the second payload hold chunk 2 alone locally, so chunk 1 has
  // to come from cp1's payload. The scrollback stays and is stored again for cp2.
  std::filesystem::remove_all(state / "recording");
  write_recording_chunk(worktree, kHeader + ev(2, "two"));  // numbered 0001 again in a fresh directory
  std::filesystem::rename(state / "recording/0001.cast", state / "recording/0002.cast");
  payload(cp2);

  // Something else in the directory now; the restore brings back exactly the payload.
  std::filesystem::remove_all(state);
  write_scrollback(worktree, "current");
  replace_terminal_history(worktree, "x\n");
  testing::LogCapture logs;
  EXPECT_TRUE(restore_payload_to_local_state(worktree, bare, sid, cp2));
  Files restored = decoded(dir_files(state));
  // The terminal history and the "current" scrollback written just before are gone: a restore
  // replaces the directory and does not merge into it.
  EXPECT_EQ(restored, (Files{{"recording/0001.cast", kHeader + ev(1, "one")},
                             {"recording/0002.cast", kHeader + ev(2, "two")},
                             {"scrollback", "one"}}));
  EXPECT_TRUE(logs.lines().empty());
  // Only the state directory itself may be left in its parent, so a forgotten backup or temporary
  // directory would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.parent_path()), {}), 1);

  // With the directory missing: no backup, the payload is put in place.
  std::filesystem::remove_all(state);
  EXPECT_TRUE(restore_payload_to_local_state(worktree, bare, sid, cp1));
  EXPECT_EQ(dir_files(state).size(), 2u);

  // A checkpoint without payload: the directory goes; when missing nothing is created.
  git_oid bare_cp = checkpoint();
  // False tells the caller that there was no payload. The local state is removed all the same, so
  // that it does not pass for the state of this checkpoint.
  EXPECT_FALSE(restore_payload_to_local_state(worktree, bare, sid, bare_cp));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_FALSE(restore_payload_to_local_state(worktree, bare, sid, bare_cp));
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(PayloadStore, AnUnreadablePayloadRefIsAnErrorNotAMissingPayload) {
  git_oid cp1 = checkpoint();
  write_scrollback(worktree, "stored");
  write_recording_chunk(worktree, kHeader + ev(1, "one"));
  payload(cp1);
  // The loose ref file is damaged.
  std::ofstream(payload_repository_dir(repo.get()) / payload_ref_name(sid, cp1), std::ios::trunc) << "not an object id\n";
  write_scrollback(worktree, "live");
  // The live scrollback differs from the stored one, so even a partial restore would show when
  // compared with this snapshot.
  Files before = dir_files(state);

  // Restoring must fail and keep the directory, not take the checkpoint for one without payload
  // and delete it.
  try {
    restore_payload_to_local_state(worktree, bare, sid, cp1);
    ADD_FAILURE() << "restored through a damaged ref";
  } catch (const VornError& e) {
    EXPECT_EQ(e.kind(), VornError::Kind::Git);
    EXPECT_EQ(e.op(), "peel payload ref");
  }
  EXPECT_EQ(dir_files(state), before);
  EXPECT_THROW(restore_missing_payload_to_local_state(worktree, bare, sid, cp1), VornError);
  EXPECT_EQ(dir_files(state), before);
  // Readers must throw as well: nullopt is their answer for a checkpoint that has no payload.
  EXPECT_THROW(scrollback_for_commit(bare, sid, cp1), VornError);
  // The next payload cannot be built on its parent's: none is written rather than one that lacks
  // the parent's recording.
  git_oid cp2 = checkpoint({cp1});
  EXPECT_THROW(payload(cp2), VornError);
  EXPECT_FALSE(testing::ref_target(payloads(), payload_ref_name(sid, cp2)));
}

TEST_F(PayloadStore, RestoreWithAFailurePartWayLeavesTheTargetUnchanged) {
  git_oid cp = checkpoint();
  write_recording_chunk(worktree, kHeader + ev(1, "one"));
  write_recording_chunk(worktree, kHeader + ev(2, "two"));
  replace_agent_history(worktree, "a\n");
  write_scrollback(worktree, "stored");
  payload(cp);
  std::filesystem::remove_all(state);
  write_scrollback(worktree, "live");
  write_recording_chunk(worktree, kHeader + ev(9, "live"));
  Files before = dir_files(state);

  // The number is how many steps of that kind pass before one fails. The payload has four files,
  // so FileWrite with 2 fails when part of them is already written, and DirectorySwap fails when
  // the new content is ready but not yet in place.
  for (auto [point, after] : {std::pair{fault::Point::FileWrite, 0}, std::pair{fault::Point::FileWrite, 2},
                              std::pair{fault::Point::DirectorySwap, 0}}) {
    {
      // The inner block ends the fault before the checks below, so they and the next round run
      // without it.
      fault::ScopedFault f(point, after);
      EXPECT_THROW(restore_payload_to_local_state(worktree, bare, sid, cp), VornError);
    }
    EXPECT_EQ(dir_files(state), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.parent_path()), {}), 1)
        << "no temporary or backup directory is left";
  }
  // The same call succeeds once no fault is set, so the failed attempts left nothing behind that
  // blocks a later restore.
  EXPECT_TRUE(restore_payload_to_local_state(worktree, bare, sid, cp));
  EXPECT_EQ(dir_files(state).at("scrollback"), "stored");
}

TEST_F(PayloadStore, CraftedEntryNamesWriteNothing) {
  git_odb* raw = nullptr;
  ASSERT_EQ(git_repository_odb(&raw, payloads()), 0);
  environment::OdbPtr odb(raw);
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, payloads(), "evil", 4), 0);
  // Builds the raw form of a tree with one entry: mode, space, name, a zero byte and the 20 bytes
  // of the id. It is written straight to the object database because libgit2's tree builder
  // refuses such names.
  auto raw_tree = [&](const std::string& mode, const std::string& name, const git_oid& id) {
    std::string data = mode + " " + name + std::string(1, '\0') + std::string(reinterpret_cast<const char*>(id.id), 20);
    git_oid out;
    EXPECT_EQ(git_odb_write(&out, odb.get(), data.data(), data.size(), GIT_OBJECT_TREE), 0);
    return out;
  };
  // Holds one file called "evil". If an entry named ".." pointing here were followed, that file
  // would appear outside the directory being restored.
  git_oid evil_dir = raw_tree("100644", "evil", blob);
  write_scrollback(worktree, "mine");
  Files before = dir_files(state);
  // (An empty name does not even parse as a tree.)
  for (const auto& [mode, name] : std::vector<std::pair<std::string, std::string>>{
           {"40000", ".."}, {"40000", "."}, {"100644", "a/b"}, {"100644", "a\\b"}}) {
    git_oid entry = mode == "40000" ? evil_dir : blob;
    // A safe file first, so a writer that checked lazily would already have written it.
    std::string data = "100644 aaa" + std::string(1, '\0') + std::string(reinterpret_cast<const char*>(blob.id), 20) +
                       mode + " " + name + std::string(1, '\0') + std::string(reinterpret_cast<const char*>(entry.id), 20);
    git_oid tree;
    ASSERT_EQ(git_odb_write(&tree, odb.get(), data.data(), data.size(), GIT_OBJECT_TREE), 0);
    git_oid cp = checkpoint();
    git_tree* t = nullptr;
    // The lookup has to succeed, so that the refusal is shown to come from the restore's own check
    // and not from libgit2 failing to parse the tree.
    ASSERT_EQ(git_tree_lookup(&t, payloads(), &tree), 0);
    environment::TreePtr tp(t);
    git_signature* sig = nullptr;
    git_signature_now(&sig, "t", "t@t");
    environment::SignaturePtr sp(sig);
    git_oid pc;
    ASSERT_EQ(git_commit_create(&pc, payloads(), nullptr, sig, sig, nullptr, "p", t, 0, nullptr), 0);
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, payloads(), payload_ref_name(sid, cp).c_str(), &pc, 1, "t"), 0);
    git_reference_free(ref);

    try {
      restore_payload_to_local_state(worktree, bare, sid, cp);
      ADD_FAILURE() << "restored a tree with entry " << name;
    } catch (const VornError& e) {
      EXPECT_EQ(e.kind(), VornError::Kind::UnsafeTree) << e.what();
    }
    EXPECT_THROW(restore_missing_payload_to_local_state(worktree, bare, sid, cp), VornError);
    EXPECT_EQ(dir_files(state), before);
    // A ".." entry would write beside the state directory or, from a working directory one level
    // down, one place higher, so both places are checked.
    EXPECT_FALSE(std::filesystem::exists(state.parent_path() / "evil"));
    EXPECT_FALSE(std::filesystem::exists(state.parent_path().parent_path() / "evil"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.parent_path()), {}), 1);
  }
}

TEST_F(PayloadStore, TreesNestedBeyondAnyPayloadAreRefused) {
  std::string deep = "scrollback";
  // Puts the file 40 directories deep, past the limit of 32.
  for (int i = 0; i < 40; ++i) deep = "d/" + deep;
  git_oid cp1 = checkpoint();
  git_oid cp2 = checkpoint({cp1});
  git_oid p1 = raw_payload(cp1, {{deep, "x"}});
  raw_payload(cp2, {{deep, "y"}}, {p1});
  write_scrollback(worktree, "mine");
  // cp1 has a payload without a parent, while cp2's has to be merged with one that is just as
  // deep. The limit must hold on both ways through the code, with the same error.
  for (const auto& cp : {cp1, cp2}) {
    clear_complete_tree_cache();
    try {
      restore_payload_to_local_state(worktree, bare, sid, cp);
      ADD_FAILURE();
    } catch (const VornError& e) {
      EXPECT_EQ(e.kind(), VornError::Kind::UnsafeTree);
      EXPECT_EQ(std::string(e.what()), "unsafe payload tree: nested deeper than 32 levels");
    }
    EXPECT_EQ(dir_files(state), (Files{{"scrollback", "mine"}}));
  }
}

TEST_F(PayloadStore, HydrationAndDirectoryCopies) {
  git_oid cp = checkpoint();
  write_scrollback(worktree, "stored");
  write_recording_chunk(worktree, kHeader + ev(1, "one"));
  write_recording_chunk(worktree, kHeader + ev(2, "two"));
  payload(cp);
  std::filesystem::remove(state / "recording/0002.cast");
  // One file is now missing and one differs from the payload. Only the missing one may be filled
  // in; the local scrollback must survive.
  write_scrollback(worktree, "local");
  restore_missing_payload_to_local_state(worktree, bare, sid, cp);
  Files now = decoded(dir_files(state));
  EXPECT_EQ(now.at("scrollback"), "local");
  EXPECT_EQ(now.at("recording/0002.cast"), kHeader + ev(2, "two"));

  testing::TempDir src, dst;
  src.write("agent-history/0001.jsonl", "new1");
  src.write("recording/0003.cast", "r3");
  std::filesystem::create_symlink(src / "agent-history/0001.jsonl", src / "link");
  for (const char* f : {"agent-history/0001.jsonl", "agent-history/0002.jsonl", "agent-history/0003.jsonl",
                        "recording/0001.cast"}) {
    dst.write(f, "old");
  }
  // Both rules show in the result: agent-history exists in the source and is replaced whole, so
  // the old 0002 and 0003 go, while recording is merged, so the old 0001 stays beside the new
  // 0003.
  copy_payload_entries_overwriting(src.path(), dst.path());
  EXPECT_EQ(dir_files(dst.path()), (Files{{"agent-history/0001.jsonl", "new1"},
                                          {"recording/0001.cast", "old"},
                                          {"recording/0003.cast", "r3"}}));
  EXPECT_FALSE(std::filesystem::exists(dst / "link"));
}

TEST(PayloadRestore, BackupNames) {
  testing::TempDir d;
  // The names carry the current second: a run that straddles a second boundary is repeated.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    // Each attempt uses its own name, so directories left by an attempt that was given up cannot
    // take names from the next.
    auto s = d / ("abc" + std::to_string(attempt));
    auto first = unique_session_state_backup_path(s);
    EXPECT_EQ(first.parent_path(), d.path());
    EXPECT_EQ(first.filename().string().rfind(s.filename().string() + ".restore-backup-", 0), 0u);
    // Creating the directory takes the plain name, which forces the next call in the same second
    // on to a numbered one.
    std::filesystem::create_directory(first);
    auto second = unique_session_state_backup_path(s);
    // Takes the suffixes -1 to -99, after which the only name left to give is the overflow one.
    for (int i = 1; i <= 99; ++i) std::filesystem::create_directory(first.string() + "-" + std::to_string(i));
    auto last = unique_session_state_backup_path(s);
    // A different stamp here means the clock moved on, so the attempt is dropped. Checking the
    // last name is enough: if the second call had crossed into a new second, the last one would
    // have as well.
    if (last.string().rfind(first.string(), 0) != 0) continue;
    EXPECT_EQ(second.string(), first.string() + "-1");
    EXPECT_EQ(last.string(), first.string() + "-overflow");
    checked = true;
  }
  // Fails if all five attempts crossed a second boundary, so the test cannot pass without having
  // compared the names.
  EXPECT_TRUE(checked);
  // The byte 0xff never occurs in valid UTF-8, so the directory's name cannot be used as text and
  // a fixed name takes its place.
  EXPECT_EQ(unique_session_state_backup_path(d / "bad\xff").filename().string().rfind("session-state.restore-backup-", 0),
            0u);
}

}  // namespace
}  // namespace vornelith::ruzorivuv::vorn
