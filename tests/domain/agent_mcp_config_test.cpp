// The built-in tool server in the agents' own settings: registration through stand-in agent
// programs (current, stale, absent, without the token), OpenCode's file, removal at exit, and the
// auto-approval edits of the four settings files, all in a temp HOME.
#include "domain/agent_mcp_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "fake_agents.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::domain {
namespace {

using testing::FakeAgents;
using testing::HermeticHome;

const std::string kToken(64, 'a');

AgentMcpContext context() {
  AgentMcpContext ctx;
  ctx.token = kToken;
  return ctx;
}

// Writes a settings file as a user would have it, directories made as needed.
void put(const std::filesystem::path& file, std::string_view text, unsigned mode = 0644) {
  std::filesystem::create_directories(file.parent_path());
  fs::atomic_write(file, text, mode);
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string args_of(const std::string& call) { return call.substr(0, call.find(" cwd=")); }

struct Cli {
  const char* type;
  const char* program;
  std::string add;  // the registering call as the log shows it
};

std::vector<Cli> clis() {
  const std::string http = " [mcp] [add] [--transport] [http] [--scope] [user] [vornelith] [http://localhost:45007/mcp]"
                           " [--header] [Authorization: Bearer " + kToken + "]";
  return {{"claude-code", "claude", "claude" + http},
          {"gemini-cli", "gemini", "gemini" + http},
          {"codex", "codex", "codex [mcp] [add] [vornelith] [--url] [http://localhost:45007/mcp?token=" + kToken + "]"}};
}

TEST(AgentMcpRegistration, CurrentStaleAbsentAndTokenlessEntries) {
  HermeticHome home;
  FakeAgents agents;
  struct Case {
    const char* what;
    std::function<std::string(const Cli&)> shown;  // what `mcp get` shows; empty: not registered
    bool removes;
    bool adds;
  };
  const std::vector<Case> cases = {
      {"current", [](const Cli&) { return "vornelith: http://localhost:45007/mcp?token=" + kToken + " header " + kToken; },
       false, false},
      {"stale address", [](const Cli&) { return "vornelith: http://localhost:9999/mcp " + kToken; }, true, true},
      {"without the token", [](const Cli&) { return std::string("vornelith: http://localhost:45007/mcp"); }, true, true},
      {"absent", [](const Cli&) { return std::string(); }, false, true},
  };
  for (const auto& cli : clis()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cli.type) + ": " + c.what);
      agents.set_entry(cli.program, "vornelith", c.shown(cli));
      agents.clear_calls();
      ensure_user_mcp_config(cli.type, agents.program(cli.program), context());
      std::vector<std::string> want{std::string(cli.program) + " [mcp] [get] [vornelith]"};
      if (c.removes) want.push_back(std::string(cli.program) + " [mcp] [remove] [vornelith]");
      if (c.adds) want.push_back(cli.add);
      std::vector<std::string> got;
      for (const auto& call : agents.calls()) got.push_back(args_of(call));
      EXPECT_EQ(got, want);
      // Once registered, the next run finds it current.
      agents.clear_calls();
      ensure_user_mcp_config(cli.type, agents.program(cli.program), context());
      EXPECT_EQ(agents.calls().size(), 1u);
    }
  }
}

TEST(AgentMcpRegistration, MissingProgramFailsOnlyItsAgentAndRefusalIsLoggedWithoutTheToken) {
  HermeticHome home;
  FakeAgents agents;
  testing::LogCapture log;
  try {
    ensure_user_mcp_config("claude-code", "/nonexistent/claude", context());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("Failed to run /nonexistent/claude: ")) << e.message();
  }
  agents.refuse("gemini");
  ensure_user_mcp_configs({{"claude-code", "/nonexistent/claude"},
                           {"gemini-cli", agents.program("gemini")},
                           {"codex", agents.program("codex")},
                           {"codex", "/nonexistent/second-codex"},
                           {"cursor", "/nonexistent/cursor"}},
                          context());
  EXPECT_TRUE(log.contains("Failed to ensure MCP config for claude-code (/nonexistent/claude): "));
  EXPECT_TRUE(log.contains("Failed to add Vornelith MCP config via CLI (" + agents.program("gemini") +
                           "); tools will be unavailable in this agent: refused:"));
  EXPECT_TRUE(log.contains("Added Vornelith MCP config for " + agents.program("codex") + " via CLI"));
  EXPECT_FALSE(log.contains("second-codex"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST(AgentMcpRegistration, ShutdownRemovesFromEveryAgentOnce) {
  HermeticHome home;
  FakeAgents agents;
  ensure_user_mcp_configs({{"claude-code", agents.program("claude")},
                           {"codex", agents.program("codex")},
                           {"opencode", agents.program("opencode")}},
                          context());
  agents.clear_calls();
  remove_user_mcp_configs({{"claude-code", agents.program("claude")},
                           {"claude-code", agents.program("gemini")},
                           {"codex", agents.program("codex")},
                           {"opencode", agents.program("opencode")}},
                          context());
  std::vector<std::string> got;
  for (const auto& call : agents.calls()) got.push_back(args_of(call));
  EXPECT_EQ(got, (std::vector<std::string>{"claude [mcp] [remove] [vornelith]", "codex [mcp] [remove] [vornelith]"}));
  EXPECT_FALSE(std::filesystem::exists(agents.state() / "claude.vornelith"));
  auto doc = read_json_file(home.home() / ".config/opencode/opencode.json");
  EXPECT_EQ(doc.dump(), R"({"mcp":{}})");
}

TEST(AgentMcpOpenCode, NewFileBytesModeAndRepairOfATokenlessEntry) {
  HermeticHome home;
  const auto file = home.home() / ".config/opencode/opencode.json";
  ensure_user_mcp_config("opencode", "opencode", context());
  EXPECT_EQ(fs::read_file(file),
            "{\n  \"mcp\": {\n    \"vornelith\": {\n      \"type\": \"remote\",\n      \"url\": "
            "\"http://localhost:45007/mcp\",\n      \"headers\": {\n        \"Authorization\": \"Bearer " +
                kToken + "\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // An entry without the token is repaired in its place; other members stay in their order.
  put(file, R"({"theme": "x", "mcp": {"a": 1, "vornelith": {"type": "local", "url": "http://localhost:45007/mcp"}, "b": 2}})", 0640);
  ensure_user_mcp_config("opencode", "opencode", context());
  auto doc = read_json_file(file);
  EXPECT_EQ(doc.dump(), R"({"theme":"x","mcp":{"a":1,"vornelith":{"type":"remote","url":"http://localhost:45007/mcp","headers":{"Authorization":"Bearer )" +
                            kToken + R"("}},"b":2}})");
  EXPECT_EQ(mode_of(file), 0640u) << "an existing file keeps its mode";

  // Current (type not compared): nothing written.
  std::string current = R"({"mcp": {"vornelith": {"type": "other", "url": "http://localhost:45007/mcp", "headers": {"Authorization": "Bearer )" + kToken + R"("}}}})";
  put(file, current);
  ensure_user_mcp_config("opencode", "opencode", context());
  EXPECT_EQ(fs::read_file(file), current);

  // Not an object: replaced by one holding the entry; `mcp` not an object: replaced.
  for (const char* text : {"[1, 2]", R"({"mcp": 7})"}) {
    put(file, text);
    ensure_user_mcp_config("opencode", "opencode", context());
    EXPECT_EQ(read_json_file(file)["mcp"].size(), 1u);
  }
}

TEST(AgentMcpOpenCode, NonJsonFileIsNeverWrittenAndRemovalSwapsTheLastServerIn) {
  HermeticHome home;
  const auto file = home.home() / ".config/opencode/opencode.json";
  const std::string text = "// my settings\n{\"mcp\": {}}\n";
  put(file, text);
  EXPECT_THROW(ensure_user_mcp_config("opencode", "opencode", context()), Error);
  remove_opencode();
  EXPECT_EQ(fs::read_file(file), text);

  put(file, R"({"mcp": {"vornelith": {"type": "remote"}, "b": {}, "c": {}}})");
  remove_opencode();
  EXPECT_EQ(fs::read_file(file), "{\n  \"mcp\": {\n    \"c\": {},\n    \"b\": {}\n  }\n}");
  const std::string without = fs::read_file(file);
  put(file, R"({"mcp": {"b": {}}})");
  remove_opencode();
  EXPECT_EQ(fs::read_file(file), R"({"mcp": {"b": {}}})") << "no entry: not written";
}

// ---- Auto-approval ----

struct ApprovalCase {
  const char* type;
  std::string (*file)(const std::filesystem::path& home);
  const char* before;  // "" : no file
  const char* enabled;
  const char* disabled;
};

std::string claude_file(const std::filesystem::path& h) { return (h / ".claude/settings.json").string(); }
std::string gemini_file(const std::filesystem::path& h) { return (h / ".config/gemini/settings.json").string(); }
std::string opencode_file(const std::filesystem::path& h) { return (h / ".config/opencode/opencode.json").string(); }
std::string codex_file(const std::filesystem::path& h) { return (h / ".codex/config.toml").string(); }

TEST(AgentToolAutoApproval, EnableAndDisableOverTheFourAgents) {
  const std::vector<ApprovalCase> cases = {
      {"claude-code", claude_file, R"j({"permissions": {"allow": ["Bash(ls:*)"]}, "x": 1})j",
       R"j({"permissions":{"allow":["Bash(ls:*)","mcp__vornelith__*"]},"x":1})j",
       R"j({"permissions":{"allow":["Bash(ls:*)"]},"x":1})j"},
      {"claude-code", claude_file, R"({"permissions": {"allow": ["mcp__vornelith__*", 7, "mcp__vornelith-dev__*", "Read"]}})",
       R"({"permissions":{"allow":["mcp__vornelith__*",7,"mcp__vornelith-dev__*","Read"]}})",
       R"({"permissions":{"allow":[7,"Read"]}})"},
      {"gemini-cli", gemini_file, "", R"({"mcpServers":{"vornelith":{"trust":true}}})",
       R"({"mcpServers":{"vornelith":{}}})"},
      {"gemini-cli", gemini_file, R"({"mcpServers": {"vornelith": {"trust": false, "url": "u", "z": 1}, "vornelith-dev": {"trust": true}}})",
       R"({"mcpServers":{"vornelith":{"trust":true,"url":"u","z":1},"vornelith-dev":{"trust":true}}})",
       R"({"mcpServers":{"vornelith":{"z":1,"url":"u"},"vornelith-dev":{}}})"},
      {"opencode", opencode_file, R"({"permission": "ask"})", R"({"permission":{"vornelith_*":"allow"}})",
       R"({"permission":{}})"},
      {"opencode", opencode_file, R"({"permission": {"vornelith_*": "ask", "a": "allow", "vornelith-dev_*": "allow", "b": "deny"}})",
       R"({"permission":{"vornelith_*":"allow","a":"allow","vornelith-dev_*":"allow","b":"deny"}})",
       R"({"permission":{"b":"deny","a":"allow"}})"},
      {"codex", codex_file, "", "[apps]\nvornelith = { default_tools_approval_mode = \"auto\" }\n", "[apps]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.before);
    HermeticHome home;
    testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("CODEX_HOME", std::nullopt);
    const std::filesystem::path file = c.file(home.home());
    if (*c.before) put(file, c.before);
    ensure_tool_auto_approval(c.type);
    const bool json = std::string(c.type) != "codex";
    EXPECT_EQ(json ? read_json_file(file).dump() : fs::read_file(file), c.enabled);
    if (!*c.before) {
      EXPECT_EQ(mode_of(file), 0600u);
    }
    ensure_tool_auto_approval(c.type);
    EXPECT_EQ(json ? read_json_file(file).dump() : fs::read_file(file), c.enabled) << "enabling twice";
    remove_tool_auto_approval(c.type);
    EXPECT_EQ(json ? read_json_file(file).dump() : fs::read_file(file), c.disabled);
  }
}

TEST(AgentToolAutoApproval, RefusalsLeaveTheFileAsItWas) {
  HermeticHome home;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", std::nullopt);
  struct Case {
    const char* type;
    std::string (*file)(const std::filesystem::path&);
    const char* text;
    const char* error;  // the expected message, or "" for any
  };
  const std::vector<Case> cases = {
      {"claude-code", claude_file, R"({"permissions": []})", "permissions is not object"},
      {"claude-code", claude_file, R"({"permissions": {"allow": "all"}})", "allow is not array"},
      {"claude-code", claude_file, R"({"a": 1,})", ""},
      {"gemini-cli", gemini_file, R"({"a": 1,})", ""},
      {"opencode", opencode_file, "// comment\n{}", ""},
      {"codex", codex_file, "[apps\nx = 1\n", ""},
      {"codex", codex_file, "apps = 3\n", "apps is not a table"},
      {"codex", codex_file, "[apps]\nvornelith = \"on\"\n", "apps.vornelith is not a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    const std::filesystem::path file = c.file(home.home());
    put(file, c.text);
    try {
      ensure_tool_auto_approval(c.type);
      FAIL() << "no error";
    } catch (const Error& e) {
      if (*c.error) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
    EXPECT_EQ(fs::read_file(file), c.text);
    if (*c.error) continue;  // disabling such files is fine
    EXPECT_THROW(remove_tool_auto_approval(c.type), Error);
    EXPECT_EQ(fs::read_file(file), c.text);
  }
  // Disabling without a file creates none; an unknown agent touches nothing.
  std::filesystem::remove_all(home.home() / ".config");
  remove_tool_auto_approval("gemini-cli");
  ensure_tool_auto_approval("cursor");
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".config"));
}

TEST(AgentToolAutoApproval, GeminiFollowsXdgConfigHome) {
  HermeticHome home;
  testing::TempDir xdg;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", xdg.path().string());
  ensure_tool_auto_approval("gemini-cli");
  EXPECT_TRUE(std::filesystem::exists(xdg.path() / "gemini/settings.json"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".config/gemini/settings.json"));
}

TEST(CodexConfigEdit, KeepsEverythingElseByteForByte) {
  struct Case {
    const char* what;
    const char* before;
    const char* enabled;
    const char* disabled;  // from `enabled`
  };
  const std::vector<Case> cases = {
      {"comments and other tables", "# my codex\nmodel = \"o3\"  # pinned\n\n[profiles.x]\na = 1 # keep\n",
       "# my codex\nmodel = \"o3\"  # pinned\n\n[profiles.x]\na = 1 # keep\n\n[apps]\nvornelith = { default_tools_approval_mode = \"auto\" }\n",
       "# my codex\nmodel = \"o3\"  # pinned\n\n[profiles.x]\na = 1 # keep\n\n[apps]\n"},
      {"an [apps] table", "[apps]  # mine\nother = { x = 1 }\n\n[z]\nq = [\n  [1],\n]\n",
       "[apps]  # mine\nvornelith = { default_tools_approval_mode = \"auto\" }\nother = { x = 1 }\n\n[z]\nq = [\n  [1],\n]\n",
       "[apps]  # mine\nother = { x = 1 }\n\n[z]\nq = [\n  [1],\n]\n"},
      {"an [apps.vornelith] table", "[apps.vornelith]\nenabled = true # yes\n\n[apps.vornelith-dev]\nx = 1\n[other]\nk = 'v'\n",
       "[apps.vornelith]\ndefault_tools_approval_mode = \"auto\"\nenabled = true # yes\n\n[apps.vornelith-dev]\nx = 1\n[other]\nk = 'v'\n",
       "[other]\nk = 'v'\n"},
      {"a value to replace", "[apps.vornelith]\ndefault_tools_approval_mode = \"prompt\" # was\n",
       "[apps.vornelith]\ndefault_tools_approval_mode = \"auto\" # was\n", ""},
      {"an inline entry", "[apps]\nvornelith = { enabled = true }\n",
       "[apps]\nvornelith = { default_tools_approval_mode = \"auto\", enabled = true }\n", "[apps]\n"},
      {"an inline apps", "apps = { x = { y = 1 } }\n",
       "apps = { vornelith = { default_tools_approval_mode = \"auto\" }, x = { y = 1 } }\n",
       "apps = { vornelith = { default_tools_approval_mode = \"auto\" }, x = { y = 1 } }\n"},
      {"no final newline", "a = 1", "a = 1\n\n[apps]\nvornelith = { default_tools_approval_mode = \"auto\" }\n",
       "a = 1\n\n[apps]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string enabled = codex_enable_auto_approval(c.before);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(codex_enable_auto_approval(enabled), enabled);
    EXPECT_EQ(codex_disable_auto_approval(enabled), c.disabled);
  }
}

TEST(JsonSettingsFiles, SymbolicLinkIsWrittenThroughAndReadFailuresThrow) {
  HermeticHome home;
  testing::TempDir dotfiles;
  auto real = dotfiles.write("settings.json", R"({"a": 1})");
  std::filesystem::create_directories(home.home() / ".claude");
  std::filesystem::create_symlink(real, home.home() / ".claude/settings.json");
  ensure_tool_auto_approval("claude-code");
  EXPECT_TRUE(std::filesystem::is_symlink(home.home() / ".claude/settings.json"));
  EXPECT_EQ(read_json_file(real).dump(), R"({"a":1,"permissions":{"allow":["mcp__vornelith__*"]}})");
  EXPECT_EQ(read_json_file(home.home() / "missing.json").dump(), "{}");
  std::filesystem::create_directories(home.home() / "dir.json");
  EXPECT_THROW(read_json_file(home.home() / "dir.json"), Error);
}

}  // namespace
}  // namespace vornelith::domain
