#pragma once
// A development server for the proxy's tests and benchmark: HTTP/1.1 with keep-alive on
// 127.0.0.1, plain or TLS with a self-signed certificate for another name, on its own threads;
// a TLS one made with `kSelectsH2` serves HTTP/2 to clients that offer "h2".
//   /echo     the request as text: "METHOD target\n", each "name: value\n" (over HTTP/2 first
//             ":authority: ..."), "\n", the body
//   /stream   an event stream: "data: first\n\n" at once, "data: last\n\n" after release()
//   /ws       101 to an upgrade, then every byte echoed (HTTP/1.1)
//   /bytes/N  N bytes of 'x' with a Content-Length
//   /reset    over HTTP/2: the stream reset before any answer
//   other     "ok <target>"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace vornelith::testing {

class DevServer {
 public:
  static constexpr bool kSelectsH2 = true;

  // Port 0: any free one.
  explicit DevServer(bool tls, uint16_t port = 0, bool selects_h2 = false);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  uint16_t port() const;
  // Connections accepted so far.
  int connections() const;
  // Lets /stream send its last event.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and key (PEM) for `name`.
std::pair<std::string, std::string> self_signed(const std::string& name);

}  // namespace vornelith::testing
