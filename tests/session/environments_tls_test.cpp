// The session's environment reached from outside: through the TLS proxy with the local CA, as a
// browser would. Its own unit, since the TLS proxy's fixture brings the TLS stack's headers along.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/runtime.hpp"
#include "environments_fixture.hpp"
#include "local_domains/proxy.hpp"
#include "local_domains/proxy_fixture.hpp"
#include "local_domains/ssl.hpp"
#include "process/process_manager.hpp"

namespace vornelith::testing {
namespace {

// The whole road: the session's startup command serves at its port, and a browser reaches it
// at the session's URL through the TLS proxy with the local CA's certificate.
TEST_F(EnvironmentsTest, AWebAppSessionAnswersAtItsUrlThroughTheTlsProxy) {
  TempDir data;
  local_domains::ssl::CertificateManager ca(data.path());
  auto runtime = std::make_shared<runtime::Runtime>(2, 1);
  auto tls = local_domains::ReverseProxy::with_dynamic_tls(ca.ca_cert_pem(), ca.ca_key_pem(), {0, 0});
  tls->start(runtime->io());
  app.reverse_proxy->proxy = tls;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  fs_write(worktree / "hello.txt", "hello from the session");
  write_config(true, command("web", "exec /usr/bin/python3 -m http.server $PORT --bind 127.0.0.1"));
  give_domain(session_id, "fix-login.my-app", port);
  EXPECT_EQ(start(), "https://fix-login.my-app.vorn");
  Fetched got;
  EXPECT_TRUE(eventually([&] {
    got = fetch("fix-login.my-app.vorn", tls->port(), "/hello.txt", ca.ca_cert_path().string());
    return got.status == 200;
  })) << got.status << " " << got.body << got.error;
  EXPECT_EQ(got.body, "hello from the session");
  app.processes->stop_all_processes(session_id);
  app.reverse_proxy->proxy.reset();
  tls.reset();
  runtime->shutdown();
}

}  // namespace
}  // namespace vornelith::testing
