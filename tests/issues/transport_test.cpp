// The trackers' transport against real servers on 127.0.0.1: the three failure texts, secrets
// kept out of them, ids as one path segment, grouped requests and the endpoint bases.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/transport.hpp"
#include "support/http_server.hpp"

namespace vornelith::issues {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// The shared client admits plain http to the loopback interface while a test runs.
class TransportTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so the client with the loopback permission is in
  // place before the test body sends anything.
  TransportTest() {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
  }
  // Takes the permissive client away again, so the plain http permission does not carry over into
  // tests that follow.
  ~TransportTest() override { http::set_api_client(nullptr); }

  static http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
  }
  // The forge Error `fn` throws, as (code, text).
  static std::pair<std::string, std::string> failure(const std::function<void()>& fn) {
    // Returns ("(none)", "") when `fn` throws nothing, so a missing failure shows up in the
    // comparison of the code.
    try {
      fn();
    } catch (const Error& e) {
      return {std::string(e.code_name()), e.message()};
    }
    return {"(none)", ""};
  }
};

TEST(PathSegmentTest, IdsBecomeOneSegmentAndDotSegmentsAreRefused) {
  EXPECT_EQ(path_segment("PROJ-12"), "PROJ-12");
  // Unescaped, the slash would start a new segment, the question mark a query and the hash a
  // fragment, and the id would address another resource.
  EXPECT_EQ(path_segment("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(path_segment("..."), "...");
  // Percent-encoding leaves dots alone, and URL handling resolves "." and ".." as path steps, so
  // these two ids have to be refused. Three dots are an ordinary name.
  for (const char* id : {".", ".."}) {
    try {
      path_segment(id);
      // Reached when the id was accepted, which would otherwise let the test pass without a check.
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
      EXPECT_EQ(e.message(), std::string("Invalid issue id: ") + id);
    }
  }
}

TEST_F(TransportTest, FailureTextsCarryStatusBodyAndCauseButNoSecret) {
  // Serves three cases by path: a refusal that repeats the token, a success whose body is not
  // JSON, and a good answer for any other path.
  LoopbackHttpServer server([](const HttpExchange& ex) {
    if (ex.target.rfind("/missing", 0) == 0) return HttpReply{404, {}, "no issue for token sekret-1"};
    if (ex.target == "/garbage") return HttpReply{200, {}, "{not json"};
    return HttpReply{200, {}, R"({"id": "7"})"};
  });
  // "key/2" has a slash, so its form in a query, key%2F2, differs from the raw text and both have
  // to be masked.
  Transport transport({"sekret-1", "", "key/2"});

  // The message starts with the label given to expect_ok, not the one given to send: a 404 comes
  // back from send as a response and becomes an Error in the second step.
  auto [code, text] = failure([&] { transport.expect_ok(transport.send(get(server.url("/missing")), "GitHub"), "GitHub Issues"); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text, "GitHub Issues API error (404 Not Found): no issue for token ***");

  std::tie(code, text) = failure([&] { transport.parse_json(transport.send(get(server.url("/garbage")), "x").body, "Jira"); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text.rfind("Failed to parse Jira response: ", 0), 0u) << text;

  // A send failure names the step and the cause; the address's query secret (encoded) is hidden.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  // Nothing listens on this port, so the connection itself fails and the error text may quote the
  // address with its query.
  std::tie(code, text) = failure([&] { transport.send(get(dead + "/cards?key=key%2F2&token=sekret-1"), "Trello cards"); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text.rfind("Trello cards request failed: ", 0), 0u) << text;
  EXPECT_EQ(text.find("sekret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("key%2F2"), std::string::npos) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;

  struct Id {
    std::string id;
    static constexpr auto fields() { return codec::field_list(codec::field("id", &Id::id)); }
  };
  // One call sends the request, checks the answer and decodes the body into the record.
  EXPECT_EQ(transport.request<Id>(get(server.url("/ok")), "GitHub", "GitHub Issues").id, "7");
}

TEST_F(TransportTest, AGroupGoesOutTogetherAndOneFailureCancelsNothing) {
  // The first server answers only once the second has its request: sent one after the other,
  // the first would give up waiting.
  std::mutex mutex;
  // The shared state is declared before the servers, so it is destroyed after them and their
  // handlers do not outlive what they refer to.
  std::condition_variable cv;
  bool second_arrived = false;
  LoopbackHttpServer first([&](const HttpExchange&) {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, which lets the other handler set the flag. The predicate also
    // covers the second request arriving first, and after 20 seconds without it the answer turns
    // into 500.
    bool together = cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_arrived; });
    return HttpReply{together ? 200 : 500, {}, "first"};
  });
  LoopbackHttpServer second([&](const HttpExchange&) {
    {
      std::lock_guard lock(mutex);
      second_arrived = true;
    }
    cv.notify_all();
    return HttpReply{200, {}, "second"};
  });
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  Transport transport({"tok"});
  // The dead address sits in the middle, so the checks below also show that outcomes keep the
  // order of the requests and that labels pair with them by index.
  auto outcomes = transport.send_group({get(first.url("/a")), get(dead + "/b?t=tok"), get(second.url("/c"))},
                                       {"GitLab issues", "GitLab boards", "GitLab labels"});
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0].response);
  EXPECT_EQ(outcomes[0].response->status, 200);
  EXPECT_EQ(outcomes[0].response->body, "first");
  // The failure is handed back in its slot instead of being thrown, which leaves the answers on
  // both sides usable.
  ASSERT_TRUE(outcomes[1].error);
  EXPECT_EQ(outcomes[1].error->message().rfind("GitLab boards request failed: ", 0), 0u);
  EXPECT_EQ(outcomes[1].error->message().find("tok"), std::string::npos);
  ASSERT_TRUE(outcomes[2].response);
  EXPECT_EQ(outcomes[2].response->body, "second");
}

TEST_F(TransportTest, HostBasesSpeakPlainHttpOnlyToAdmittedLoopbackFakes) {
  EXPECT_EQ(https_base("127.0.0.1:8080", "/api/v4"), "http://127.0.0.1:8080/api/v4");
  EXPECT_EQ(https_base("gitlab.example.com", "/api/v4"), "https://gitlab.example.com/api/v4");
  http::set_api_client(nullptr);  // the program's client: no test switch
  // The same host gave http above, so the scheme depends on the shared client's permission and not
  // on the address alone.
  EXPECT_EQ(https_base("127.0.0.1:8080", "/api/v4"), "https://127.0.0.1:8080/api/v4");

  TrackerEndpoints fake;
  fake.github_api = "http://127.0.0.1:1";
  {
    ScopedTrackerEndpoints scoped(fake);
    EXPECT_EQ(tracker_endpoints().github_api, "http://127.0.0.1:1");
  }
  // Leaving the scope restores the previous endpoints, here the default public address.
  EXPECT_EQ(tracker_endpoints().github_api, "https://api.github.com");
}

}  // namespace
}  // namespace vornelith::issues
