// The command line and the state file.

#include <gtest/gtest.h>

#include <fstream>

#include "migrate/args.hpp"
#include "migrate/state.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

using vornelith::testing::TempDir;

std::variant<Args, ParseExit> parse(std::vector<std::string> argv, std::optional<std::string> env = std::nullopt) {
  return parse_args(argv, std::move(env));
}

TEST(ArgsTest, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> argv;
    int status;  // -1: parses
    std::string err;
  };
  const Case cases[] = {
      {{}, -1, ""},
      {{"--help", "--bogus"}, 0, ""},
      {{"--resume", "--restart", "--help"}, 0, ""},
      {{"--bogus", "--help"}, 1, "error: unknown flag: --bogus\n"},
      {{"--resume", "--restart"}, 1, "error: --resume and --restart are mutually exclusive.\n"},
      {{"--project", "abc"}, 1, "error: unknown flag: --project\n"},
      {{"scan", "migrate"}, 1, "error: unexpected positional argument: migrate\n"},
      {{"-x"}, -1, ""},
      {{"-"}, -1, ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.argv);
    std::string label = c.argv.empty() ? "(none)" : c.argv.front();
    if (c.status < 0) {
      ASSERT_TRUE(std::holds_alternative<Args>(r)) << label;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << label;
    const auto& exit = std::get<ParseExit>(r);
    EXPECT_EQ(exit.status, c.status) << label;
    EXPECT_EQ(exit.err, c.err) << label;
    if (c.status == 0) {
      EXPECT_EQ(exit.out, usage_text() + "\n");
    }
  }
  EXPECT_EQ(std::get<Args>(parse({"-x"})).subcommand, "-x");
  EXPECT_EQ(std::get<Args>(parse({})).subcommand, "scan");
}

TEST(ArgsTest, OrderDoesNotMatterAndTheLastValueWins) {
  auto a = std::get<Args>(parse({"migrate", "--dry-run", "--session=abc"}));
  auto b = std::get<Args>(parse({"--session=abc", "migrate", "--dry-run"}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.subcommand, "migrate");
  EXPECT_TRUE(a.dry_run);
  EXPECT_EQ(std::get<Args>(parse({"--project="})).project, std::string());
  EXPECT_EQ(std::get<Args>(parse({}, "https://env")).convex_url, "https://env");
  EXPECT_EQ(std::get<Args>(parse({"--convex-url=https://a", "--convex-url=https://b"}, "https://env")).convex_url,
            "https://b");
  auto v = std::get<Args>(parse({"-v", "--push", "--include-deleted", "--app-startup-json", "--allow-running-app"}));
  EXPECT_TRUE(v.verbose && v.push && v.include_deleted && v.app_startup_json && v.allow_running_app);
}

TEST(StateTest, AFreshSaveIsSixLinesAndReadsBack) {
  TempDir tmp;
  auto path = tmp / "nested" / ".migration-state.json";
  MigrationState fresh = fresh_state();
  save_state(fresh, path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"started_at\": \"" + fresh.started_at +
                      "\",\n  \"last_scan_at\": null,\n  \"sessions\": {}\n}");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nested" / ".migration-state.json.tmp"));
  EXPECT_EQ(load_or_default(path, true, false), fresh);
}

TEST(StateTest, LoadingRules) {
  TempDir tmp;
  auto path = tmp / "state.txt";
  // Missing: fresh, whatever the flags.
  EXPECT_EQ(load_or_default(path, false, false).version, 1u);
  EXPECT_EQ(load_or_default(path, true, false).sessions.size(), 0u);

  auto error_of = [&](const std::string& content, bool resume, bool restart) {
    tmp.write("state.txt", content);
    try {
      load_or_default(path, resume, restart);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string entry = R"({"shape":"pure","flags":["b","a","b"],"status":"pending"})";
  const std::string good = R"({"version":1,"started_at":"t","sessions":{"B":)" + entry + R"(,"a":)" + entry + "}}";
  EXPECT_EQ(error_of(good, false, false),
            "state file already exists at " + path.string() +
                "\npass --resume to continue from it, or --restart to discard and start fresh.");
  EXPECT_EQ(error_of(R"({"version":2,"started_at":"t","sessions":{}})", true, false),
            "state file version mismatch: file=2, expected=1");
  EXPECT_EQ(error_of(R"({"version":2,"started_at":"t","sessions":{}})", false, true), "");  // not read
  EXPECT_NE(error_of(R"({"version":1,"started_at":"t","sessions":{"a":{"shape":"pure","status":"p"}}})", true, false)
                .find("missing field `flags`"),
            std::string::npos);
  EXPECT_NE(error_of(R"({"version":1,"version":1,"started_at":"t","sessions":{}})", true, false).find("duplicate field `version`"),
            std::string::npos);
  EXPECT_NE(error_of(R"({"version":1,"started_at":"t","sessions":{}} x)", true, false), "");

  tmp.write("state.txt", good);
  MigrationState state = load_or_default(path, true, false);
  ASSERT_EQ(state.sessions.size(), 2u);
  EXPECT_EQ(state.sessions.begin()->first, "B");  // byte order
  EXPECT_EQ(state.sessions.at("a").flags, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(state.sessions.at("a").error);
  EXPECT_FALSE(state.last_scan_at);
}

TEST(StateTest, CloudOnlySessionsTakenUp) {
  MigrationState state = fresh_state();
  state.sessions["m"].status = "migrated";
  state.sessions["s"].status = "skipped";
  state.sessions["f"].status = "failed";
  Args plain, named;
  named.session = "anything";
  EXPECT_TRUE(should_include_mirror_only_session(state, plain, "new"));
  EXPECT_TRUE(should_include_mirror_only_session(state, plain, "f"));
  EXPECT_FALSE(should_include_mirror_only_session(state, plain, "m"));
  EXPECT_FALSE(should_include_mirror_only_session(state, plain, "s"));
  EXPECT_TRUE(should_include_mirror_only_session(state, named, "m"));
}

}  // namespace
}  // namespace vornelith::migrate
