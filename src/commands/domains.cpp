#include "commands/domains.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/port_guard.hpp"
#include "common/utf8.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/local_domains.hpp"
#include "local_domains/ssl.hpp"

namespace vornelith::commands {

namespace {

namespace ld = local_domains;

local_domains::ssl::CertificateInfo generate_certificate(state::AppState& app, const std::vector<std::string>& domains) {
  std::shared_lock lock(app.certificate_manager->mutex);
  if (!app.certificate_manager->manager) throw Error::internal("Certificate manager not initialized");
  auto made = app.certificate_manager->manager->get_or_generate_certificate(domains);
  return {domains, utf8::to_valid(made.cert_path.native()), utf8::to_valid(made.key_path.native())};
}

std::optional<port_guard::PortConflictReport> diagnose_dns_conflict() {
  return port_guard::diagnose_port_conflict(ld::server_ports().dns, port_guard::PortProtocol::Udp);
}

void stop_conflicting_service(const std::string& service_name) {
  if (auto failure = port_guard::stop_service(service_name)) throw Error::environmental(*failure);
}

}  // namespace

void register_domain_commands(CommandTable& table) {
  table.add("get_domain_status", [](state::AppState& app) { return ld::domain_status_for_state(app); });
  table.add("setup_domain_system", [](state::AppState& app) { return ld::setup_domain_system(app); });
  table.add(
      "add_domain_route",
      [](state::AppState& app, std::string subdomain, std::string target_host, uint16_t target_port) {
        ld::add_domain_route(app, subdomain, target_host, target_port);
      },
      {"subdomain", "target_host", "target_port"});
  table.add(
      "remove_domain_route",
      [](state::AppState& app, std::string subdomain) { ld::remove_domain_route(app, subdomain); }, {"subdomain"});
  table.add("list_domain_routes", [](state::AppState& app) { return ld::list_domain_routes(app); });
  table.add(
      "generate_certificate",
      [](state::AppState& app, std::vector<std::string> domains) { return generate_certificate(app, domains); },
      {"domains"});
  table.add("diagnose_dns_conflict", [](state::AppState&) { return diagnose_dns_conflict(); });
  table.add(
      "stop_conflicting_service",
      [](state::AppState&, std::string service_name) { stop_conflicting_service(service_name); }, {"service_name"});
}

}  // namespace vornelith::commands
