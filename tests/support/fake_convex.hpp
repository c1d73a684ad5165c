#pragma once
// A fake cloud backend on 127.0.0.1 speaking the HTTP function interface: it records every call
// (kind, path, the arguments as sent in JSON) and answers each with what the test's answer
// function returns, a successful null by default. Header-only, over LoopbackHttpServer (over TLS
// when given an identity).

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "support/http_server.hpp"

namespace vornelith::testing {

class FakeConvex {
 public:
  struct Call {
    std::string kind;  // "mutation", "query"
    std::string path;
    codec::Json args;
    std::string body;  // the request body as sent
  };
  using Answer = std::function<HttpReply(const Call&)>;

  FakeConvex() : server_([this](const HttpExchange& ex) { return handle(ex); }) {}
  explicit FakeConvex(const TlsIdentity& identity)
      : server_([this](const HttpExchange& ex) { return handle(ex); }, identity) {}

  std::string url() const { return server_.url(); }
  std::string url_for(std::string_view host) const { return server_.url_for(host); }
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  static HttpReply json(const codec::Json& body, int status = 200) {
    return HttpReply{status, {{"Content-Type", "application/json"}}, codec::dump(body)};
  }
  static HttpReply success(const codec::Json& value = nullptr) {
    return json({{"status", "success"}, {"value", value}, {"logLines", codec::Json::array()}});
  }
  static HttpReply function_error(const std::string& message) {
    return json({{"status", "error"}, {"errorMessage", message}, {"logLines", codec::Json::array()}});
  }

 private:
  HttpReply handle(const HttpExchange& ex) {
    Call call;
    call.body = ex.body;
    const std::string prefix = "/api/";
    if (ex.method != "POST" || ex.target.rfind(prefix, 0) != 0) return HttpReply{404, {}, "not found"};
    call.kind = ex.target.substr(prefix.size());
    try {
      codec::Json body = codec::Json::parse(ex.body);
      call.path = body.at("path").get<std::string>();
      call.args = body.at("args");
    } catch (const std::exception&) {
      return json({{"code", "BadJsonBody"}, {"message", "unreadable body"}}, 400);
    }
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      answer = answer_;
    }
    return answer ? answer(call) : success();
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  Answer answer_;
  LoopbackHttpServer server_;  // last: stopped before the members its handler uses
};

}  // namespace vornelith::testing
