// Times the started program's tool server as a sandboxed session's agent calls it (with the
// session's own token, which an agent started in the session's terminal prints), over one
// connection, over HTTP/1.1 and over HTTP/2 with prior knowledge, in a project of 2,000 files with
// 300 other sessions and 200 files changed in the session's worktree: a round trip of
// `workspace_status` beside `git status --porcelain`, and of `workspace_diff` beside `git diff`, in
// a checkout of the same tree with the same change, in paired rounds, in each sandbox mode this machine runs; prints the medians'
// ratios (target: at or under 0.9x each). The answers are checked before timing (a call that
// reached no session or failed stops the benchmark); the session, to lie on the program's road.
// The project is made once and kept (bench/program_fixture.hpp). Exits non-zero on another road or
// a missed target.
//
//   build/bin/vornelith_mcp_bench [--rounds=N] [--load=T] [--press[=low]]
//   (N rounds, 101 by default; T busy threads of its own beside it, half of the machine's cores by
//   default; --press a build and a repack of its own beside them, bench/fixture.hpp's Press)

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fixture.hpp"
#include "mcp/client.hpp"
#include "program_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::bench::road;
using vornelith::testing::McpClient;
using vornelith::testing::McpRequest;

int g_rounds = 101;
constexpr int kFiles = 2000;
constexpr int kChanged = 200;
const ProjectSpec kProject{"small", kFiles, 300};

McpRequest tool_call(const std::string& token, const char* tool, const stdfs::path& directory) {
  McpRequest r;
  r.headers = {{"Authorization", "Bearer " + token},
               {"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"}};
  r.body = Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", {{"directory", directory.string()}}}}}}
               .dump();
  return r;
}

// One call on `client`, its answer checked to be the tool's own.
void call(McpClient& client, const McpRequest& request) {
  const auto reply = client.send(request);
  if (reply.status != 200 || reply.body.find("No active session") != std::string::npos ||
      reply.body.find("\"isError\":true") != std::string::npos || reply.body.find("\"error\"") != std::string::npos)
    bench::fail("the tool call did not answer for the session: " + std::to_string(reply.status) + " " +
                reply.body.substr(0, 400));
}

template <class Client>
void over(StartedProject& p, const std::string& token, const char* protocol) {
  const Session& s = p.sandboxed();
  Client client(p.device().tool_port());
  for (const auto& [tool, args] : {std::pair{"workspace_status", std::vector<std::string>{"status", "--porcelain"}},
                                   std::pair{"workspace_diff", std::vector<std::string>{"diff"}}}) {
    const McpRequest request = tool_call(token, tool, s.worktree);
    call(client, request);
    const auto m = bench::paired_medians({[&] { call(client, request); }}, {[&] { git_ok(p.yardstick(), args); }},
                                         g_rounds);
    bench::print_ratio(std::string(protocol) + ": " + tool, m.ours, "git " + args.front(), m.base, "0.9x");
  }
}

TEST(ToolServerRoad, RoundTripsBesideGit) {
  for (SandboxMode mode : modes_to_run()) {
    StartedProject p(kProject, mode);
    p.check_same_tree(p.sandboxed());
    // With the session's own token, as its agent calls: the program finds the session by it.
    const std::string token = p.session_token(p.sandboxed());
    // The same change in the session's worktree and in git's checkout of the same tree.
    bench::refresh_index(bench::Git{}, p.yardstick());
    change_files(p.sandboxed().worktree, kFiles, kChanged, 2);
    change_files(p.yardstick(), kFiles, kChanged, 2);
    std::printf("%s\n", p.mode_line().c_str());
    over<vornelith::testing::Http1Client>(p, token, "HTTP/1.1");
    over<vornelith::testing::Http2Client>(p, token, "HTTP/2");
    EXPECT_TRUE(p.on_the_road(p.sandboxed(), true));
    p.checkpoint(p.sandboxed(), "clean");
    git_ok(p.yardstick(), {"reset", "-q", "--hard"});
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::road::run_tests(argc, argv, g_rounds); }
