// vornelith run as a user would, on a hermetic data directory: an agent's client session over
// HTTP/1.1 and over HTTP/2 with prior knowledge, with the token from the data directory; callers
// without it, of a foreign Host or a foreign Origin turned away; the token kept across restarts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "mcp/token.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace vornelith::testing {
namespace {

using Json = nlohmann::ordered_json;

McpRequest call(const std::string& token, const std::string& body) {
  McpRequest r;
  r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"}};
  r.body = body;
  return r;
}

struct Program {
  // Below the ephemeral range: a port handed out for port 0 is soon some other test's connection.
  uint16_t port = port_for_later_server();
  std::filesystem::path log;
  std::unique_ptr<ChildProcess> child;
  explicit Program(const HermeticHome& home, const std::string& name) : log(home.home() / (name + ".log")) {
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{VORNELITH_BIN},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"VORNELITH_DISABLE_PORT_REAP", ""},
                                                          {"VORNELITH_TEST_TOOL_SERVER_PORT", std::to_string(port)}},
        log);
  }
  // Serving once the program says so: a port that merely accepts may belong to another test's
  // program that took it between the pick and this start.
  bool serving() {
    const std::string started = "MCP HTTP server started on port " + std::to_string(port);
    return child->wait_until(
        [&] {
          std::error_code ec;
          if (!std::filesystem::exists(log, ec) || fs::read_file(log).find(started) == std::string::npos) return false;
          int fd = connect_loopback(port);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        std::chrono::seconds(30));
  }
  ~Program() {
    child->signal(SIGTERM);
    EXPECT_TRUE(child->wait_exit(std::chrono::seconds(20)).has_value());
  }
};

void agent_session(McpClient& client, const std::string& token) {
  McpReply init = client.send(call(token, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"agent","version":"1"}}})"));
  ASSERT_EQ(init.status, 200u);
  EXPECT_EQ(init.headers["content-type"], "application/json");
  EXPECT_EQ(Json::parse(init.body)["result"]["serverInfo"]["name"], "vornelith");
  McpReply initialized = client.send(call(token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(initialized.status, 202u);
  EXPECT_EQ(initialized.body, "");
  McpReply list = client.send(call(token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"));
  ASSERT_EQ(list.status, 200u);
  Json tools = Json::parse(list.body)["result"]["tools"];
  ASSERT_EQ(tools.size(), 34u);
  EXPECT_EQ(tools.front()["name"], "prepare_pull_request");
  EXPECT_EQ(tools.back()["name"], "repo_git");
  McpReply result = client.send(call(token, R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"workspace_status","arguments":{"directory":"/nowhere"}}})"));
  ASSERT_EQ(result.status, 200u);
  Json answer = Json::parse(result.body);
  EXPECT_EQ(answer["id"], "c");
  EXPECT_EQ(answer["result"]["content"][0]["text"], "No active session found for this directory.");
}

TEST(McpProgram, AgentsWithTheTokenGetInOthersDoNot) {
  HermeticHome home;
  std::string token;
  {
    Program program(home, "first");
    ASSERT_TRUE(program.serving()) << fs::read_file(program.log);
    auto token_file = paths::data_dir() / mcp::kTokenFileName;
    token = fs::read_file(token_file);
    EXPECT_TRUE(mcp::is_token_text(token));
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const char* protocol : {"http1", "h2"}) {
      SCOPED_TRACE(protocol);
      auto client = std::string(protocol) == "h2" ? std::unique_ptr<McpClient>(new Http2Client(program.port))
                                                  : std::unique_ptr<McpClient>(new Http1Client(program.port));
      agent_session(*client, token);
      auto fresh = [&]() -> std::unique_ptr<McpClient> {
        if (std::string(protocol) == "h2") return std::make_unique<Http2Client>(program.port);
        return std::make_unique<Http1Client>(program.port);
      };
      McpRequest anonymous = call(token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
      anonymous.headers.erase(anonymous.headers.begin());
      EXPECT_EQ(fresh()->send(anonymous).status, 401u);
      McpRequest rebinding = call(token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
      rebinding.host = "attacker.example:" + std::to_string(program.port);
      EXPECT_EQ(fresh()->send(rebinding).status, 403u);
      McpRequest page = call(token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
      page.headers.emplace_back("Origin", "https://attacker.example");
      EXPECT_EQ(fresh()->send(page).status, 403u);
    }
  }
  Program again(home, "second");
  ASSERT_TRUE(again.serving()) << fs::read_file(again.log);
  EXPECT_EQ(fs::read_file(paths::data_dir() / mcp::kTokenFileName), token);
  Http1Client client(again.port);
  agent_session(client, token);
  // Nothing logged names the token.
  EXPECT_EQ(fs::read_file(again.log).find(token), std::string::npos);
}

}  // namespace
}  // namespace vornelith::testing
