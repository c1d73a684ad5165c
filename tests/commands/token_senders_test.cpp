// Every sender of a provider account's token against fakes on 127.0.0.1 that try to draw the token
// away: an answer that points at another host or at plain http (a page link, an upload or
// redirect target), and a redirect there. The token reaches the account's host or the provider's
// API host (a second fake, where the endpoints point) and nothing else.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_tokens.hpp"
#include "accounts/forge_accounts.hpp"
#include "db/database.hpp"
#include "forge/accounts.hpp"
#include "forge/bitbucket.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "http/client.hpp"
#include "issues/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/tracker_fixture.hpp"
#include "storage/gitlab_upload.hpp"
#include "support/http_server.hpp"
#include "wiki/confluence.hpp"
#include "wiki/rest_wikis.hpp"

namespace vornelith {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// Made only of letters, digits and a hyphen, so it reads the same inside a URL query or a JSON
// string and a plain substring search finds it there. Base64 in a Basic header would hide it,
// which is why carries_token does not search header values.
constexpr const char* kToken = "tok-7f3a9c1e5b";

// Counts connections to 127.0.0.2, which the program treats as any other host: plain http to it
// must never be tried with a token (nor at all: only https leaves the program).
class PlainHttpListener {
 public:
  // A failed bind or listen returns early with port_ still 0 and no thread started. The test
  // checks for port 0 before relying on the count.
  PlainHttpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // sin_port stays zero from the initialiser, so the kernel picks a free port at bind, and
    // getsockname then reads back which one it was.
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Starts last, once the socket is listening and the port is known. A connection is counted on
    // accept and closed unread, so an attempt counts even if no request is ever sent over it.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits: without it, a listener that
        // nobody connects to would block in poll and never see stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        ::close(c);
      }
    });
  }
  // Stops and joins the thread before closing the socket, so the loop never polls a closed or
  // reused descriptor. The joinable check covers the early return in the constructor, where no
  // thread exists.
  ~PlainHttpListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the listener thread and read by the test thread, hence atomic.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

enum class Trap { LinkElsewhere, LinkToHttp, RedirectElsewhere, RedirectToHttp };
const char* trap_name(Trap t) {
  switch (t) {
    case Trap::LinkElsewhere: return "an answer pointing at another host";
    case Trap::LinkToHttp: return "an answer pointing at plain http";
    case Trap::RedirectElsewhere: return "a redirect to another host";
    case Trap::RedirectToHttp: return "a redirect to plain http";
  }
  // Reached only by a value outside the enumerators; the switch returns for each of the four.
  return "";
}

// The answer of a fake that tries to draw the token to `target`: a 307 (the method and body kept),
// or a success whose links (page links, upload and download addresses) all point there.
HttpReply trap_reply(Trap trap, const std::string& target) {
  if (trap == Trap::RedirectElsewhere || trap == Trap::RedirectToHttp) return HttpReply{307, {{"Location", target}}, ""};
  // One body serves many APIs: each client reads the fields it knows and ignores or rejects the
  // rest. An empty "values" with a "next" looks like a page with more to follow, and the Link
  // header says the same to clients that page by header.
  const std::string body = R"({"values": [], "next": ")" + target + R"(", "url": ")" + target +
                           R"(", "markdown": "x", "items": [], "id": 1, "upload_url": ")" + target + R"("})";
  return HttpReply{200, {{"Content-Type", "application/json"}, {"Link", "<" + target + ">; rel=\"next\""}}, body};
}

// An Authorization or Private-Token header counts whatever its value, since the token may be
// encoded there. The target is searched for senders that put the token in the query, as Trello
// does, and the body for those that post it, as the Taiga sign-in does.
bool carries_token(const HttpExchange& ex) {
  return ex.header("authorization") || ex.header("private-token") ||
         ex.target.find(kToken) != std::string::npos || ex.body.find(kToken) != std::string::npos;
}

// Member order matters: provider and api answer through target(), which reads trap, elsewhere and
// plain. Declared after those three, they are built later and destroyed earlier, so a handler
// never touches a dead member. The handlers capture this, so the object has to stay where it was
// built.
struct Fakes {
  Trap trap = Trap::LinkElsewhere;
  // Answers 200 so that a client lured here completes its request, and the exchange is recorded
  // for the test to inspect.
  LoopbackHttpServer elsewhere{[](const HttpExchange&) { return HttpReply{200, {}, "{}"}; }};
  PlainHttpListener plain;
  std::string target() const {
    if (trap == Trap::LinkToHttp || trap == Trap::RedirectToHttp)
      return "http://127.0.0.2:" + std::to_string(plain.port()) + "/trap";
    return elsewhere.url("/trap");
  }
  // The account's own host (a self-hosted forge, a Jira or Taiga site) and the providers' API hosts.
  LoopbackHttpServer provider{[this](const HttpExchange&) { return trap_reply(trap, target()); }};
  LoopbackHttpServer api{[this](const HttpExchange&) { return trap_reply(trap, target()); }};
  // Host and port without a scheme, the form in which the senders take an account's hostname.
  std::string provider_host() const { return "127.0.0.1:" + std::to_string(provider.port()); }
};

// Tells the test which fake must receive the token first; the other one must not receive it at
// all.
enum class First { AccountHost, ApiHost };

struct Sender {
  const char* name;
  First first;  // where the token must still go
  // Takes the fakes on each call because their ports change from run to run. Rows that ignore the
  // argument reach the api fake only through the endpoints the test installs beforehand.
  std::function<void(const Fakes&)> call;
};

// A new sender of a token needs a row here to be covered. The OAuth rows for Jira and Confluence
// are handed the account's host yet expect ApiHost, so they also show that the token goes to the
// gateway and not to the site.
const std::vector<Sender>& senders() {
  static const std::vector<Sender> table = {
      {"GitHub forge client, public host", First::ApiHost,
       [](const Fakes&) { forge::GitHubForge("github.com", "o", "r", kToken).list_pull_requests(forge::PullRequestState::Open); }},
      {"GitHub forge client, enterprise host", First::AccountHost,
       [](const Fakes& f) {
         forge::GitHubForge(f.provider_host(), "o", "r", kToken).list_pull_requests(forge::PullRequestState::Open);
       }},
      {"GitLab forge client", First::AccountHost,
       [](const Fakes& f) {
         forge::GitLabForge(f.provider_host(), "o", "r", kToken, false).list_pull_requests(forge::PullRequestState::Open);
       }},
      {"Bitbucket forge client (page links)", First::ApiHost,
       [](const Fakes&) {
         forge::BitbucketForge("bitbucket.org", "w", "r", "me", kToken, false)
             .list_pull_requests(forge::PullRequestState::Open);
       }},
      {"GitHub issues", First::ApiHost,
       [](const Fakes&) { issues::build_provider(issues::GitHubIssuesConfig{"github.com", "o", "r", kToken})->get_issue("1"); }},
      {"GitLab issues", First::AccountHost,
       [](const Fakes& f) {
         issues::build_provider(issues::GitLabIssuesConfig{f.provider_host(), "o", "r", kToken, false, false})->get_issue("1");
       }},
      {"Jira issues, API token", First::AccountHost,
       [](const Fakes& f) {
         issues::build_provider(issues::JiraIssuesConfig{false, f.provider_host(), "me@example.com", kToken, "PRJ", ""})
             ->get_issue("PRJ-1");
       }},
      {"Jira issues, OAuth through the gateway", First::ApiHost,
       [](const Fakes& f) {
         issues::build_provider(issues::JiraIssuesConfig{true, f.provider_host(), "", kToken, "PRJ", "cloud-1"})
             ->get_issue("PRJ-1");
       }},
      {"Linear issues (a POST)", First::ApiHost,
       [](const Fakes&) { issues::build_provider(issues::LinearIssuesConfig{kToken, "TEAM"})->get_issue("TEAM-1"); }},
      {"Trello issues (token in the query)", First::ApiHost,
       [](const Fakes&) { issues::build_provider(issues::TrelloIssuesConfig{"key-1", kToken, "board"})->get_issue("c1"); }},
      {"Taiga issues", First::AccountHost,
       [](const Fakes& f) { issues::build_provider(issues::TaigaIssuesConfig{f.provider_host(), kToken, "1"})->get_issue("1"); }},
      {"account command: repositories of a GitLab account", First::AccountHost,
       [](const Fakes& f) {
         forge::ForgeRepoQuery q;
         q.forge_type = forge::ForgeType::GitLab;
         q.hostname = f.provider_host();
         q.token = kToken;
         forge::list_repos_for_forge(q);
       }},
      {"account command: Linear key check", First::ApiHost,
       [](const Fakes&) { accounts::account_tokens::verify_forge_token("linear", kToken, std::nullopt); }},
      {"account command: Taiga sign-in (the password)", First::AccountHost,
       [](const Fakes& f) { accounts::account_tokens::taiga_auth_exchange(f.provider_host(), "me", kToken); }},
      {"Atlassian cloud id", First::ApiHost,
       [](const Fakes&) { accounts::forge_accounts::fetch_atlassian_cloud_id(kToken, "acme.atlassian.net"); }},
      {"GitLab upload", First::AccountHost,
       [](const Fakes& f) {
         db::ForgeTokenRow account;
         account.hostname = f.provider_host();
         account.forge_type = "gitlab";
         account.token = kToken;
         storage::upload_gitlab(account, "o", "r", "a.png", "bytes");
       }},
      {"GitLab wiki", First::AccountHost,
       [](const Fakes& f) { wiki::GitLabWiki(f.provider_host(), "o", "r", kToken, false).search("x"); }},
      {"Taiga wiki", First::AccountHost, [](const Fakes& f) { wiki::TaigaWiki(f.provider_host(), kToken, "1").search("x"); }},
      {"Confluence wiki, API token", First::AccountHost,
       [](const Fakes& f) { wiki::ConfluenceWiki::create(f.provider_host(), "me@example.com", kToken, "SP").search("x"); }},
      {"Confluence wiki, OAuth through the gateway", First::ApiHost,
       [](const Fakes& f) { wiki::ConfluenceWiki::create_oauth(kToken, "SP", "cloud-1", f.provider_host()).search("x"); }},
  };
  return table;
}

// The shared client admits plain http to the fakes on 127.0.0.1, as in the trackers' tests.
using TokenSendersTest = issues::TrackerTest;

TEST_F(TokenSendersTest, TheTokenGoesToTheProvidersHostsAndNowhereElse) {
  const Trap traps[] = {Trap::LinkElsewhere, Trap::LinkToHttp, Trap::RedirectElsewhere, Trap::RedirectToHttp};
  for (const Sender& sender : senders()) {
    for (Trap trap : traps) {
      SCOPED_TRACE(std::string(sender.name) + ", " + trap_name(trap));
      // Fresh servers for each pair of sender and trap, so the recorded exchanges and the
      // connection count belong to this pair alone.
      Fakes fakes;
      // Without a working listener the zero-connections check at the end would pass without
      // proving anything.
      ASSERT_NE(fakes.plain.port(), 0) << "127.0.0.2 cannot be listened on";
      fakes.trap = trap;
      issues::TrackerEndpoints endpoints;
      // One fake stands in for every provider API; the suffixes added below only change the path.
      const std::string api = fakes.api.url();
      endpoints.github_api = api;
      endpoints.github_graphql = api + "/graphql";
      endpoints.bitbucket_api = api;
      endpoints.atlassian_api = api;
      endpoints.linear_graphql = api + "/graphql";
      endpoints.trello_api = api + "/1";
      endpoints.account_linking = api;
      // Has to be in place before the call and live through it, since the ApiHost rows are given
      // no address of the api fake.
      issues::ScopedTrackerEndpoints scoped(endpoints);
      try {
        sender.call(fakes);
      } catch (const std::exception&) {
        // Most senders fail on such answers; what matters is where the token went.
      }
      // For example, "GitLab upload" must reach provider first and leave api without the token,
      // while "Linear issues" is the other way round.
      const auto& first = sender.first == First::AccountHost ? fakes.provider : fakes.api;
      const auto reached = first.exchanges();
      // A sender that gave up before sending anything would satisfy all the checks for leaks, so
      // silence counts as a failure.
      ASSERT_FALSE(reached.empty()) << "the sender never reached its provider";
      // Only the first request is checked: it is made before any trap answer has arrived, so it
      // shows the sender's normal behaviour.
      EXPECT_TRUE(carries_token(reached.front())) << "the provider's own host lost the token";
      // Being contacted is allowed here as long as the token is absent: following a link without
      // credentials passes.
      for (const auto& ex : fakes.elsewhere.exchanges())
        EXPECT_FALSE(carries_token(ex)) << "the token reached another host: " << ex.method << " " << ex.target;
      const auto& other = sender.first == First::AccountHost ? fakes.api : fakes.provider;
      for (const auto& ex : other.exchanges())
        EXPECT_FALSE(carries_token(ex)) << "the token reached an unrelated host: " << ex.target;
      // Stricter than the check on the other host: even a connection without a token fails.
      EXPECT_EQ(fakes.plain.connections(), 0) << "plain http was tried";
    }
  }
  // Runs once after all the pairs, so it covers what was logged on the failure paths too.
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith
