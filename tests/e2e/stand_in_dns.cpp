#include "e2e/stand_in_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "local_domains/dns_message.hpp"

namespace vornelith::testing::e2e {

namespace dns = local_domains::dns;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

StandInDns::StandInDns(const std::string& address, std::string name, std::vector<std::string> answers)
    : name_(lower(dns::name_to_text(dns::name_from_text(name)))), answers_(std::move(answers)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  if (socket_ < 0 || ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
    throw std::runtime_error("the stand-in name server cannot listen on " + address + ":53: " + std::strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

StandInDns::~StandInDns() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)::write(stop_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {socket_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

void StandInDns::serve() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    char buffer[1500];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n <= 0) continue;
    dns::Message query;
    try {
      query = dns::decode(std::string_view(buffer, static_cast<size_t>(n)));
    } catch (const dns::DnsCodecError&) {
      continue;
    }
    if (query.questions.size() != 1) continue;
    dns::Message reply;
    reply.header.id = query.header.id;
    reply.header.qr = reply.header.aa = reply.header.ra = true;
    reply.header.rd = query.header.rd;
    reply.questions = query.questions;
    const dns::Question& q = query.questions.front();
    if (lower(dns::name_to_text(q.name)) != name_) {
      reply.header.rcode = dns::kRcodeNxDomain;
    } else if (q.qtype == dns::kTypeA && !answers_.empty()) {
      const size_t turn = asked_.fetch_add(1);
      in_addr address{};
      ::inet_pton(AF_INET, answers_[std::min(turn, answers_.size() - 1)].c_str(), &address);
      reply.answers.push_back({q.name, dns::kTypeA, dns::kClassIn, 0, std::string(reinterpret_cast<char*>(&address), 4)});
    }
    const std::string bytes = dns::encode(reply);
    (void)::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_size);
  }
}

}  // namespace vornelith::testing::e2e
