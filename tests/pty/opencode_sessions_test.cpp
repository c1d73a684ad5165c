#include "pty/opencode_sessions.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/paths.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::pty::opencode {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::ScopedEnv;
using testing::TempDir;

// A stand-in `opencode` on PATH. Conversations it knows are files in known/; every call is
// appended to calls; import copies the document to imported.json and the directory it ran in to
// import_cwd; version, export_out and import_err/import_status change its answers.
const char* kFakeOpenCode = R"(#!/bin/sh
S="$FAKE_OPENCODE_STATE"
echo "$*" >> "$S/calls"
case "$1" in
  --version)
    [ -f "$S/version" ] || exit 3
    cat "$S/version" ;;
  export)
    if [ -f "$S/export_out" ]; then cat "$S/export_out"; exit 0; fi
    [ -f "$S/known/$2" ] || { echo "Session not found" >&2; exit 1; }
    printf '{"info":{"id":"%s"},"messages":[]}\n' "$2" ;;
  import)
    cp "$2" "$S/imported.json"
    echo "$2" > "$S/import_path"
    pwd > "$S/import_cwd"
    if [ -f "$S/import_err" ]; then cat "$S/import_err" >&2; exit 1; fi ;;
esac
)";

class OpenCode : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir / "bin");
    stdfs::create_directories(dir / "state/known");
    stdfs::create_directories(dir / "work");
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    env.set("SHELL", "/bin/false");  // no login-shell lookup
    env.set("FAKE_OPENCODE_STATE", (dir / "state").string());
  }
  void install() {
    auto p = dir.write("bin/opencode", kFakeOpenCode);
    stdfs::permissions(p, stdfs::perms(0755));
  }
  void state(const std::string& name, const std::string& content) { dir.write("state/" + name, content); }
  std::string calls() { return stdfs::exists(dir / "state/calls") ? fs::read_file(dir / "state/calls") : ""; }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const OpenCodeError& e) {
      return e.what();
    }
    return "";
  }

  HermeticHome home;
  TempDir dir;
  ScopedEnv env;
};

TEST_F(OpenCode, RandomIdsHaveTheirFixedShape) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string a = random_session_id();
  for (int i = 0; i < 50; ++i) {
    std::string id = random_session_id();
    ASSERT_EQ(id.size(), 30u);
    EXPECT_EQ(id.substr(0, 4), "ses_");
    EXPECT_TRUE(std::all_of(id.begin() + 4, id.end(), [&](char c) { return alphabet.find(c) != std::string::npos; }))
        << id;
    if (i == 0) {
      EXPECT_NE(id, a);
    }
  }
}

TEST_F(OpenCode, RunGivesOutputWhateverTheStatusAndReportsWhatKeepsItFromRunning) {
  EXPECT_EQ(error_of([] { run({"--version"}); }), "OpenCode binary not found");

  install();
  ProcessOutput out = run({"export", "ses_unknown"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.err, "Session not found\n");

  state("version", "1.2.3\n");
  out = run({"--version"});
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, "1.2.3\n");

  std::string missing = (dir / "gone").string();
  EXPECT_EQ(error_of([&] { run({"import", "a \"b\""}, stdfs::path(missing)); }).rfind(
                "run opencode [\"import\", \"a \\\"b\\\"\"]: ", 0),
            0u);
}

TEST_F(OpenCode, SessionExistsOnlyForAnExportedObject) {
  struct Case {
    std::string name;
    std::optional<std::string> export_out;  // none: the fake's own answer for known/unknown ids
    bool known;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"known session", std::nullopt, true, true},
      {"unknown session (failure status)", std::nullopt, false, false},
      {"success with no output", "", false, false},
      {"success with a leading space", " {\"info\":{}}", false, false},
      {"success with other text", "[]", false, false},
  };
  install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(dir / "state/export_out");
    if (c.export_out) state("export_out", *c.export_out);
    if (c.known) state("known/ses_a", "");
    EXPECT_EQ(session_exists("ses_a"), c.exists);
    stdfs::remove(dir / "state/known/ses_a");
  }
}

TEST_F(OpenCode, SessionExistsIsFalseWithoutOpenCode) { EXPECT_FALSE(session_exists("ses_a")); }

TEST_F(OpenCode, GenerateSessionIdAsksOnceWhenOpenCodeIsMissingOrTheIdIsFree) {
  std::string id = generate_session_id();
  EXPECT_EQ(id.size(), 30u);

  install();
  id = generate_session_id();
  EXPECT_EQ(calls(), "export " + id + "\n");
}

TEST_F(OpenCode, GenerateSessionIdGivesUpAskingAfterEightKnownIds) {
  install();
  state("export_out", "{}");  // every id is known
  std::string id = generate_session_id();
  EXPECT_EQ(id.size(), 30u);
  std::string log = calls();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
  EXPECT_EQ(log.find(id), std::string::npos) << "the ninth id is not asked about";
}

TEST_F(OpenCode, SeedDocumentHasItsFixedKeysInOrder) {
  EXPECT_EQ(seed_document("ses_x", "/work/a", "1.2.3", 1700000000123),
            R"({"info":{"id":"ses_x","slug":"vornelith","projectID":"global","directory":"/work/a","title":"",)"
            R"("version":"1.2.3","summary":{"additions":0,"deletions":0,"files":0},)"
            R"("time":{"created":1700000000123,"updated":1700000000123}},"messages":[]})");
  auto doc = nlohmann::json::parse(seed_document("ses_x", "/w/\xff", "0.0.0", 1));
  EXPECT_EQ(doc["info"]["directory"], "/w/\xef\xbf\xbd");
}

TEST_F(OpenCode, SeedImportsAnEmptyConversationWithTheInstalledVersion) {
  struct Case {
    std::optional<std::string> version_output;  // none: --version fails
    std::string version;
  };
  const std::vector<Case> cases = {{"1.2.3\n", "1.2.3"}, {std::nullopt, "0.0.0"}, {"  \n", "0.0.0"}};
  install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    stdfs::remove(dir / "state/version");
    if (c.version_output) state("version", *c.version_output);
    seed_empty_session("ses_seed", dir / "work");
    auto doc = nlohmann::json::parse(fs::read_file(dir / "state/imported.json"));
    EXPECT_EQ(doc["info"]["id"], "ses_seed");
    EXPECT_EQ(doc["info"]["directory"], (dir / "work").string());
    EXPECT_EQ(doc["info"]["version"], c.version);
    EXPECT_EQ(doc["info"]["time"]["created"], doc["info"]["time"]["updated"]);
    EXPECT_EQ(doc["messages"], nlohmann::json::array());
    EXPECT_EQ(fs::read_file(dir / "state/import_cwd"), (dir / "work").string() + "\n");
  }
}

TEST_F(OpenCode, SeedingAKnownSessionChangesNothing) {
  install();
  state("known/ses_known", "");
  seed_empty_session("ses_known", dir / "work");
  EXPECT_EQ(calls(), "export ses_known\n");
  EXPECT_FALSE(stdfs::exists(dir / "state/imported.json"));
}

TEST_F(OpenCode, ImportRemovesItsFileAndReportsTrimmedErrorOutput) {
  install();
  import_session("{\"info\":{}}", dir / "work");
  EXPECT_EQ(fs::read_file(dir / "state/imported.json"), "{\"info\":{}}");
  stdfs::path used = [&] {
    std::string p = fs::read_file(dir / "state/import_path");
    return stdfs::path(p.substr(0, p.size() - 1));
  }();
  // In a fresh directory of the data directory (no sandboxed agent reaches it, unlike /tmp),
  // removed with the file.
  EXPECT_EQ(used.parent_path().parent_path(), paths::run_temp_dir());
  EXPECT_EQ(used.parent_path().filename().string().rfind("vornelith-opencode-", 0), 0u);
  EXPECT_EQ(used.parent_path().filename().string().size(), std::string("vornelith-opencode-XXXXXX").size());
  EXPECT_EQ(used.filename(), "session.json");
  EXPECT_FALSE(stdfs::exists(used.parent_path()));

  state("import_err", "  bad file \n");
  EXPECT_EQ(error_of([&] { import_session("{}", dir / "work"); }), "opencode import failed: bad file");
  std::string p = fs::read_file(dir / "state/import_path");
  EXPECT_FALSE(stdfs::exists(p.substr(0, p.size() - 1)));
}

TEST_F(OpenCode, ImportAndSeedFailWithoutOpenCode) {
  EXPECT_EQ(error_of([&] { import_session("{}", dir / "work"); }), "OpenCode binary not found");
  EXPECT_EQ(error_of([&] { seed_empty_session("ses_a", dir / "work"); }), "OpenCode binary not found");
}

}  // namespace
}  // namespace vornelith::pty::opencode
