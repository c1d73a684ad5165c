#pragma once
// Real HTTP and WebSocket clients for the web remote tests (Boost.Beast), with a time limit on
// every operation so a misbehaving server fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <memory>

// Only the message types: the connections' Beast streams live in client.cpp, out of the many
// test units that include this.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vornelith::testing {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpRequestSpec {
  explicit HttpRequestSpec(std::string target = "/") : target(std::move(target)) {}
  HttpRequestSpec& with_method(boost::beast::http::verb m) {
    method = m;
    return *this;
  }
  HttpRequestSpec& with_header(const std::string& name, const std::string& value) {
    headers[name] = value;
    return *this;
  }
  HttpRequestSpec& with_basic(const std::string& user, const std::string& password) {
    basic = std::make_pair(user, password);
    return *this;
  }

  std::string target;
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::map<std::string, std::string> headers;
  std::optional<std::pair<std::string, std::string>> basic;  // user, password
};

// One keep-alive HTTP/1.1 connection.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port);
  HttpResponse send(const HttpRequestSpec& spec);

 ~HttpConnection();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A request on a connection of its own.
HttpResponse http_request(uint16_t port, const HttpRequestSpec& spec);
std::string basic_header(const std::string& user, const std::string& password);

class WsClient {
 public:
  // Connects and performs the opening handshake on "/ws". A small receive buffer makes the
  // client a slow reader.
  explicit WsClient(uint16_t port, std::optional<int> receive_buffer = std::nullopt);

  // A large message takes its time: `limit` (default 10 s) bounds the write.
  void send_text(const std::string& text, std::chrono::milliseconds limit = {});
  void send_binary(const std::string& bytes);
  // One more fragment of a text message that is not finished yet.
  void send_text_fragment(const std::string& text);
  // The next message; throws std::runtime_error on close, error or time-out.
  std::string read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message if one arrives within `limit`, else nothing; unlike read(), a time-out leaves
  // the read in progress for the next call, so the connection stays usable. Throws
  // std::runtime_error on close or error. Do not mix with read() on one client.
  std::optional<std::string> poll(std::chrono::milliseconds limit);
  // Reads until the server ends the connection; true when it did (close frame, end of stream or
  // reset), false on time-out. Messages read on the way are counted.
  bool read_until_closed(size_t* messages = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends the auth message and returns the server's reply.
  std::string authenticate(const std::string& token);
  void close();
  ~WsClient();

 private:
  // Runs the client's operations until `done` or the limit; on time-out the pending operations
  // are cancelled unless told otherwise.
  boost::system::error_code run(std::chrono::milliseconds limit, bool& done, bool cancel_on_timeout = true);

  struct State;
  std::unique_ptr<State> s_;
  bool poll_pending_ = false;
  bool poll_done_ = false;
  boost::system::error_code poll_error_;
};

}  // namespace vornelith::testing
