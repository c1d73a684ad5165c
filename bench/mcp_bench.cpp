// The tool server beside a yardstick in the same run: 10,000 rounds of `initialize`, `tools/list`
// and two real tool calls, `workspace_status` and `timeline_log` of a live session (its database
// row, store and worktree, and its records for the git door as start-up installs them), on one
// connection, over HTTP/1.1 and over HTTP/2 with prior knowledge.
// The yardstick is the same connection code on the same runtime answering every request with a
// stored body of the same length after the same git work done bare with libgit2 on the tool
// calls' pool, off the network threads as the tool server's (the worktree
// opened, its status listed, its branch compared with its upstream; the worktree opened, the
// session's payload refs listed and its lines and attempts walked for 20 commits), so the ratio shows what our JSON-RPC, session lookup and tool work add (target: at
// or under 1.0x). The bare echo, with no git work, is printed beside it for reference. The answers are
// checked before timing: a call that reached no session (the early "No active session" answer) or
// failed stops the benchmark.
//
// Both sides take turns in paired rounds (bench::paired_medians).
//
//   build/bin/vornelith_mcp_bench [--rounds=N]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <git2.h>

#include "../tests/mcp/client.hpp"
#include "../tests/workspace/workspace_fixture.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "environment/git_door.hpp"
#include "mcp/handler.hpp"
#include "mcp/serve_socket.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_contract.hpp"
#include "ruzorivuv/lines.hpp"
#include "session_services/session_git_records.hpp"
#include "fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vornelith;
using vornelith::testing::McpRequest;

const std::string kToken(64, 'b');
constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
constexpr const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// A live session as the tool server finds it at run time, built by the workspace tests' fixture.
struct LiveSession : vornelith::testing::WorkspaceSessionTest {
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
  using WorkspaceSessionTest::app;
  using WorkspaceSessionTest::worktree;
  using WorkspaceSessionTest::sid;
};

std::string tool_call(int id, const char* tool, const std::filesystem::path& directory) {
  codec::Json body = {{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", {{"directory", directory.string()}}}}}};
  return body.dump();
}

// What a program of its own would do with libgit2 to answer each tool call.
void bare_status(const std::filesystem::path& worktree) {
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, worktree.c_str()) < 0) std::abort();
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list = nullptr;
  if (git_status_list_new(&list, repo, &opts) < 0) std::abort();
  benchmark::DoNotOptimize(git_status_list_entrycount(list));
  git_status_list_free(list);
  // The branch, how far it is from its upstream or origin's branch of its name, the remote and
  // the repository's state, as the tool reports them.
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) < 0) std::abort();
  const std::string name = git_reference_shorthand(head);
  git_reference* other = nullptr;
  if (git_branch_upstream(&other, head) < 0) {
    git_branch_lookup(&other, repo, ("origin/" + name).c_str(), GIT_BRANCH_REMOTE);
  }
  if (other) {
    size_t ahead = 0, behind = 0;
    git_graph_ahead_behind(&ahead, &behind, repo, git_reference_target(head), git_reference_target(other));
    git_reference_free(other);
  }
  git_reference_free(head);
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo) < 0) std::abort();
  git_config_entry* url = nullptr;
  if (git_config_get_entry(&url, config, "remote.origin.url") == 0) git_config_entry_free(url);
  git_config_free(config);
  benchmark::DoNotOptimize(git_repository_state(repo));
  git_repository_free(repo);
}

// The commits walked.
int bare_log(const std::filesystem::path& worktree, const std::string& sid) {
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, worktree.c_str()) < 0) std::abort();
  git_revwalk* walk = nullptr;
  if (git_revwalk_new(&walk, repo) < 0 || git_revwalk_sorting(walk, GIT_SORT_TIME) < 0) std::abort();
  // The session's payload refs, then its lines and attempts walked.
  git_reference_iterator* refs = nullptr;
  if (git_reference_iterator_glob_new(&refs, repo, ("refs/vornelith/sessions/" + sid + "/payloads/*").c_str()) < 0) {
    std::abort();
  }
  for (const char* ref = nullptr; git_reference_next_name(&ref, refs) == 0;) benchmark::DoNotOptimize(ref);
  git_reference_iterator_free(refs);
  if (git_revwalk_push_glob(walk, ruzorivuv::worktree::line_glob(sid).c_str()) < 0 ||
      git_revwalk_push_glob(walk, ruzorivuv::worktree::wip_glob(sid).c_str()) < 0) {
    std::abort();
  }
  git_oid id;
  int n = 0;
  for (; n < 20 && git_revwalk_next(&id, walk) == 0; ++n) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &id) < 0) std::abort();
    benchmark::DoNotOptimize(git_commit_message(commit));
    git_commit_free(commit);
  }
  git_revwalk_free(walk);
  git_repository_free(repo);
  return n;
}

McpRequest request(const std::string& body) {
  McpRequest r;
  r.headers = {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
  r.body = body;
  return r;
}

struct Servers {
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(2, 2);
  LiveSession session;
  state::AppState& app;
  std::vector<std::string> bodies;
  std::unique_ptr<mcp::McpHttpServer> server;
  std::unique_ptr<asio::ip::tcp::acceptor> echo, bare;
  uint16_t echo_port = 0, bare_port = 0;
  std::map<std::string, std::string> stored;  // request body -> the server's answer
  std::map<std::string, std::function<void()>> work;  // request body -> its git work done bare

  Servers() : app((session.start(), session.app)) {
    app.runtime = runtime;
    // The git door reads the session's layout from its records, as start-up has it do.
    session_services::install_session_git_records(app);
    bodies = {kInitialize, kList, tool_call(3, "workspace_status", session.worktree),
              tool_call(4, "timeline_log", session.worktree)};
    mcp::ServerOptions options;
    options.app = app;
    options.port = 0;
    options.token = kToken;
    server = mcp::McpHttpServer::start(std::move(options));
    // Bodies of the same lengths as the real answers, kept ready.
    vornelith::testing::Http1Client client(server->port());
    for (const std::string& body : bodies) {
      const std::string answer = client.send(request(body)).body;
      if (answer.find("No active session") != std::string::npos || answer.find("\"isError\"") != std::string::npos ||
          answer.find("\"error\"") != std::string::npos) {
        std::fprintf(stderr, "a timed call did not reach the live session: %s\n", answer.c_str());
        std::exit(1);
      }
      stored[body] = std::string(answer.size(), 'x');
    }
    work[bodies[2]] = [this] { bare_status(session.worktree); };
    work[bodies[3]] = [this] { bare_log(session.worktree, session.sid); };
    if (bare_log(session.worktree, session.sid) == 0) {
      std::fprintf(stderr, "the bare yardstick walked no commit of the session's lines\n");
      std::exit(1);
    }
    echo = listen(echo_port, [this](const std::string& body) { return stored.at(body); });
    bare = listen(bare_port, [this](const std::string& body) { return stored.at(body); }, true);
  }
  // The tool server's connection code answering with `answer` on a port of its own, after the
  // request's git work done bare when `with_work`: on the tool calls' pool, as no network thread
  // runs git.
  std::unique_ptr<asio::ip::tcp::acceptor> listen(uint16_t& port, std::function<std::string(const std::string&)> answer,
                                                  bool with_work = false) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(runtime->io(),
                                                              asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor->local_endpoint().port();
    auto ctx = std::make_shared<mcp::HandlerContext>();
    ctx->token = kToken;
    ctx->port = port;
    ctx->answer = [this, answer, with_work](std::string body,
                                            std::shared_ptr<const mcp::HandlerContext>) -> asio::awaitable<mcp::HttpReply> {
      if (auto it = work.find(body); with_work && it != work.end()) {
        // Named before it is awaited (see run_blocking in mcp/tool_contract.hpp).
        auto working = mcp::run_blocking_job(app, it->second);
        co_await std::move(working);
      }
      co_return mcp::HttpReply{200, answer(body)};
    };
    accept(*acceptor, ctx);
    return acceptor;
  }
  void accept(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<mcp::HandlerContext> ctx) {
    acceptor.async_accept(asio::make_strand(runtime->io()),
                          [this, &acceptor, ctx](boost::system::error_code ec, asio::ip::tcp::socket s) {
                            if (ec) return;
                            s.set_option(asio::ip::tcp::no_delay(true));
                            auto executor = s.get_executor();
                            // The tool server's own connection code, as it serves its accepted sockets.
                            auto served = mcp::connection::serve_socket(std::move(s), ctx);
                            asio::co_spawn(executor, std::move(served), asio::detached);
                            accept(acceptor, ctx);
                          });
  }
  ~Servers() {
    environment::git_door::set_session_records({});
    server.reset();
    runtime->shutdown();
    session.stop();
  }
};

// Calls of one round on each side: a round is short enough that a moment the machine does
// something else slows both sides of a pair alike.
constexpr int kCallsPerRound = 20;

// One round on `client`: kCallsPerRound times the four requests.
template <class Client>
std::function<void()> round_on(Client& client, const std::vector<McpRequest>& requests) {
  return [&client, &requests] {
    for (int i = 0; i < kCallsPerRound; ++i) {
      for (const McpRequest& r : requests) {
        const auto reply = client.send(r);
        if (reply.status != 200) {
          std::fprintf(stderr, "unexpected status %u: %s\n", reply.status, reply.body.c_str());
          std::exit(1);
        }
      }
    }
  };
}

// The tool server beside the bare git work, and beside the bare echo, in paired rounds over one
// connection each; the times printed are one call of the four requests (a round's median over
// its calls).
template <class Client>
void compare_over(Servers& servers, const std::string& protocol, int rounds) {
  std::vector<McpRequest> requests;
  for (const std::string& body : servers.bodies) requests.push_back(request(body));
  Client ours(servers.server->port());
  const auto tool_server = round_on(ours, requests);
  // Each yardstick's connection opened when its rounds begin: one left idle meanwhile is closed.
  for (const auto& [port, name, target] : {std::tuple{servers.bare_port, "bare git work", "1.0x"},
                                           std::tuple{servers.echo_port, "echo alone", ""}}) {
    Client base(port);
    const bench::Medians m = bench::paired_medians({tool_server}, {round_on(base, requests)}, rounds);
    bench::print_ratio(protocol + ": tool server round", m.ours / kCallsPerRound, name, m.base / kCallsPerRound,
                       target);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // 500 rounds of 20 calls: 10,000 calls on each side.
  const int rounds = bench::rounds_from_args(argc, argv, 500);
  if (rounds == 0) return 2;
  log::get("vornelith::mcp::server")->set_level(spdlog::level::warn);
  Servers servers;
  compare_over<vornelith::testing::Http1Client>(servers, "Http1", rounds);
  compare_over<vornelith::testing::Http2Client>(servers, "Http2", rounds);
  return bench::exit_code(0);
}
