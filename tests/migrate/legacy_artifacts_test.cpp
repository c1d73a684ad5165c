#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "migrate/agent_history.hpp"
#include "migrate/fixture.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
namespace vorn = ruzorivuv::vorn;
namespace rc = ruzorivuv::recording_codec;
using Json = nlohmann::ordered_json;

const std::string kShortSid = "0123456789abc";
const std::string kTarget = "11111111-2222-4333-8444-555555555555";
const stdfs::path kWorktree = "/home/u/.vornelith/w/0123456789abc";

std::string line(const std::string& session_id, const std::string& cwd = "/legacy") {
  return R"({"sessionId":")" + session_id + R"(","cwd":")" + cwd + "\"}\n";
}
std::string migrated(const std::string& session_id) { return line(session_id, kWorktree.string()); }

// A legacy session's artifacts as plain files, a scratch worktree, and a Codex home.
class LegacyArtifacts : public ::testing::Test {
 protected:
  LegacyArtifacts() { env_.set("CODEX_HOME", (fixture_.tmp / "codex").string()); }

  Json entry(const std::string& name, const std::string& bytes) {
    return Json{{"artifact_path", fixture_.tmp.write("artifacts/" + name, bytes).string()}};
  }
  Json delta(const std::vector<std::pair<std::string, std::string>>& files) {
    Json ops = Json::array();
    for (const auto& [path, content] : files)
      ops.push_back(Json{{"kind", "Write"}, {"path", path}, {"content", base64_encode(content)}});
    return entry("delta.json", Json{{"operations", ops}}.dump());
  }

  void apply(const Json& manifest, const std::optional<std::string>& agent, const MigratedCliSession& plan) {
    apply_legacy_vorn_artifacts(slot_, *fixture_.db, "legacy-1", kShortSid, work_, kWorktree, manifest, agent, plan,
                                std::nullopt);
  }

  stdfs::path state() const { return vorn::session_state_dir_for_worktree(work_); }
  // The decoded chunks of one staged directory, in name order.
  std::vector<std::string> chunks(std::string_view dir) const {
    std::vector<stdfs::path> names;
    if (stdfs::exists(state() / dir))
      for (const auto& e : stdfs::directory_iterator(state() / dir)) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& p : names) {
      const std::string bytes = fs::read_file(p);
      out.push_back(dir == vorn::kRecording ? rc::expand_recording_chunk(bytes) : rc::decode_payload_blob(bytes));
    }
    return out;
  }
  std::vector<std::string> agent_history() const { return chunks(vorn::kAgentHistory); }

  void codex_rollout(const std::string& id, const std::string& content) {
    fixture_.tmp.write("codex/sessions/2026/01/30/rollout-2026-01-30T10-00-00-" + id + ".jsonl", content);
  }

  testing::LegacyFixture fixture_;
  vornelith::testing::ScopedEnv env_;
  std::optional<HydrationContext> slot_;
  const stdfs::path work_ = fixture_.tmp / "scratch" / "work";
};

TEST_F(LegacyArtifacts, EveryArtifactIsStaged) {
  const std::string cast = "[0.5,\"o\",\"hello\"]\n";
  Json manifest{
      {"recording_delta_artifact", entry("rec.cast", cast)},
      {"terminal_scrollback_artifact", entry("scrollback", "$ ls\r\nsrc\r\n")},
      {"terminal_history_artifact", entry("history.jsonl", "{\"cmd\":\"ls\"}\n")},
      {"cli_session_id", "legacy-conv"},
      {"agent_session_delta_artifact",
       delta({{"agent_session/a.jsonl", line("legacy-conv") + line("subagent")},
              {"workspace/readme.md", "not history"},
              {"agent_session/b.jsonl", line("legacy-conv")}})},
  };
  apply(manifest, std::string("claude-code"), {kTarget, std::string("legacy-conv")});

  auto recording = chunks(vorn::kRecording);
  ASSERT_EQ(recording.size(), 1u);
  EXPECT_TRUE(recording[0].starts_with(R"({"version":2,"width":80,"height":24,"timestamp":)")) << recording[0];
  EXPECT_TRUE(recording[0].ends_with(
      R"(,"title":"Vornelith migrated recording","env":{"TERM":"xterm-256color"}})" "\n" + cast));
  EXPECT_EQ(fs::read_file(state() / vorn::kScrollback), "$ ls\r\nsrc\r\n");
  EXPECT_EQ(chunks(vorn::kTerminalHistory), std::vector<std::string>{"{\"cmd\":\"ls\"}\n"});
  // Only the legacy conversation's own id is replaced; every working directory is the new one.
  EXPECT_EQ(agent_history(),
            (std::vector<std::string>{migrated(kTarget) + migrated("subagent"), migrated(kTarget)}));
}

TEST_F(LegacyArtifacts, RecordingWithHeaderIsStagedByteForByte) {
  const std::string cast = R"({"version":2,"width":100,"height":30,"timestamp":5})" "\n[0.5,\"o\",\"x\"]\n";
  apply(Json{{"recording_delta_artifact", entry("rec.cast", cast)}}, std::string("claude-code"), {kTarget, {}});
  EXPECT_EQ(chunks(vorn::kRecording), std::vector<std::string>{cast});
}

TEST_F(LegacyArtifacts, ArtifactsArrayReplacesTheDeltaAndEntriesWithoutBytesAreSkipped) {
  Json manifest{
      {"agent_session_delta_artifact", delta({{"agent_session/a.jsonl", line("from-delta")}})},
      {"agent_session_artifacts",
       Json::array({Json{{"other", 1}}, entry("one.jsonl", line("x")), nullptr, entry("two.jsonl", line("y"))})},
  };
  // Without `cli_session_id` every sessionId is the new one.
  apply(manifest, std::string("claude-code"), {kTarget, {}});
  EXPECT_EQ(agent_history(), (std::vector<std::string>{migrated(kTarget), migrated(kTarget)}));
}

TEST_F(LegacyArtifacts, AnArrayWithoutBytesClearsNothing) {
  Json manifest{
      {"cli_session_id", 7},  // not a text: no old id
      {"agent_session_delta_artifact", delta({{"agent_session/a.jsonl", line("from-delta")}})},
      {"agent_session_artifacts", Json::array({Json{{"artifact_path", 3}}, Json::object()})},
  };
  apply(manifest, std::string("claude-code"), {kTarget, {}});
  EXPECT_EQ(agent_history(), std::vector<std::string>{migrated(kTarget)});
}

TEST_F(LegacyArtifacts, WithoutTargetTheShortIdIsTheNewIdAndNoRolloutIsImported) {
  codex_rollout(kShortSid, line("x"));
  Json manifest{{"cli_session_id", "old"},
                {"agent_session_artifacts", Json::array({entry("one.jsonl", line("old") + line("keep"))})}};
  apply(manifest, std::string("opencode"), {});
  EXPECT_EQ(agent_history(), std::vector<std::string>{migrated(kShortSid) + migrated("keep")});

  // A Codex session without a target never imports either.
  stdfs::remove_all(state());
  apply(Json::object(), std::string("codex"), {});
  EXPECT_FALSE(stdfs::exists(state()));
}

TEST_F(LegacyArtifacts, CodexWithoutHistoryArtifactsImportsItsRollout) {
  struct Case {
    const char* name;
    MigratedCliSession plan;
    std::string rollout_id;
  } cases[] = {
      {"the source conversation's rollout", {kTarget, std::string("legacy-conv")}, "legacy-conv"},
      {"without a source, the target's own rollout", {kTarget, std::nullopt}, kTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(fixture_.tmp / "codex");
    stdfs::remove_all(state());
    codex_rollout(c.rollout_id, R"({"type":"session_meta","payload":{"id":")" + c.rollout_id + R"(","cwd":"/legacy"}})" "\n" +
                                    line(c.rollout_id) + line("other"));
    apply(Json{{"terminal_history_artifact", entry("h.jsonl", "{}\n")}}, std::string("codex"), c.plan);
    EXPECT_EQ(agent_history(),
              std::vector<std::string>{R"({"type":"session_meta","payload":{"id":")" + kTarget + R"(","cwd":")" +
                                       kWorktree.string() + "\"}}\n" + migrated(kTarget) + migrated("other")});
  }
}

TEST_F(LegacyArtifacts, CodexWithHistoryArtifactsDoesNotImport) {
  codex_rollout("legacy-conv", line("legacy-conv") + line("from-rollout"));
  apply(Json{{"agent_session_artifacts", Json::array({entry("one.jsonl", line("legacy-conv"))})}},
        std::string("codex"), {kTarget, std::string("legacy-conv")});
  EXPECT_EQ(agent_history(), std::vector<std::string>{migrated(kTarget)});
}

TEST_F(LegacyArtifacts, EmptyManifestWritesNothing) {
  apply(Json::object(), std::string("codex"), {kTarget, std::string("no-such-rollout")});
  EXPECT_FALSE(stdfs::exists(state()));
}

TEST_F(LegacyArtifacts, WriterFailuresNameTheirStep) {
  struct Case {
    const char* name;
    Json manifest;
    std::string prefix;
  } cases[] = {
      {"recording", Json{{"recording_delta_artifact", entry("r.cast", "[0.5,\"o\",\"x\"]\n")}},
       "write recording chunk: "},
      {"scrollback", Json{{"terminal_scrollback_artifact", entry("s", "text")}}, "write scrollback: "},
      {"terminal history", Json{{"terminal_history_artifact", entry("h.jsonl", "{}\n")}}, "write terminal history: "},
      {"delta history", Json{{"agent_session_delta_artifact", delta({{"agent_session/a.jsonl", line("x")}})}},
       "write agent history chunk: "},
      {"artifact history", Json{{"agent_session_artifacts", Json::array({entry("a.jsonl", line("x"))})}},
       "write agent history artifact: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(state());
    vorn::fault::ScopedFault fault(vorn::fault::Point::FileWrite, 0);
    try {
      apply(c.manifest, std::string("claude-code"), {kTarget, {}});
      ADD_FAILURE() << "no error";
    } catch (const MigrateError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
    }
  }
}

TEST_F(LegacyArtifacts, ReadingAndParsingFailuresPassUnchanged) {
  try {
    apply(Json{{"agent_session_artifacts", Json::array({entry("a.jsonl", "{} {}\n")})}}, std::string("claude-code"),
          {kTarget, {}});
    ADD_FAILURE() << "no error";
  } catch (const MigrateError& e) {
    EXPECT_EQ(std::string(e.what()), "trailing characters at line 1 column 4");
  }
  // A missing plain file needs the cloud context, which this device cannot build.
  try {
    apply(Json{{"terminal_history_artifact", Json{{"artifact_path", (fixture_.tmp / "gone").string()}}}},
          std::string("claude-code"), {kTarget, {}});
    ADD_FAILURE() << "no error";
  } catch (const MigrateError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("hydration init")) << e.what();
  }
  EXPECT_FALSE(slot_);
}

}  // namespace
}  // namespace vornelith::migrate
