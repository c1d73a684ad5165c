// The built-in tool server in the agents' own settings: registration through stand-in agent
// programs judged by the agents' own files (current, stale, absent, holding the token itself),
// OpenCode's file, removal at exit, and the auto-approval edits of the four settings files, all
// in a temp HOME. The real programs read what these write in tests/agent_programs.
#include "agent_setup/agent_mcp_config.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "fake_agents.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::agent_setup {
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

const std::string kAddress = "http://localhost:45007/mcp";

struct Cli {
  const char* type;
  const char* program;
  std::string add;     // the registering call as the log shows it
  std::string remove;  // the removing one
  std::filesystem::path (*file)(const std::filesystem::path& home);
  std::string (*entry)(const std::string& url, const std::string& credential);  // the file's text
};

std::string json_entry(const std::string& url, const std::string& auth) {
  return R"({"mcpServers": {"other": {}, "vornelith": {"type": "http", "url": ")" + url +
         R"(", "headers": {"Authorization": ")" + auth + R"("}}}})";
}

std::vector<Cli> clis() {
  const std::string http = " [mcp] [add] [--transport] [http] [--scope] [user] [vornelith] [" + kAddress +
                           "] [--header] [Authorization: Bearer ${VORNELITH_MCP_TOKEN}]";
  return {{"claude-code", "claude", "claude" + http, "claude [mcp] [remove] [--scope] [user] [vornelith]",
           [](const std::filesystem::path& h) { return h / ".claude.json"; }, json_entry},
          {"gemini-cli", "gemini", "gemini" + http, "gemini [mcp] [remove] [--scope] [user] [vornelith]",
           [](const std::filesystem::path& h) { return h / ".gemini/settings.json"; }, json_entry},
          {"codex", "codex",
           "codex [mcp] [add] [vornelith] [--url] [" + kAddress + "] [--bearer-token-env-var] [VORNELITH_MCP_TOKEN]",
           "codex [mcp] [remove] [vornelith]", [](const std::filesystem::path& h) { return h / ".codex/config.toml"; },
           [](const std::string& url, const std::string& credential) {
             return "model = \"x\"\n\n[mcp_servers.vornelith]\nurl = \"" + url + "\"\n" + credential + "\n";
           }}};
}

TEST(AgentMcpRegistration, CurrentStaleAbsentAndLiteralTokenEntriesAsTheAgentsFilesHoldThem) {
  HermeticHome home;
  FakeAgents agents;
  struct Case {
    const char* what;
    std::string url;
    bool literal_token;  // as an earlier release wrote it
    bool present;
    bool removes;
    bool adds;
  };
  const std::vector<Case> cases = {
      {"current", kAddress, false, true, false, false},
      {"stale address", "http://localhost:9999/mcp", false, true, true, true},
      {"the token itself", kAddress, true, true, true, true},
      {"absent", "", false, false, false, true},
  };
  for (const auto& cli : clis()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cli.type) + ": " + c.what);
      const auto file = cli.file(home.home());
      std::filesystem::remove(file);
      if (c.present) {
        const bool codex = cli.type == std::string("codex");
        std::string credential = codex ? (c.literal_token ? "bearer_token = \"" + kToken + "\""
                                                          : std::string("bearer_token_env_var = \"VORNELITH_MCP_TOKEN\""))
                                       : "Bearer " + (c.literal_token ? kToken : std::string("${VORNELITH_MCP_TOKEN}"));
        put(file, cli.entry(c.url, credential));
      }
      agents.clear_calls();
      ensure_user_mcp_config(cli.type, agents.program(cli.program), context());
      std::vector<std::string> want;
      if (c.removes) want.push_back(cli.remove);
      if (c.adds) want.push_back(cli.add);
      std::vector<std::string> got;
      for (const auto& call : agents.calls()) got.push_back(args_of(call));
      EXPECT_EQ(got, want);
    }
  }
}

TEST(AgentMcpRegistration, CommandsRunWithoutTheTokenVariable) {
  HermeticHome home;
  FakeAgents agents({"VORNELITH_MCP_TOKEN"});
  testing::ScopedEnv env;
  // A program started from an agent's own shell has the variable; the agent it registers with
  // must not see it, or it may write the token back into its file.
  env.set("VORNELITH_MCP_TOKEN", kToken);
  ensure_user_mcp_config("gemini-cli", agents.program("gemini"), context());
  ASSERT_EQ(agents.calls().size(), 1u);
  EXPECT_NE(agents.calls()[0].find("VORNELITH_MCP_TOKEN=<unset>"), std::string::npos) << agents.calls()[0];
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

TEST(AgentMcpRegistration, ShutdownRemovesWhatTheAgentsHoldOnceEachAndCleansClaudeBackups) {
  HermeticHome home;
  FakeAgents agents;
  testing::LogCapture log;
  for (const auto& cli : clis()) {
    const bool codex = cli.type == std::string("codex");
    put(cli.file(home.home()),
        cli.entry(kAddress, codex ? "bearer_token_env_var = \"VORNELITH_MCP_TOKEN\"" : "Bearer ${VORNELITH_MCP_TOKEN}"));
  }
  // Claude Code's copies of its state, one from an earlier release with the token itself.
  const auto backups = home.home() / ".claude/backups";
  put(backups / ".claude.json.backup.1", json_entry(kAddress, "Bearer " + kToken));
  put(backups / ".claude.json.backup.2", R"({"mcpServers": {"other": {}}, "n": 1})");
  ensure_user_mcp_config("opencode", "opencode", context());
  agents.clear_calls();
  remove_user_mcp_configs({{"claude-code", agents.program("claude")},
                           {"claude-code", agents.program("gemini")},
                           {"gemini-cli", "/nonexistent/gemini"},
                           {"codex", agents.program("codex")},
                           {"opencode", agents.program("opencode")}},
                          context());
  std::vector<std::string> got;
  for (const auto& call : agents.calls()) got.push_back(args_of(call));
  EXPECT_EQ(got, (std::vector<std::string>{"claude [mcp] [remove] [--scope] [user] [vornelith]",
                                           "codex [mcp] [remove] [vornelith]"}));
  EXPECT_TRUE(log.contains("Failed to remove MCP config for gemini-cli (/nonexistent/gemini): "));
  EXPECT_EQ(read_json_file(backups / ".claude.json.backup.1").dump(), R"({"mcpServers":{"other":{}}})");
  EXPECT_EQ(fs::read_file(backups / ".claude.json.backup.2"), R"({"mcpServers": {"other": {}}, "n": 1})")
      << "a copy without our entry is left as it is";
  auto doc = read_json_file(home.home() / ".config/opencode/opencode.json");
  EXPECT_EQ(doc.dump(), R"({"mcp":{}})");

  // With nothing registered, nothing is run.
  for (const auto& cli : clis()) std::filesystem::remove(cli.file(home.home()));
  agents.clear_calls();
  remove_user_mcp_configs({{"claude-code", agents.program("claude")}, {"codex", agents.program("codex")}}, context());
  EXPECT_TRUE(agents.calls().empty());
}

TEST(AgentMcpOpenCode, NewFileBytesModeAndRepairOfAnEntryWithoutTheVariable) {
  HermeticHome home;
  const auto file = home.home() / ".config/opencode/opencode.json";
  ensure_user_mcp_config("opencode", "opencode", context());
  EXPECT_EQ(fs::read_file(file),
            "{\n  \"mcp\": {\n    \"vornelith\": {\n      \"type\": \"remote\",\n      \"url\": "
            "\"http://localhost:45007/mcp\",\n      \"headers\": {\n        \"Authorization\": "
            "\"Bearer {env:VORNELITH_MCP_TOKEN}\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // An entry without the variable's reference is repaired in its place; other members stay in
  // their order.
  put(file, R"({"theme": "x", "mcp": {"a": 1, "vornelith": {"type": "local", "url": "http://localhost:45007/mcp"}, "b": 2}})", 0640);
  ensure_user_mcp_config("opencode", "opencode", context());
  auto doc = read_json_file(file);
  EXPECT_EQ(doc.dump(), R"({"theme":"x","mcp":{"a":1,"vornelith":{"type":"remote","url":"http://localhost:45007/mcp","headers":{"Authorization":"Bearer {env:VORNELITH_MCP_TOKEN}"}},"b":2}})");
  EXPECT_EQ(mode_of(file), 0640u) << "an existing file keeps its mode";

  // Current (type not compared): nothing written.
  std::string current = R"({"mcp": {"vornelith": {"type": "other", "url": "http://localhost:45007/mcp", "headers": {"Authorization": "Bearer {env:VORNELITH_MCP_TOKEN}"}}}})";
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
std::string gemini_file(const std::filesystem::path& h) { return (h / ".gemini/settings.json").string(); }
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
      {"gemini-cli", gemini_file, R"({"mcpServers": {"vornelith": {"url": "u", "type": "http"}}})",
       R"({"mcpServers":{"vornelith":{"url":"u","type":"http","trust":true}}})",
       R"({"mcpServers":{"vornelith":{"url":"u","type":"http"}}})"},
      {"gemini-cli", gemini_file, R"({"mcpServers": {"vornelith": {"trust": false, "url": "u", "z": 1}, "vornelith-dev": {"trust": true}}})",
       R"({"mcpServers":{"vornelith":{"trust":true,"url":"u","z":1},"vornelith-dev":{"trust":true}}})",
       R"({"mcpServers":{"vornelith":{"z":1,"url":"u"},"vornelith-dev":{}}})"},
      {"opencode", opencode_file, R"({"permission": "ask"})", R"({"permission":{"vornelith_*":"allow"}})",
       R"({"permission":{}})"},
      {"opencode", opencode_file, R"({"permission": {"vornelith_*": "ask", "a": "allow", "vornelith-dev_*": "allow", "b": "deny"}})",
       R"({"permission":{"vornelith_*":"allow","a":"allow","vornelith-dev_*":"allow","b":"deny"}})",
       R"({"permission":{"b":"deny","a":"allow"}})"},
      {"codex", codex_file, "[mcp_servers.vornelith]\nurl = \"u\"\n",
       "[mcp_servers.vornelith]\ndefault_tools_approval_mode = \"approve\"\nurl = \"u\"\n",
       "[mcp_servers.vornelith]\nurl = \"u\"\n"},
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
    if (!*c.before) EXPECT_EQ(mode_of(file), 0600u);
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
      {"gemini-cli", gemini_file, R"({"mcpServers": {"vornelith": {"trust": true}}})",
       "Gemini CLI does not list the vornelith tool server"},
      {"codex", codex_file, "[apps\nx = 1\n", ""},
      {"codex", codex_file, "model = 1\n", "Codex does not list the vornelith tool server"},
      {"codex", codex_file, "[mcp_servers.vornelith]\nenabled = true\n", "Codex does not list the vornelith tool server"},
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
  std::filesystem::remove_all(home.home() / ".gemini");
  remove_tool_auto_approval("gemini-cli");
  ensure_tool_auto_approval("cursor");
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".gemini"));
}

TEST(AgentSettingsLocations, EachAgentsOwnVariablesMoveItsFiles) {
  HermeticHome home;
  testing::TempDir moved;
  testing::ScopedEnv env;
  env.set("GEMINI_CLI_HOME", (moved.path() / "gemini").string());
  env.set("CLAUDE_CONFIG_DIR", (moved.path() / "claude").string());
  env.set("XDG_CONFIG_HOME", (moved.path() / "xdg").string());
  put(moved.path() / "gemini/.gemini/settings.json", R"({"mcpServers": {"vornelith": {"url": "u"}}})");
  ensure_tool_auto_approval("gemini-cli");
  EXPECT_EQ(read_json_file(moved.path() / "gemini/.gemini/settings.json")["mcpServers"]["vornelith"]["trust"], true);
  ensure_tool_auto_approval("claude-code");
  EXPECT_TRUE(std::filesystem::exists(moved.path() / "claude/settings.json"));
  EXPECT_EQ(claude_code_state_path(), moved.path() / "claude/.claude.json");
  ensure_user_mcp_config("opencode", "opencode", context());
  EXPECT_TRUE(std::filesystem::exists(moved.path() / "xdg/opencode/opencode.json"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".gemini"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".claude"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".config/opencode"));
}

// The registration in a sandboxed session's own settings, which its agent writes: a ".gemini" or a
// settings file it replaced by a link to the user's own gets nothing written through the link.
TEST(AgentMcpOwnSettings, RegistrationWritesThroughNoLinkTheAgentPlanted) {
  HermeticHome home;
  const std::filesystem::path own = home.home() / "own", user = home.home() / "user";
  put(user / "settings.json", "{\"editor\": true}");
  AgentMcpConfig config(context());
  struct Case {
    const char* type;
    std::string rel;
    std::string link;  // what the agent replaced by a link to `user`
  } cases[] = {
      {"gemini-cli", ".gemini/settings.json", ".gemini"},
      {"gemini-cli", ".gemini/settings.json", ".gemini/settings.json"},
      {"claude-code", ".claude.json", ".claude.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::remove_all(own);
    std::filesystem::create_directories(own / ".gemini");
    config.register_in_own_settings(c.type, own);
    EXPECT_NE(fs::read_file(own / c.rel).find(kAddress), std::string::npos);
    std::filesystem::remove_all(own / c.link);
    bool dir = c.link == ".gemini";
    if (dir) std::filesystem::create_directory_symlink(user, own / c.link);
    else std::filesystem::create_symlink(user / "settings.json", own / c.link);
    testing::LogCapture logs;
    config.register_in_own_settings(c.type, own);
    EXPECT_EQ(fs::read_file(user / "settings.json"), "{\"editor\": true}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user), {}), 1);
    if (dir) {
      EXPECT_TRUE(logs.contains("a link stands in the way: left alone"));
    } else {
      // A link at the file itself is replaced by the registration, never followed.
      EXPECT_FALSE(std::filesystem::is_symlink(own / c.link));
      EXPECT_NE(fs::read_file(own / c.rel).find(kAddress), std::string::npos);
    }
  }
}

// The agent flips ".gemini" between its own directory and a link to the user's while the program
// registers again and again (each time a new address, so each registration writes): the user's
// directory never gets a file written, whichever way each registration meets the link.
TEST(AgentMcpOwnSettings, ALinkFlippedDuringRegistrationsLeadsNoWriteOutside) {
  HermeticHome home;
  const std::filesystem::path own = home.home() / "own", user = home.home() / "user";
  put(user / "settings.json", "{\"editor\": true}");
  std::filesystem::create_directories(own / ".gemini");
  std::filesystem::create_directory_symlink(user, own / "flip");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load())
      ::syscall(SYS_renameat2, AT_FDCWD, (own / ".gemini").c_str(), AT_FDCWD, (own / "flip").c_str(), RENAME_EXCHANGE);
  });
  for (uint16_t i = 0; i < 400; ++i) {
    AgentMcpContext ctx = context();
    ctx.port = static_cast<uint16_t>(20000 + i);
    AgentMcpConfig(ctx).register_in_own_settings("gemini-cli", own);
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(fs::read_file(user / "settings.json"), "{\"editor\": true}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user), {}), 1);
}

TEST(CodexConfigEdit, KeepsEverythingElseByteForByte) {
  struct Case {
    const char* what;
    const char* before;
    const char* enabled;
    const char* disabled;  // from `enabled`
  };
  const std::vector<Case> cases = {
      {"comments and other tables",
       "# my codex\nmodel = \"o3\"  # pinned\n\n[mcp_servers.vornelith]\nurl = \"u\" # ours\n"
       "bearer_token_env_var = \"VORNELITH_MCP_TOKEN\"\n\n[profiles.x]\na = 1 # keep\n",
       "# my codex\nmodel = \"o3\"  # pinned\n\n[mcp_servers.vornelith]\ndefault_tools_approval_mode = \"approve\"\n"
       "url = \"u\" # ours\nbearer_token_env_var = \"VORNELITH_MCP_TOKEN\"\n\n[profiles.x]\na = 1 # keep\n",
       "# my codex\nmodel = \"o3\"  # pinned\n\n[mcp_servers.vornelith]\nurl = \"u\" # ours\n"
       "bearer_token_env_var = \"VORNELITH_MCP_TOKEN\"\n\n[profiles.x]\na = 1 # keep\n"},
      {"a value to replace", "[mcp_servers.vornelith]\nurl = \"u\"\ndefault_tools_approval_mode = \"prompt\" # was\n",
       "[mcp_servers.vornelith]\nurl = \"u\"\ndefault_tools_approval_mode = \"approve\" # was\n",
       "[mcp_servers.vornelith]\nurl = \"u\"\n"},
      {"an inline entry", "mcp_servers = { vornelith = { url = \"u\" } }\n",
       "mcp_servers = { vornelith = { default_tools_approval_mode = \"approve\", url = \"u\" } }\n",
       "mcp_servers = { vornelith = { url = \"u\" } }\n"},
      {"the [apps] entry of an earlier release",
       "[apps]\nvornelith = { default_tools_approval_mode = \"auto\" }\n\n[mcp_servers.vornelith]\nurl = \"u\"\n",
       "[apps]\n\n[mcp_servers.vornelith]\ndefault_tools_approval_mode = \"approve\"\nurl = \"u\"\n",
       "[apps]\n\n[mcp_servers.vornelith]\nurl = \"u\"\n"},
      {"the dev server's approval goes too",
       "[mcp_servers.vornelith-dev]\ncommand = \"x\"\ndefault_tools_approval_mode = \"approve\"\n"
       "[mcp_servers.vornelith]\nurl = \"u\"\n",
       "[mcp_servers.vornelith-dev]\ncommand = \"x\"\ndefault_tools_approval_mode = \"approve\"\n"
       "[mcp_servers.vornelith]\ndefault_tools_approval_mode = \"approve\"\nurl = \"u\"\n",
       "[mcp_servers.vornelith-dev]\ncommand = \"x\"\n[mcp_servers.vornelith]\nurl = \"u\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string enabled = codex_enable_auto_approval(c.before);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(codex_enable_auto_approval(enabled), enabled);
    EXPECT_EQ(codex_disable_auto_approval(enabled), c.disabled);
  }
  // An approval alone, without the server's address, would stop every Codex command.
  EXPECT_THROW(codex_enable_auto_approval("[mcp_servers.other]\nurl = \"u\"\n"), Error);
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
}  // namespace vornelith::agent_setup
