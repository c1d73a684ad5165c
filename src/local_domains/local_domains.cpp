#include "local_domains/local_domains.hpp"

#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/local_domain.hpp"
#include "local_domains/proxy.hpp"
#include "local_domains/ssl.hpp"
#include "local_domains/trust.hpp"
#include "events/events.hpp"
#include "sandbox/manager.hpp"
#include "state/sandbox_proxy_slot.hpp"

namespace vornelith::local_domains {

namespace {

auto logger() { return log::get("vornelith::domains"); }

std::mutex& ports_mutex() {
  static std::mutex m;
  return m;
}
ServerPorts& ports_storage() {
  static ServerPorts p;
  return p;
}

std::shared_ptr<runtime::Runtime> runtime_of(state::AppState& app) {
  auto runtime = app.runtime.lock();
  if (!runtime) throw Error::internal("Runtime not initialized");
  return runtime;
}

std::shared_ptr<const ssl::CertificateManager> manager_or_throw(state::AppState& app) {
  std::shared_lock lock(app.certificate_manager->mutex);
  if (!app.certificate_manager->manager) throw Error::internal("Certificate manager not initialized");
  return app.certificate_manager->manager;
}

void start_dns(state::AppState& app) {
  auto runtime = runtime_of(app);
  std::unique_lock lock(app.dns_server->mutex);
  if (app.dns_server->server) app.dns_server->server->start(runtime);
}

}  // namespace

ServerPorts set_server_ports(ServerPorts ports) {
  std::lock_guard lock(ports_mutex());
  return std::exchange(ports_storage(), ports);
}

ServerPorts server_ports() {
  std::lock_guard lock(ports_mutex());
  return ports_storage();
}

void create_services(state::AppState& app, const std::filesystem::path& data_dir) {
  auto manager = std::make_shared<const ssl::CertificateManager>(data_dir);
  {
    std::unique_lock lock(app.certificate_manager->mutex);
    app.certificate_manager->manager = std::move(manager);
  }
  const auto ports = server_ports();
  std::shared_ptr<DnsServer> old_dns;
  std::shared_ptr<ReverseProxy> old_proxy;
  {
    std::unique_lock lock(app.dns_server->mutex);
    old_dns = std::exchange(app.dns_server->server, std::make_shared<DnsServer>(ports.dns));
  }
  {
    std::unique_lock lock(app.reverse_proxy->mutex);
    old_proxy = std::exchange(app.reverse_proxy->proxy, std::make_shared<ReverseProxy>(ports.proxy));
  }
}

void install_proxy(state::AppState& app, std::shared_ptr<ReverseProxy> fresh) {
  auto runtime = runtime_of(app);
  std::unique_lock lock(app.reverse_proxy->mutex);
  auto previous = app.reverse_proxy->proxy;
  const bool previous_ran = previous && previous->running();
  if (previous) {
    fresh->adopt_routes(*previous);
    // Its port must be free before the new listener binds, or the new one would fall back.
    previous->stop();
  }
  try {
    fresh->start(runtime);
  } catch (...) {
    if (previous_ran) {
      try {
        previous->start(runtime);
      } catch (const std::exception& e) {
        logger()->warn("The previous reverse proxy could not serve again: {}", e.what());
      }
    }
    throw;
  }
  app.reverse_proxy->proxy = std::move(fresh);
}

void replace_with_tls_proxy(state::AppState& app, const std::string& ca_cert_pem, const std::string& ca_key_pem) {
  install_proxy(app, ReverseProxy::with_dynamic_tls(ca_cert_pem, ca_key_pem, server_ports().proxy));
}

void auto_start(state::AppState& app) {
  std::optional<std::string> failure;
  bool configured = false;
  {
    std::shared_lock lock(app.certificate_manager->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      failure = Error::internal("lock").display();
    } else if (!app.certificate_manager->manager) {
      failure = Error::internal("no cert manager").display();
    } else {
      try {
        const auto& manager = *app.certificate_manager->manager;
        configured = manager.is_ca_installed() && trust::TrustStore::is_ca_trusted(manager.ca_cert_path()) &&
                     trust::is_dns_configured() && trust::is_privileged_port_configured();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  if (failure) {
    logger()->warn("Could not check domain setup status: {}", *failure);
    return;
  }
  if (!configured) {
    logger()->info("Domain system not yet configured, skipping auto-start");
    return;
  }
  logger()->info("Domain system previously configured, auto-starting DNS + proxy...");
  std::shared_ptr<const ssl::CertificateManager> manager;
  {
    std::shared_lock lock(app.certificate_manager->mutex);
    manager = app.certificate_manager->manager;
  }
  if (!manager) return;
  trust::install_ca_to_nss_databases(manager->ca_cert_path());
  try {
    start_dns(app);
    logger()->info("Auto-started DNS server");
  } catch (const std::exception& e) {
    logger()->error("Failed to auto-start DNS server: {}", e.what());
    return;
  }
  std::string cert, key;
  try {
    cert = manager->ca_cert_pem();
    key = manager->ca_key_pem();
  } catch (const std::exception& e) {
    logger()->error("Failed to read CA PEMs for auto-start: {}", e.what());
    return;
  }
  std::shared_ptr<ReverseProxy> fresh;
  try {
    fresh = ReverseProxy::with_dynamic_tls(cert, key, server_ports().proxy);
  } catch (const std::exception& e) {
    logger()->error("Failed to create TLS proxy for auto-start: {}", e.what());
    return;
  }
  try {
    install_proxy(app, std::move(fresh));
    logger()->info("Auto-started HTTPS reverse proxy with dynamic TLS");
  } catch (const std::exception& e) {
    logger()->error("Failed to auto-start proxy: {}", e.what());
  }
}

void route_sandboxed_local_domains(state::AppState& app) {
  if (!app.sandbox_proxy) return;
  std::weak_ptr<state::ReverseProxySlot> slot = app.reverse_proxy;
  std::lock_guard lock(app.sandbox_proxy->mutex);
  app.sandbox_proxy->proxy->set_local_domains(
      [slot](const std::string& host, uint16_t session_port) -> std::optional<boost::asio::ip::tcp::endpoint> {
        auto held = slot.lock();
        if (!held) return std::nullopt;
        std::shared_lock proxy_lock(held->mutex);
        const auto& proxy = held->proxy;
        if (!proxy || !proxy->running()) return std::nullopt;
        auto route = proxy->route(proxy_route_key(host));
        if (!route || route->port != session_port) return std::nullopt;
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), proxy->port());
      });
}

void start_local_domains(state::AppState& app) {
  if (!app.data_dir) throw Error::internal("Data directory not initialized");
  create_services(app, *app.data_dir);
  route_sandboxed_local_domains(app);
  auto_start(app);
}

DomainStatus domain_status_for_state(state::AppState& app) {
  DomainStatus status;
  std::shared_lock cert_lock(app.certificate_manager->mutex);
  if (!app.certificate_manager->manager) throw Error::internal("Certificate manager not initialized");
  const auto& manager = *app.certificate_manager->manager;
  status.ca_installed = manager.is_ca_installed();
  status.ca_trusted = status.ca_installed && trust::TrustStore::is_ca_trusted(manager.ca_cert_path());
  status.dns_configured = trust::is_dns_configured();
  try {
    status.port_configured = trust::is_privileged_port_configured();
  } catch (const std::exception&) {
    status.port_configured = false;
  }
  {
    std::shared_lock dns_lock(app.dns_server->mutex);
    std::shared_lock proxy_lock(app.reverse_proxy->mutex);
    status.dns_server_running = app.dns_server->server && app.dns_server->server->running();
    status.proxy_running = app.reverse_proxy->proxy && app.reverse_proxy->proxy->running();
  }
  status.sandbox_available = app.sandbox && app.sandbox->capability().available;
  status.nss_installed = trust::find_certutil().has_value();
  return status;
}

DomainStatus setup_domain_system(state::AppState& app) {
  {
    std::shared_lock lock(app.certificate_manager->mutex);
    if (!app.certificate_manager->manager) throw Error::internal("Certificate manager not initialized");
    const auto& manager = *app.certificate_manager->manager;
    const auto ca_path = manager.ca_cert_path();
    const bool need_ca = !trust::TrustStore::is_ca_trusted(ca_path);
    const bool need_dns = !trust::is_dns_configured();
    const bool need_port = !trust::is_privileged_port_configured();
    if (need_ca || need_dns || need_port) {
      trust::run_privileged_setup(need_ca ? std::optional(trust::CaInstall{ca_path, manager.ca_key()}) : std::nullopt,
                                  need_dns, need_port);
      logger()->info("Privileged setup complete (ca={}, dns={}, port={}, sandbox_user=false)", need_ca, need_dns,
                     need_port);
    }
  }
  start_dns(app);
  logger()->info("Started DNS server");
  auto manager = manager_or_throw(app);
  const std::string cert = manager->ca_cert_pem();
  const std::string key = manager->ca_key_pem();
  manager.reset();
  replace_with_tls_proxy(app, cert, key);
  logger()->info("Started HTTPS reverse proxy");
  DomainStatus status = domain_status_for_state(app);
  events::emit_event(*app.events, kStatusChanged, codec::encode(status));
  return status;
}

void add_domain_route(state::AppState& app, const std::string& subdomain, const std::string& target_host,
                      uint16_t target_port) {
  {
    std::shared_lock lock(app.dns_server->mutex);
    if (app.dns_server->server) {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(target_host, ec);
      app.dns_server->server->add_route(subdomain, ec ? std::string("127.0.0.1") : address.to_string());
    }
  }
  {
    std::shared_lock lock(app.reverse_proxy->mutex);
    if (app.reverse_proxy->proxy) app.reverse_proxy->proxy->add_route(subdomain, target_host, target_port);
  }
  logger()->info("Added domain route: {}.{} -> {}:{}", subdomain, kLocalDomainSuffix, target_host, target_port);
}

void remove_domain_route(state::AppState& app, const std::string& subdomain) {
  {
    std::shared_lock lock(app.dns_server->mutex);
    if (app.dns_server->server) app.dns_server->server->remove_route(subdomain);
  }
  {
    std::shared_lock lock(app.reverse_proxy->mutex);
    if (app.reverse_proxy->proxy) app.reverse_proxy->proxy->remove_route(subdomain);
  }
  logger()->info("Removed domain route: {}.{}", subdomain, kLocalDomainSuffix);
}

std::vector<DomainRouteInfo> list_domain_routes(state::AppState& app) {
  std::shared_lock lock(app.reverse_proxy->mutex);
  std::vector<DomainRouteInfo> out;
  if (!app.reverse_proxy->proxy) return out;
  for (const auto& route : app.reverse_proxy->proxy->routes()) out.push_back({route.subdomain, route.host, route.port});
  return out;
}

}  // namespace vornelith::local_domains
