// What each agent records for the built-in tool server is enough to be let in: the stand-in
// agents' stored registrations (and OpenCode's file) are turned into requests to a running server.
#include <gtest/gtest.h>

#include "../agent_setup/fake_agents.hpp"
#include "common/fs.hpp"
#include "agent_setup/agent_mcp_config.hpp"
#include "server_fixture.hpp"

namespace vornelith::testing {
namespace {

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"agent","version":"1"}}})";

// The request an agent makes from a recorded address and optional Authorization header.
McpReply call_as_recorded(uint16_t port, const std::string& url, const std::string& authorization) {
  const std::string origin = "http://localhost:" + std::to_string(port);
  EXPECT_TRUE(url.starts_with(origin + "/")) << url;
  McpRequest r;
  r.target = url.substr(origin.size());
  r.host = "localhost:" + std::to_string(port);
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
  r.body = kInitialize;
  Http1Client client(port);
  return client.send(r);
}

std::string word_after(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find(' ', at) - at);
}

// What the agent makes of a recorded value: the tool server's token variable filled from its
// environment, in the forms the four programs spell it.
std::string filled_by_agent(std::string value) {
  const std::string var(agent_setup::kToolServerTokenVar);
  for (const std::string& form : {"${" + var + "}", "{env:" + var + "}"}) {
    for (size_t at = value.find(form); at != std::string::npos; at = value.find(form)) {
      value.replace(at, form.size(), kTestToken);
    }
  }
  return value;
}

TEST(AgentRegistration, EveryAgentsRecordedEntryIsAccepted) {
  HermeticHome home;
  FakeAgents agents;
  McpServerFixture server;
  agent_setup::AgentMcpContext ctx;
  ctx.port = server.port();
  ctx.token = kTestToken;
  agent_setup::ensure_user_mcp_configs({{"claude-code", agents.program("claude")},
                                   {"gemini-cli", agents.program("gemini")},
                                   {"codex", agents.program("codex")},
                                   {"opencode", agents.program("opencode")}},
                                  ctx);
  for (const char* program : {"claude", "gemini"}) {
    SCOPED_TRACE(program);
    std::string entry = fs::read_file(agents.state() / (std::string(program) + ".vornelith"));
    entry.pop_back();  // the line feed
    EXPECT_EQ(entry.find(kTestToken), std::string::npos) << "the token stays off the command line";
    const std::string url = word_after(entry, "vornelith ");
    const std::string header = entry.substr(entry.find("--header ") + 9);
    ASSERT_TRUE(header.starts_with("Authorization: ")) << header;
    EXPECT_EQ(call_as_recorded(server.port(), url, filled_by_agent(header.substr(15))).status, 200u);
    EXPECT_EQ(call_as_recorded(server.port(), url, "").status, 401u) << "the header is what lets it in";
  }
  {
    std::string entry = fs::read_file(agents.state() / "codex.vornelith");
    entry.pop_back();
    EXPECT_EQ(entry.find(kTestToken), std::string::npos);
    ASSERT_EQ(word_after(entry, "--bearer-token-env-var "), agent_setup::kToolServerTokenVar);
    const std::string url = word_after(entry, "--url ");
    EXPECT_EQ(call_as_recorded(server.port(), url, std::string("Bearer ") + kTestToken).status, 200u);
    EXPECT_EQ(call_as_recorded(server.port(), url, "").status, 401u);
  }
  auto doc = agent_setup::read_json_file(home.home() / ".config/opencode/opencode.json");
  const auto& entry = doc["mcp"]["vornelith"];
  const std::string authorization = entry["headers"]["Authorization"].get<std::string>();
  EXPECT_EQ(authorization.find(kTestToken), std::string::npos);
  EXPECT_EQ(call_as_recorded(server.port(), entry["url"].get<std::string>(), filled_by_agent(authorization)).status,
            200u);
}

}  // namespace
}  // namespace vornelith::testing
