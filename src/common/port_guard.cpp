#include "common/port_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace vornelith::port_guard {
namespace {

namespace stdfs = std::filesystem;

// Socket inodes bound to the port, in the order the kernel lists them (IPv4 first).
std::vector<uint64_t> socket_inodes(uint16_t port, PortProtocol protocol) {
  std::vector<uint64_t> inodes;
  const char* tables[2] = {protocol == PortProtocol::Tcp ? "/proc/net/tcp" : "/proc/net/udp",
                           protocol == PortProtocol::Tcp ? "/proc/net/tcp6" : "/proc/net/udp6"};
  for (const char* table : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      uint64_t inode = 0;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (local_port == port && inode != 0) inodes.push_back(inode);
    }
  }
  return inodes;
}

// The processes with a descriptor on this socket, lowest pid first.
std::vector<uint32_t> socket_owners(uint64_t inode) {
  std::vector<uint32_t> pids;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : stdfs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (stdfs::read_symlink(fd.path(), link_ec).string() == target) {
        pids.push_back(static_cast<uint32_t>(std::stoul(name)));
        break;
      }
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<stdfs::path> executable_of(uint32_t pid) {
  std::error_code ec;
  auto path = stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<stdfs::path> own_executable() {
  std::error_code ec;
  auto path = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> process_name(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return utf8::to_valid(name);
}

bool runs_our_executable(uint32_t pid, const stdfs::path& ours) {
  auto exe = executable_of(pid);
  return exe && *exe == ours;
}

std::string display_name(const PortHolder& holder) {
  return holder.name ? *holder.name : "process " + std::to_string(holder.pid);
}

}  // namespace

std::optional<PortHolder> identify_port_holder(uint16_t port, PortProtocol protocol) {
  for (uint64_t inode : socket_inodes(port, protocol)) {
    auto owners = socket_owners(inode);
    if (owners.empty()) continue;
    PortHolder holder;
    holder.pid = owners.front();
    holder.name = process_name(holder.pid);
    auto exe = executable_of(holder.pid);
    auto ours = own_executable();
    holder.is_own = holder.name && exe && ours && *exe == *ours;
    return holder;
  }
  return std::nullopt;
}

std::string port_conflict_message(const std::string& label, uint16_t port, PortProtocol protocol) {
  auto holder = identify_port_holder(port, protocol);
  const std::string start = label + " could not start because port " + std::to_string(port) + " is already in use by ";
  if (!holder) return start + "another program. Close whatever is using it, then restart Vornelith.";
  if (!holder->name)
    return start + "process " + std::to_string(holder->pid) + ". Stop that process, then restart Vornelith.";
  return start + "\"" + *holder->name + "\" (process " + std::to_string(holder->pid) +
         "). Quit that program, then restart Vornelith.";
}

std::optional<PortConflictReport> diagnose_port_conflict(uint16_t port, PortProtocol protocol) {
  auto holder = identify_port_holder(port, protocol);
  if (!holder || holder->pid == static_cast<uint32_t>(::getpid())) return std::nullopt;
  PortConflictReport report;
  report.port = port;
  report.pid = holder->pid;
  report.display_name = display_name(*holder);
  report.is_vornelith = holder->is_own;
  return report;
}

bool try_reap_own_port_holder(uint16_t port, PortProtocol protocol) {
  auto holder = identify_port_holder(port, protocol);
  if (std::getenv("VORNELITH_DISABLE_PORT_REAP") != nullptr) return false;
  if (!holder || holder->pid == static_cast<uint32_t>(::getpid()) || !holder->is_own) return false;
  log::get("vornelith::app::port_guard")
      ->warn("Reaping leftover Vornelith process {} holding port {}; it was likely left by a previous force-kill",
             holder->pid, port);
  // Without our own path nothing can be proven to be us: nothing is signalled.
  auto ours = own_executable();
  if (!ours) return false;
  const auto pid = static_cast<pid_t>(holder->pid);
  if (runs_our_executable(holder->pid, *ours)) ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (runs_our_executable(holder->pid, *ours)) {
    ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return !runs_our_executable(holder->pid, *ours);
}

std::optional<std::string> stop_service(const std::string& name) {
  bool plain = !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (!plain) {
    std::string quoted = "\"";
    for (unsigned char c : name) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += static_cast<char>(c);
      } else if (c == '\n') {
        quoted += "\\n";
      } else if (c == '\r') {
        quoted += "\\r";
      } else if (c == '\t') {
        quoted += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        quoted += buf;
      } else {
        quoted += static_cast<char>(c);
      }
    }
    quoted += '"';
    return "Refusing to stop a service with an unexpected name: " + quoted;
  }
  // Services are stopped only where a service manager can be asked by name; here nothing is touched.
  return std::string("Stopping a service is only supported on Windows.");
}

}  // namespace vornelith::port_guard
