#pragma once
// The local domain system as the program runs it: its three AppState services (certificate
// manager, DNS server, reverse proxy), how far the machine is ready for them, the one-step setup,
// the start-up that makes them and starts the servers when an earlier run set the system up, and
// the hand-made routes. Lock order where more than one slot is held: certificate manager, DNS
// server, reverse proxy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "local_domains/ports.hpp"
#include "state/app_state.hpp"

namespace vornelith::local_domains {

class ReverseProxy;

inline constexpr std::string_view kStatusChanged = "domains:status_changed";

struct DomainStatus {
  bool ca_installed = false;
  bool ca_trusted = false;
  bool dns_configured = false;
  bool dns_server_running = false;
  bool proxy_running = false;
  bool port_configured = false;
  bool nss_installed = false;
  bool sandbox_available = false;

  static constexpr std::string_view kRecordName = "DomainStatus";
  static constexpr auto fields() {
    using codec::field;
    using R = DomainStatus;
    return codec::field_list(field("ca_installed", &R::ca_installed), field("ca_trusted", &R::ca_trusted),
                           field("dns_configured", &R::dns_configured),
                           field("dns_server_running", &R::dns_server_running),
                           field("proxy_running", &R::proxy_running), field("port_configured", &R::port_configured),
                           field("nss_installed", &R::nss_installed),
                           field("sandbox_available", &R::sandbox_available));
  }
  bool operator==(const DomainStatus&) const = default;
};

struct DomainRouteInfo {
  std::string subdomain;
  std::string target_host;
  uint16_t target_port = 0;

  static constexpr std::string_view kRecordName = "DomainRouteInfo";
  static constexpr auto fields() {
    using codec::field;
    using R = DomainRouteInfo;
    return codec::field_list(field("subdomain", &R::subdomain), field("target_host", &R::target_host),
                           field("target_port", &R::target_port));
  }
  bool operator==(const DomainRouteInfo&) const = default;
};

// The ports the servers bind; tests give free ones.
struct ServerPorts {
  uint16_t dns = 5453;
  ProxyPorts proxy{};
};
ServerPorts set_server_ports(ServerPorts ports);  // returns the previous ones
ServerPorts server_ports();

// Start-up: the certificate manager from the data directory (its failure is thrown), a new
// unstarted DNS server and plain proxy in their slots.
void create_services(state::AppState& app, const std::filesystem::path& data_dir);
// Start-up: when the CA is installed and trusted, the resolver delegated and the port capability
// held, refreshes the NSS databases and starts the DNS server and the TLS proxy. Failures are
// logged; nothing is thrown.
void auto_start(state::AppState& app);
// The egress proxy of sandboxed agents reaches a name under the local domains through the reverse
// proxy, and only the session's own: the name's route must lead to the session's port.
void route_sandboxed_local_domains(state::AppState& app);
// The steps above, as start-up runs them.
void start_local_domains(state::AppState& app);

// `fresh` takes over the current proxy's routes and its place: the current listener is closed
// before the new one binds; once started the new proxy takes the slot, else the previous one
// serves again (when it served) and the error is thrown.
void install_proxy(state::AppState& app, std::shared_ptr<ReverseProxy> fresh);
// A TLS proxy from the CA texts takes over the current proxy's routes; the current listener is
// closed before the new one binds; once started the new proxy takes the slot, else the previous
// one serves again and the error is thrown.
void replace_with_tls_proxy(state::AppState& app, const std::string& ca_cert_pem, const std::string& ca_key_pem);

DomainStatus domain_status_for_state(state::AppState& app);
// One privileged step for whatever is missing (none when nothing is), then the DNS server and a
// TLS proxy started; emits "domains:status_changed" with the status it returns.
DomainStatus setup_domain_system(state::AppState& app);

void add_domain_route(state::AppState& app, const std::string& subdomain, const std::string& target_host,
                      uint16_t target_port);
void remove_domain_route(state::AppState& app, const std::string& subdomain);
std::vector<DomainRouteInfo> list_domain_routes(state::AppState& app);

}  // namespace vornelith::local_domains
