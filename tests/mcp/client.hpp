#pragma once
// Clients of the tool server for the tests: HTTP/1.1 (keep-alive) and HTTP/2 with prior knowledge
// (nghttp2), over plain blocking sockets with a receive time limit so a silent server fails the
// test instead of hanging it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelith::testing {

struct McpRequest {
  std::string method = "POST";
  std::string target = "/mcp";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host / :authority
  std::optional<std::string> host;                           // none: "127.0.0.1:<port>"; "" leaves it out
  std::string body;
};

struct McpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class McpClient {
 public:
  virtual ~McpClient() = default;
  // Throws std::runtime_error when no answer comes.
  virtual McpReply send(const McpRequest& request) = 0;
  // True when the server has closed the connection (after an answer that ended it).
  virtual bool closed_by_server() = 0;
};

// A raw connection for byte-level cases; -1 on failure.
int connect_loopback(uint16_t port);

class Http1Client : public McpClient {
 public:
  explicit Http1Client(uint16_t port);
  ~Http1Client() override;
  McpReply send(const McpRequest& request) override;
  bool closed_by_server() override;
  // Sends bytes as they are; reads one response.
  void write_raw(const std::string& bytes);
  McpReply read_reply(bool head = false);

 private:
  uint16_t port_;
  int fd_;
  std::string pending_;
};

class Http2Client : public McpClient {
 public:
  explicit Http2Client(uint16_t port);
  ~Http2Client() override;
  McpReply send(const McpRequest& request) override;
  bool closed_by_server() override;
  // Several requests as concurrent streams; the answers in the order of the requests.
  std::vector<McpReply> send_all(const std::vector<McpRequest>& requests);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vornelith::testing
