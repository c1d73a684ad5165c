// The domain commands and the start-up of the local domain system over a real AppState: status,
// the one-step setup with stand-in system programs, proxy replacement, routes and certificates.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/runtime.hpp"
#include "dev_server.hpp"
#include "events/events.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/local_domains.hpp"
#include "local_domains/ssl.hpp"
#include "local_domains/trust.hpp"
#include "proxy_fixture.hpp"
#include "state/sandbox_proxy_slot.hpp"
#include "support/command_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::local_domains {
namespace {

namespace stdfs = std::filesystem;
namespace ld = local_domains;
using codec::Json;

// Runs the commands against real services in temporary directories. The paths of system programs
// and the server ports are process-wide, so SetUp puts in its own and TearDown restores the saved
// ones, or later tests in the same process would use them.
class DomainCommands : public testing::CommandTest {
 protected:
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(4, 2);
  testing::TempDir sys;
  trust::TrustPaths saved_paths;
  trust::TrustPaths paths;
  ld::ServerPorts saved_ports;
  ld::ServerPorts ports;

  // Writes an executable shell script. Calling it again with the same name replaces what that
  // program does.
  stdfs::path program(const std::string& name, const std::string& body) {
    auto path = sys.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void SetUp() override {
    app_.runtime = runtime;
    app_.data_dir = tmp_.path();
    ports.dns = testing::port_for_later_server();
    ports.proxy = {testing::port_for_later_server(), testing::port_for_later_server()};
    saved_ports = ld::set_server_ports(ports);
    paths = trust::default_paths();
    paths.anchors = {{sys / "anchors", "/bin/true", {}}};
    paths.systemctl = program("systemctl", "echo 'systemd 252'").string();
    // Prints nothing, which means no capability, until all_in_place replaces the script.
    paths.getcap = {program("getcap", "exit 0").string()};
    paths.setcap = {program("setcap", "exit 0").string()};
    // No program is written under this name, so there is no certutil to run.
    paths.certutil = {(sys / "bin/none").string()};
    paths.resolved_dropin = sys / "resolved/vornelith.conf";
    paths.dns_delegate = sys / "delegate/vornelith.dns-delegate";
    paths.executable = "/opt/vornelith";
    // Each run leaves a mark, and the absence of that file proves that no privileged step was
    // asked for.
    paths.pkexec = program("pkexec", "echo ran >> '" + (sys / "pkexec.ran").string() + "'").string();
    saved_paths = trust::set_paths(paths);
  }
  void TearDown() override {
    // The servers are dropped while the runtime still runs.
    app_.dns_server->server.reset();
    app_.reverse_proxy->proxy.reset();
    runtime->shutdown();
    trust::set_paths(saved_paths);
    ld::set_server_ports(saved_ports);
  }

  // Everything the setup would do is already in place.
  void all_in_place() {
    // Needs the certificate manager, so create_services or start_local_domains must have run
    // first. A copy of the CA goes among the anchors, the resolver's drop-in is written, and
    // getcap reports the capability for the path it is given.
    const auto ca = app_.certificate_manager->manager->ca_cert_path();
    sys.write("anchors/vornelith-ca.crt", fs::read_file(ca));
    sys.write("resolved/vornelith.conf", "[Resolve]\n");
    paths.getcap = {program("getcap", "echo \"$1 cap_net_bind_service=ep\"").string()};
    // The previous paths that this returns are ignored: saved_paths must keep the ones from before
    // SetUp.
    trust::set_paths(paths);
  }

  // Copies the pointer under the lock. The copy keeps that proxy alive when a setup puts another
  // in its place, so a test can compare the two.
  std::shared_ptr<ReverseProxy> proxy() {
    std::shared_lock lock(app_.reverse_proxy->mutex);
    return app_.reverse_proxy->proxy;
  }
  std::shared_ptr<DnsServer> dns() {
    std::shared_lock lock(app_.dns_server->mutex);
    return app_.dns_server->server;
  }
};

TEST_F(DomainCommands, StatusNeedsTheCertificateManagerAndHasEightKeysInOrder) {
  EXPECT_EQ(error_of("get_domain_status"), "Internal error: Certificate manager not initialized");
  ld::create_services(app_, tmp_.path());
  Json status = call("get_domain_status");
  // The keys are gathered in the order the object yields them, so the comparison below covers the
  // order too.
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(it.value().is_boolean());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ca_installed", "ca_trusted", "dns_configured", "dns_server_running",
                                            "proxy_running", "port_configured", "nss_installed", "sandbox_available"}));
  // The CA exists as soon as the services do, but no copy of it is among the anchors yet:
  // installed, not trusted.
  EXPECT_TRUE(status["ca_installed"]);
  EXPECT_FALSE(status["ca_trusted"]);
  EXPECT_FALSE(status["dns_server_running"]);
  EXPECT_FALSE(status["proxy_running"]);
}

TEST_F(DomainCommands, SetupWithEverythingInPlaceAsksNothingAndKeepsRunningSessionsRoutes) {
  ld::create_services(app_, tmp_.path());
  all_in_place();
  // The target of the route below: a plain HTTP server that answers an unknown path with "ok " and
  // the target, hence "ok /x".
  testing::DevServer dev(false);
  // A session's route, added to the idle start-up proxy.
  call("add_domain_route", {{"subdomain", "fix-login.shop"}, {"target_host", "127.0.0.1"}, {"target_port", dev.port()}});
  // Throws away the events so far, so that the single one counted below belongs to the setup.
  drain();
  Json status = call("setup_domain_system");
  EXPECT_FALSE(stdfs::exists(sys / "pkexec.ran"));
  EXPECT_TRUE(status["ca_trusted"]);
  EXPECT_TRUE(status["dns_configured"]);
  EXPECT_TRUE(status["port_configured"]);
  EXPECT_TRUE(status["dns_server_running"]);
  EXPECT_TRUE(status["proxy_running"]);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "domains:status_changed");
  EXPECT_EQ(Json::parse(events[0].payload_json), status);
  // The new TLS proxy took the primary port back and serves the session's route.
  ASSERT_TRUE(proxy()->tls());
  EXPECT_EQ(proxy()->port(), ports.proxy.primary);
  auto got = testing::fetch("fix-login.shop.vorn", proxy()->port(), "/x",
                            app_.certificate_manager->manager->ca_cert_path().string());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok /x");
  // A second setup replaces the running proxy the same way, on the same port.
  call("setup_domain_system");
  EXPECT_EQ(proxy()->port(), ports.proxy.primary);
  EXPECT_EQ(testing::fetch("fix-login.shop.vorn", proxy()->port(), "/y",
                           app_.certificate_manager->manager->ca_cert_path().string()).status, 200);
}

TEST_F(DomainCommands, ACancelledSetupChangesNothing) {
  ld::create_services(app_, tmp_.path());
  // Ends as a dismissed prompt does; its stderr becomes the tail of the error, newline included.
  paths.pkexec = program("pkexec", "echo 'Request dismissed' >&2; exit 126").string();
  trust::set_paths(paths);
  auto before = proxy();
  drain();
  EXPECT_EQ(error_of("setup_domain_system"), "Internal error: Privileged setup failed: Request dismissed\n");
  EXPECT_TRUE(drain().empty());
  // Compares the pointer and not just the state: a cancelled setup must not have put in another
  // proxy.
  EXPECT_EQ(proxy(), before);
  EXPECT_FALSE(before->running());
  EXPECT_FALSE(dns()->running());
  EXPECT_FALSE(stdfs::exists(sys / "anchors/vornelith-ca.crt"));
}

TEST_F(DomainCommands, SetupAsksForWhatIsMissingOnly) {
  ld::create_services(app_, tmp_.path());
  all_in_place();
  stdfs::remove(sys / "resolved/vornelith.conf");
  // This pkexec runs nothing. It saves its third argument, the script meant to run with
  // privileges, for the checks below.
  paths.pkexec = program("pkexec", "printf '%s' \"$3\" > '" + (sys / "script").string() + "'").string();
  trust::set_paths(paths);
  call("setup_domain_system");
  const std::string script = fs::read_file(sys / "script");
  EXPECT_NE(script.find("# --- DNS Config ---"), std::string::npos);
  EXPECT_EQ(script.find("CA Install"), std::string::npos);
  EXPECT_EQ(script.find("Port Setup"), std::string::npos);
}

TEST_F(DomainCommands, AFailedReplacementLeavesThePreviousProxyServing) {
  ld::create_services(app_, tmp_.path());
  const auto& manager = *app_.certificate_manager->manager;
  // Takes the primary port, which leaves the fallback one for the holder below.
  ld::replace_with_tls_proxy(app_, manager.ca_cert_pem(), manager.ca_key_pem());
  auto first = proxy();
  ASSERT_TRUE(first->running());
  // Nothing is fetched through this route; it only shows whether the routes survive the failed
  // replacement.
  first->add_route("a.shop", "127.0.0.1", 1);
  // The new proxy's only port is held by someone else: it cannot bind.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(ports.proxy.fallback);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  // Both places of the pair name the held port, so there is no second one to fall back to.
  auto fresh = ReverseProxy::with_dynamic_tls(manager.ca_cert_pem(), manager.ca_key_pem(), {ports.proxy.fallback, ports.proxy.fallback});
  EXPECT_THROW(ld::install_proxy(app_, fresh), Error);
  EXPECT_EQ(proxy(), first);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(first->port(), ports.proxy.primary);
  EXPECT_TRUE(first->route("a.shop"));
  ::close(holder);
}

TEST_F(DomainCommands, RoutesByHandAndCertificates) {
  ld::create_services(app_, tmp_.path());
  call("add_domain_route", {{"subdomain", "X"}, {"target_host", "localhost"}, {"target_port", 3000}});
  EXPECT_EQ(dns()->route("x"), "127.0.0.1");
  call("add_domain_route", {{"subdomain", "v6"}, {"target_host", "::1"}, {"target_port", 3001}});
  EXPECT_EQ(dns()->route("v6"), "::1");
  Json routes = call("list_domain_routes");
  // Sorted by subdomain and not by time of adding: v6 comes before x although x was added first.
  EXPECT_EQ(routes, Json::parse(R"([{"subdomain":"v6","target_host":"::1","target_port":3001},
                                    {"subdomain":"x","target_host":"localhost","target_port":3000}])"));
  call("remove_domain_route", {{"subdomain", "x"}});
  // Removing a name that has no route is not an error.
  call("remove_domain_route", {{"subdomain", "never-there"}});
  EXPECT_EQ(call("list_domain_routes").size(), 1u);
  EXPECT_FALSE(dns()->route("x"));

  Json cert = call("generate_certificate", {{"domains", {"*.shop.vorn", "shop.vorn"}}});
  EXPECT_EQ(cert["domains"], Json({"*.shop.vorn", "shop.vorn"}));
  // The files are named after the first domain, with the star and the dots turned into
  // underscores: "*.shop.vorn" gives "__shop_vorn".
  EXPECT_EQ(cert["cert_path"], (tmp_ / "certs/__shop_vorn.crt").string());
  EXPECT_EQ(cert["key_path"], (tmp_ / "certs/__shop_vorn.key").string());
  EXPECT_EQ(error_of("generate_certificate", {{"domains", {"ex.com"}}}),
            "Invalid operation: Invalid domain name: ex.com");
}

TEST_F(DomainCommands, ConflictCommands) {
  EXPECT_EQ(call("diagnose_dns_conflict"), Json());
  EXPECT_EQ(error_of("stop_conflicting_service", {{"service_name", "systemd-resolved"}}),
            "Stopping a service is only supported on Windows.");
  EXPECT_EQ(error_of("stop_conflicting_service", {{"service_name", "a b"}}),
            "Refusing to stop a service with an unexpected name: \"a b\"");
  // The name has no odd character, so it is refused for its length. Comparing the position of
  // "unexpected name" with the length of the text before it keeps the 257 letters out of the
  // expected value.
  EXPECT_EQ(error_of("stop_conflicting_service", {{"service_name", std::string(257, 'a')}}).find("unexpected name"),
            std::string("Refusing to stop a service with an ").size());
}

TEST_F(DomainCommands, StartUpStartsBothServersOnceSetUp) {
  {
    testing::LogCapture logs;
    // Creates the services but finds nothing set up. all_in_place below depends on the certificate
    // manager that this leaves behind.
    ld::start_local_domains(app_);
    EXPECT_TRUE(logs.contains("Domain system not yet configured, skipping auto-start"));
    EXPECT_FALSE(dns()->running());
    EXPECT_FALSE(proxy()->running());
  }
  all_in_place();
  // A new capture, so that lines from the first start cannot satisfy the checks.
  testing::LogCapture logs;
  ld::start_local_domains(app_);
  EXPECT_TRUE(logs.contains("Auto-started DNS server"));
  EXPECT_TRUE(logs.contains("Auto-started HTTPS reverse proxy with dynamic TLS"));
  EXPECT_TRUE(dns()->running());
  EXPECT_TRUE(proxy()->running());
  EXPECT_TRUE(proxy()->tls());
}

TEST_F(DomainCommands, StartUpLetsASandboxedAgentsProxyReachItsOwnSessionsDomainOnly) {
  ld::create_services(app_, tmp_.path());
  all_in_place();
  ld::start_local_domains(app_);
  ASSERT_TRUE(proxy()->running());
  proxy()->add_route("own.shop", "127.0.0.1", 20001);
  proxy()->add_route("other.shop", "127.0.0.1", 20002);
  sandbox::proxy::LocalDomainTarget target;
  {
    std::shared_lock lock(app_.sandbox_proxy->proxy->table()->mutex);
    // The function is copied out under the table's lock and called once the lock is released.
    target = app_.sandbox_proxy->proxy->table()->local_domain;
  }
  ASSERT_TRUE(target);
  // The second argument is compared with the port a route leads to: own.shop leads to 20001 and
  // yields the proxy's own address, other.shop leads to 20002 and yields none.
  const auto at = target("own.shop.vorn", 20001);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->port(), proxy()->port());
  EXPECT_TRUE(at->address().is_loopback());
  EXPECT_FALSE(target("other.shop.vorn", 20001));  // another session's domain
  EXPECT_FALSE(target("missing.shop.vorn", 20001));
  // A stopped proxy gives no address, even for the session's own domain.
  proxy()->stop();
  EXPECT_FALSE(target("own.shop.vorn", 20001));
}

TEST_F(DomainCommands, StartUpWithTheDnsPortHeldStartsNeither) {
  ld::create_services(app_, tmp_.path());
  all_in_place();
  // Holding the UDP port alone is enough to make the DNS server's start fail.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(ports.dns);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testing::LogCapture logs;
  ld::start_local_domains(app_);
  EXPECT_TRUE(logs.contains("Failed to auto-start DNS server: The Vornelith DNS server could not start "
                            "because port " + std::to_string(ports.dns)));
  EXPECT_FALSE(dns()->running());
  // The proxy stays down although nothing here holds its ports: it is not started without DNS.
  EXPECT_FALSE(proxy()->running());
  ::close(holder);
}

}  // namespace
}  // namespace vornelith::local_domains
