// The live workspace replay over a real store: the line the worktree lands on, the overlay, the
// Claude Code conversation seeded for the new worktree, and the terminal streams copied (the
// legacy files only read).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "environment/git2.hpp"
#include "pty/claude_conversations.hpp"
#include "ruzorivuv/lines.hpp"
#include "migrate/live_workspace.hpp"
#include "migrate/codex_history.hpp"
#include "migrate/session_refs.hpp"
#include "migrate/state.hpp"
#include "pty/line_capture.hpp"
#include "pty/recording_tape.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;

const char* kLegacy = "aaaaaaaa-0000-0000-0000-000000000001";
const std::string kShort = short_sid_from_uuid(kLegacy);

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(LiveStreams, TapeAndLineHistoryCopiedUnderTheShortId) {
  const struct {
    const char* name;
    bool tape, history, old_destination_tape;
  } cases[] = {
      {"both", true, true, false},
      {"tape missing, history present", false, true, false},
      {"destination tape replaced", true, false, true},
      {"nothing there", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vornelith::testing::TempDir tmp;
    const auto data = tmp.path();
    const auto rec = data / "recordings";
    const auto src_tape = pty::recording::live_tape_path(rec, kLegacy);
    const auto dst_tape = pty::recording::live_tape_path(rec, kShort);
    const auto src_hist = pty::line_capture::history_path(data, kLegacy);
    const auto dst_hist = pty::line_capture::history_path(data, kShort);
    if (c.tape) {
      tmp.write(stdfs::relative(src_tape, data).string(), "{\"version\":2}\n[0.1,\"o\",\"hi\"]\n");
      stdfs::permissions(src_tape, stdfs::perms(0640));
    }
    if (c.history) tmp.write(stdfs::relative(src_hist, data).string(), "{\"ts\":1,\"text\":\"ls\"}\n");
    if (c.old_destination_tape) tmp.write(stdfs::relative(dst_tape, data).string(), "old tape of another run");

    relocate_live_terminal_streams(kLegacy, kShort, data);

    if (c.tape) {
      EXPECT_EQ(fs::read_file(dst_tape), fs::read_file(src_tape));
      EXPECT_EQ(mode_of(dst_tape), 0640u);
      EXPECT_TRUE(stdfs::exists(src_tape)) << "the legacy tape is copied, not moved";
    } else if (!c.old_destination_tape) {
      EXPECT_FALSE(stdfs::exists(dst_tape));
    }
    EXPECT_EQ(stdfs::exists(dst_hist), c.history);
    if (c.history) {
      EXPECT_EQ(fs::read_file(dst_hist), "{\"ts\":1,\"text\":\"ls\"}\n");
      EXPECT_TRUE(stdfs::exists(src_hist));
    }
  }
}

TEST(LiveStreams, UncreatableDestinationNamesTheDirectory) {
  vornelith::testing::TempDir tmp;
  const auto src = tmp.write("a.cast", "x");
  tmp.write("blocker", "a file where a directory must go");
  try {
    copy_legacy_live_stream(src, tmp / "blocker/sub/b.cast");
    FAIL() << "no error";
  } catch (const MigrateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create " + (tmp / "blocker/sub").string() + ": ", 0), 0u) << e.what();
  }
}

// A project's bare repository with commits of flat files, a data directory and a hermetic HOME
// (Claude Code's files) and store home.
struct ReplayTest : ::testing::Test {
  vornelith::testing::HermeticHome hh;
  stdfs::path store = hh.home() / ".vornelith";
  stdfs::path data = hh.home() / "data";
  // Where the program keeps a project's store: below the store home, whose worktrees name it.
  stdfs::path bare = store / "repos" / "acme" / "app";
  stdfs::path live = data / "workspaces" / kLegacy;
  environment::RepoPtr repo;

  void SetUp() override {
    environment::git2_init();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_init(&raw, bare.c_str(), 1), 0);
    repo.reset(raw);
    // The conversion wrote the record before the completion runs.
    ref(meta_ref_name(kShort), commit({{"meta.json", "{}"}}, "session meta\n", 50));
  }

  git_oid commit(const std::map<std::string, std::string>& files, const std::string& message, int64_t when,
                 const std::optional<git_oid>& parent = std::nullopt) {
    git_treebuilder* tb = nullptr;
    git_treebuilder_new(&tb, repo.get(), nullptr);
    for (const auto& [name, content] : files) {
      git_oid blob;
      git_blob_create_from_buffer(&blob, repo.get(), content.data(), content.size());
      git_treebuilder_insert(nullptr, tb, name.c_str(), &blob, GIT_FILEMODE_BLOB);
    }
    git_oid tree_id, id;
    git_treebuilder_write(&tree_id, tb);
    git_treebuilder_free(tb);
    git_tree* tree = nullptr;
    git_tree_lookup(&tree, repo.get(), &tree_id);
    git_signature* sig = nullptr;
    git_signature_new(&sig, "t", "t@example.com", when, 0);
    git_commit* p = nullptr;
    if (parent) git_commit_lookup(&p, repo.get(), &*parent);
    const git_commit* parents[] = {p};
    EXPECT_EQ(git_commit_create(&id, repo.get(), nullptr, sig, sig, nullptr, message.c_str(), tree, p ? 1 : 0, parents), 0);
    git_commit_free(p);
    git_signature_free(sig);
    git_tree_free(tree);
    return id;
  }

  void ref(const std::string& name, const git_oid& target) {
    git_reference* out = nullptr;
    ASSERT_EQ(git_reference_create(&out, repo.get(), name.c_str(), &target, 1, "test"), 0);
    git_reference_free(out);
  }
  void line(const std::string& id, const git_oid& target) { ref(ruzorivuv::worktree::line_ref_name(kShort, id), target); }

  std::optional<git_oid> ref_target(const std::string& name) {
    git_oid out;
    if (git_reference_name_to_id(&out, repo.get(), name.c_str()) != 0) return std::nullopt;
    return out;
  }

  stdfs::path worktree() const { return store / "w" / kShort; }
  // The line ref the worktree's HEAD is attached to, and the commit it stands on.
  std::pair<std::string, std::string> head() const {
    auto wt = environment::open_repository(worktree().string());
    git_reference* raw = nullptr;
    EXPECT_EQ(git_reference_lookup(&raw, wt.get(), "HEAD"), 0);
    environment::ReferencePtr h(raw);
    const char* target = git_reference_symbolic_target(h.get());
    git_oid id;
    EXPECT_EQ(git_reference_name_to_id(&id, wt.get(), "HEAD"), 0);
    return {target ? target : "(detached)", environment::oid_to_hex(id)};
  }

  uint64_t replay(const std::optional<std::string>& current, const std::optional<std::string>& agent = std::nullopt,
                  const MigratedCliSession& cli = {}) {
    return replay_legacy_live_workspace(kLegacy, kShort, bare, store, data, agent, cli, current);
  }
};

std::string trailer(const std::string& checkpoint) {
  return "checkpoint\n\nVornelith-Migrated-From-Checkpoint: " + checkpoint + "\nVornelith-Kind: checkpoint\n";
}

TEST_F(ReplayTest, WorktreeGoesOnTheLineOfTheLegacyState) {
  const std::map<std::string, std::string> files{{"a.txt", "A"}};
  const git_oid c1 = commit(files, trailer("ckpt-A"), 100);
  const git_oid c2 = commit(files, trailer("ckpt-B"), 200, c1);
  const git_oid c3 = commit(files, "unrelated\n", 300, c1);
  const std::string a_line = short_sid_from_uuid("ckpt-A");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, git_oid>> lines;
    std::optional<git_oid> published;
    std::optional<std::string> current;
    std::optional<std::string> want_line;  // none: any line, the commit decides
    git_oid want_commit;
  } cases[] = {
      {"current checkpoint's line exists, wherever it points", {{a_line, c3}, {"main", c2}}, {}, "ckpt-A", a_line, c3},
      {"current checkpoint migrated without a line of its own", {{"main", c2}}, {}, "ckpt-A", a_line, c1},
      {"current checkpoint never migrated", {{"main", c2}}, {}, "ckpt-Z", "main", c2},
      {"two lines on the current commit: first in byte order", {{"zeta", c2}, {"alpha", c2}}, {}, {}, "alpha", c2},
      {"no line on the current commit", {{"x", c1}, {"y", c2}}, c3, {}, {}, c3},
      // Lines on two leaves and no published ref: the session has no current commit, and the
      // store picks the newest line.
      {"fork without current checkpoint", {{"a", c2}, {"b", c3}}, {}, {}, "b", c3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    stdfs::remove_all(store);
    stdfs::remove_all(bare);
    SetUp();
    git_oid id1 = commit(files, trailer("ckpt-A"), 100), id2 = commit(files, trailer("ckpt-B"), 200, id1),
            id3 = commit(files, "unrelated\n", 300, id1);
    ASSERT_TRUE(git_oid_equal(&id1, &c1) && git_oid_equal(&id2, &c2) && git_oid_equal(&id3, &c3));
    for (const auto& [id, target] : c.lines) line(id, target);
    if (c.published) ref(ruzorivuv::worktree::published_ref_name(kShort), *c.published);
    stdfs::create_directories(live);
    fs::atomic_write(live / "a.txt", "A", 0644);

    EXPECT_EQ(replay(c.current), 0u);

    const auto [head_ref, head_commit] = head();
    if (c.want_line) {
      EXPECT_EQ(head_ref, ruzorivuv::worktree::line_ref_name(kShort, *c.want_line));
    }
    EXPECT_EQ(head_commit, environment::oid_to_hex(c.want_commit));
  }
}

TEST_F(ReplayTest, NewLineAtCurrentCheckpointCarriesTheReflogMessage) {
  git_config* cfg = nullptr;
  ASSERT_EQ(git_repository_config(&cfg, repo.get()), 0);
  git_config_set_string(cfg, "core.logAllRefUpdates", "always");  // bare repositories keep no reflog otherwise
  git_config_free(cfg);
  const git_oid c1 = commit({{"a.txt", "A"}}, trailer("ckpt-A"), 100);
  line("main", commit({{"a.txt", "A"}}, trailer("ckpt-B"), 200, c1));
  stdfs::create_directories(live);
  replay(std::string("ckpt-A"));
  git_reflog* raw = nullptr;
  const std::string name = ruzorivuv::worktree::line_ref_name(kShort, short_sid_from_uuid("ckpt-A"));
  ASSERT_EQ(git_reflog_read(&raw, repo.get(), name.c_str()), 0);
  const git_reflog_entry* e = git_reflog_entry_byindex(raw, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(git_reflog_entry_message(e), "vornelith-migrate: line at current checkpoint");
  git_reflog_free(raw);
}

TEST_F(ReplayTest, NoLiveDirectoryDoesNothing) {
  line("main", commit({{"a.txt", "A"}}, "c\n", 100));
  const auto tape = pty::recording::live_tape_path(data / "recordings", kLegacy);
  stdfs::create_directories(tape.parent_path());
  fs::atomic_write(tape, "{}\n", 0644);
  EXPECT_EQ(replay(std::nullopt, std::string("claude-code"), MigratedCliSession{"t", "s"}), 0u);
  EXPECT_FALSE(stdfs::exists(worktree()));
  EXPECT_FALSE(stdfs::exists(pty::recording::live_tape_path(data / "recordings", kShort)));
}

TEST_F(ReplayTest, OverlaysLiveFilesSeedsClaudeAndCopiesStreams) {
  line("main", commit({{"same.txt", "S"}, {"edited.txt", "old"}, {"gone.txt", "G"}}, "c\n", 100));
  stdfs::create_directories(live);
  fs::atomic_write(live / "same.txt", "S", 0644);
  fs::atomic_write(live / "edited.txt", "new", 0644);
  fs::atomic_write(live / "added.txt", "N", 0644);
  const auto tape = pty::recording::live_tape_path(data / "recordings", kLegacy);
  stdfs::create_directories(tape.parent_path());
  fs::atomic_write(tape, "{\"version\":2}\n", 0644);
  const auto legacy_history = *pty::claude_history_path(live, "src-id");
  stdfs::create_directories(legacy_history.parent_path());
  const std::string history = "{\"sessionId\":\"src-id\",\"cwd\":\"" + live.string() + "\",\"type\":\"user\"}\n\n" +
                              "{\"sessionId\":\"other\",\"message\":{\"cwd\":\"/x\"}}\n";
  fs::atomic_write(legacy_history, history, 0600);

  // edited.txt replaced, added.txt created, gone.txt removed; same.txt untouched.
  EXPECT_EQ(replay(std::nullopt, std::string("claude-code"), MigratedCliSession{"new-id", "src-id"}), 3u);

  EXPECT_EQ(fs::read_file(worktree() / "edited.txt"), "new");
  EXPECT_EQ(fs::read_file(worktree() / "added.txt"), "N");
  EXPECT_FALSE(stdfs::exists(worktree() / "gone.txt"));
  EXPECT_TRUE(stdfs::exists(worktree() / ".git")) << "the worktree's own link stays";
  const auto seeded = pty::claude_history_path(worktree(), "new-id");
  ASSERT_TRUE(seeded && stdfs::exists(*seeded));
  EXPECT_EQ(fs::read_file(*seeded),
            "{\"sessionId\":\"new-id\",\"cwd\":\"" + worktree().string() + "\",\"type\":\"user\"}\n" +
                "{\"sessionId\":\"other\",\"message\":{\"cwd\":\"" + worktree().string() + "\"}}\n");
  EXPECT_EQ(fs::read_file(legacy_history), history) << "the legacy conversation is only read";
  EXPECT_EQ(fs::read_file(pty::recording::live_tape_path(data / "recordings", kShort)), "{\"version\":2}\n");
  EXPECT_TRUE(stdfs::exists(live / "edited.txt")) << "the live directory is only read";

  // A second run finds everything in place: nothing more to change.
  EXPECT_EQ(replay(std::nullopt, std::string("claude-code"), MigratedCliSession{"new-id", "src-id"}), 0u);
}

TEST_F(ReplayTest, ClaudeSeedOnlyWithBothIdsAndContent) {
  line("main", commit({{"a.txt", "A"}}, "c\n", 100));
  stdfs::create_directories(live);
  const struct {
    const char* name;
    const char* agent;
    MigratedCliSession cli;
    std::optional<std::string> legacy_content;  // none: no legacy file
  } cases[] = {
      {"codex", "codex", {"new-id", "src-id"}, "{\"sessionId\":\"src-id\"}\n"},
      {"no source id", "claude-code", {"new-id", std::nullopt}, "{\"sessionId\":\"src-id\"}\n"},
      {"no target id", "claude-code", {std::nullopt, "src-id"}, "{\"sessionId\":\"src-id\"}\n"},
      {"legacy file missing", "claude-code", {"new-id", "src-id"}, std::nullopt},
      {"legacy file empty", "claude-code", {"new-id", "src-id"}, ""},
  };
  const auto legacy_history = *pty::claude_history_path(live, "src-id");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(hh.home() / ".claude");
    if (c.legacy_content) {
      stdfs::create_directories(legacy_history.parent_path());
      fs::atomic_write(legacy_history, *c.legacy_content, 0600);
    }
    EXPECT_NO_THROW(replay(std::nullopt, std::string(c.agent), c.cli));
    EXPECT_FALSE(stdfs::exists(*pty::claude_history_path(worktree(), "new-id")));
  }
}

}  // namespace
}  // namespace vornelith::migrate
