// The local domain system as the started program offers it to the interface: its status on a
// machine that was never set up, hand-made routes, and leaf certificates from the CA that
// start-up made in the data directory. The setup itself asks for root (pkexec): the served road
// of a machine set up before (start-up's own auto-start of the DNS server and the TLS proxy) is
// local_domains_proxy_road_test.cpp, with the system's places laid as the setup leaves them.

#include <gtest/gtest.h>

#include <thread>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

TEST(LocalDomains, StatusRoutesAndCertificatesInTheStartedProgram) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  auto& remote = device.remote();

  // The local domain system is made last in start-up, just before the gate opens; the interface
  // waits for the gate, this test for the certificate manager.
  Json status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (remote.failure("get_domain_status") != "" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  status = remote.call("get_domain_status");
  ASSERT_EQ(status.size(), 8u);
  EXPECT_EQ(status.begin().key(), "ca_installed");
  EXPECT_TRUE(status["ca_installed"]);
  EXPECT_FALSE(status["proxy_running"]);
  EXPECT_TRUE(stdfs::exists(device.data_dir() / "ca" / "vornelith-ca.crt"));

  remote.call("add_domain_route", {{"subdomain", "X"}, {"targetHost", "localhost"}, {"targetPort", 3000}});
  EXPECT_EQ(remote.call("list_domain_routes"),
            Json::parse(R"([{"subdomain":"x","target_host":"localhost","target_port":3000}])"));
  remote.call("remove_domain_route", {{"subdomain", "x"}});
  EXPECT_EQ(remote.call("list_domain_routes"), Json::array());

  Json cert = remote.call("generate_certificate", {{"domains", {"*.shop.vorn", "shop.vorn"}}});
  EXPECT_EQ(cert["cert_path"], (device.data_dir() / "certs" / "__shop_vorn.crt").string());
  EXPECT_NE(fs::read_file(cert["cert_path"].get<std::string>()).find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(remote.failure("generate_certificate", {{"domains", {"example.com"}}}).find("Invalid domain name: example.com"),
            std::string::npos);
}

}  // namespace
}  // namespace vornelith::testing::e2e
