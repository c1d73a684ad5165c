#pragma once
// The route tables of the local DNS server and the reverse proxy, which serve session domains
// under the local suffix. Until the servers themselves land these are only their tables: what
// starts and stops a session's domain changes routes here, and nothing answers on a port yet.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace vornelith::domain {

// Subdomain -> IP address; keys lower-cased.
class DnsServer {
 public:
  void add_route(std::string_view subdomain, std::string address) {
    {
      std::unique_lock lock(mutex_);
      routes_[utf8::to_lower(subdomain)] = address;
    }
    log::get("vornelith::domain")->debug("Added DNS route: {} -> {}", subdomain, address);
  }
  // A missing entry is no error.
  void remove_route(std::string_view subdomain) {
    {
      std::unique_lock lock(mutex_);
      routes_.erase(utf8::to_lower(subdomain));
    }
    log::get("vornelith::domain")->debug("Removed DNS route: {}", subdomain);
  }
  std::optional<std::string> route(std::string_view subdomain) const {
    std::shared_lock lock(mutex_);
    auto it = routes_.find(utf8::to_lower(subdomain));
    if (it == routes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> routes_;
};

// Subdomain -> upstream host and port; keys lower-cased.
class ReverseProxy {
 public:
  struct ProxyRoute {
    std::string host;
    uint16_t port = 0;
    bool operator==(const ProxyRoute&) const = default;
  };
  void add_route(std::string_view subdomain, std::string host, uint16_t port) {
    std::unique_lock lock(mutex_);
    routes_[utf8::to_lower(subdomain)] = ProxyRoute{std::move(host), port};
  }
  // A missing entry is no error.
  void remove_route(std::string_view subdomain) {
    {
      std::unique_lock lock(mutex_);
      routes_.erase(utf8::to_lower(subdomain));
    }
    log::get("vornelith::domain")->debug("Removed proxy route: {}", subdomain);
  }
  std::optional<ProxyRoute> route(std::string_view subdomain) const {
    std::shared_lock lock(mutex_);
    auto it = routes_.find(utf8::to_lower(subdomain));
    if (it == routes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ProxyRoute> routes_;
};

}  // namespace vornelith::domain
