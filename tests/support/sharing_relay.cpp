#include "support/sharing_relay.hpp"

#include "support/sharing_relay_impl.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

using asio::use_awaitable;
using Json = nlohmann::ordered_json;

namespace {

std::string member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void SharingRelay::Impl::make_certificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  const char* cn = options.wrong_name ? "relay.other.test" : "127.0.0.1";
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const char* san = options.wrong_name ? "DNS:relay.other.test" : "IP:127.0.0.1";
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  ca = dir.path() / "relay-ca.pem";
  FILE* f = std::fopen(ca->c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  ssl.emplace(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(ssl->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ssl->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

asio::awaitable<void> SharingRelay::Impl::accept_loop() {
  Impl* self = this;
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    auto op = acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    co_await std::move(op);
    if (ec) co_return;
    ++accepted;
    if (refuse) {
      socket.close(ec);
      continue;
    }
    std::shared_ptr<Peer> peer = make_peer(self, std::move(socket), ssl ? &*ssl : nullptr);
    peer->start();
  }
}

void SharingRelay::Impl::reply_or_fault(const std::shared_ptr<Peer>& peer, Fault fault, const std::string& reply) {
  switch (fault) {
    case Fault::None: peer->send({true, false, false, reply}); break;
    case Fault::Silence: break;
    case Fault::PingFirst: peer->send({false, true, false, {}}); break;
    case Fault::BinaryFirst: peer->send({false, false, false, "\x01\x02"}); break;
    case Fault::ErrorNoMessage: peer->send({true, false, false, R"({"type":"Error"})"}); break;
    case Fault::ErrorMessage: peer->send({true, false, false, R"({"type":"Error","message":"room is full"})"}); break;
    case Fault::NotJson: peer->send({true, false, false, "not json"}); break;
    case Fault::Close: peer->send({false, false, true, {}}); break;
    case Fault::Drop: peer->drop(); break;
  }
}

void SharingRelay::Impl::on_text(const std::shared_ptr<Peer>& peer, const std::string& text) {
  record(*peer, true, text);
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const std::string type = member(message, "type");
  if (type == "Register") {
    ++register_count;
    Fault fault = next_register != Fault::None ? next_register : all_registers;
    next_register = Fault::None;
    if (fault == Fault::None) {
      Room& room = rooms[peer->room];
      room.token_hash = member(message, "token_hash");
      room.host = peer;
      peer->is_host = true;
    }
    reply_or_fault(peer, fault, R"({"type":"RegisterOk"})");
  } else if (type == "Join") {
    Fault fault = next_join;
    next_join = Fault::None;
    auto it = rooms.find(peer->room);
    auto token = hex_decode(member(message, "token"));
    if (fault != Fault::None) {
      reply_or_fault(peer, fault, {});
      return;
    }
    if (it == rooms.end() || !token || sha256_hex(*token) != it->second.token_hash) {
      peer->send({true, false, false, R"({"type":"Error","message":"Invalid invite"})"});
      return;
    }
    peer->guest_id = "g" + std::to_string(next_guest++);
    it->second.guests[peer->guest_id] = peer;
    Json ok = {{"type", "JoinOk"},
               {"session_info",
                {{"host_display_name", options.host_display_name}, {"can_write", false}, {"guest_id", peer->guest_id}}}};
    peer->send({true, false, false, ok.dump()});
    if (auto host = it->second.host.lock()) {
      Json joined = {{"type", "GuestJoined"}, {"guest_id", peer->guest_id}, {"display_name", member(message, "display_name")}};
      host->send({true, false, false, joined.dump()});
    }
  } else if (peer->is_host && (type == "SessionEnded" || type == "GuestKicked")) {
    auto it = rooms.find(peer->room);
    if (it == rooms.end()) return;
    for (auto& [id, weak] : it->second.guests) {
      auto guest = weak.lock();
      if (guest && (type == "SessionEnded" || id == member(message, "guest_id"))) guest->send({true, false, false, text});
    }
  }
}

void SharingRelay::Impl::on_binary(const std::shared_ptr<Peer>& peer, const std::string& bytes) {
  record(*peer, false, bytes);
  auto it = rooms.find(peer->room);
  if (it == rooms.end()) return;
  Room& room = it->second;
  if (peer->is_host) {
    if (!bytes.empty() && bytes[0] == 3) {
      if (bytes.size() < 5) return;
      uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 24 |
                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 8 | static_cast<uint8_t>(bytes[4]);
      if (n > bytes.size() - 5) return;
      auto guest = room.guests.find(bytes.substr(5, n));
      if (guest == room.guests.end()) return;
      if (auto g = guest->second.lock()) g->send({false, false, false, bytes.substr(5 + n)});
      return;
    }
    for (auto& [id, weak] : room.guests)
      if (auto g = weak.lock()) g->send({false, false, false, bytes});
    return;
  }
  if (peer->guest_id.empty()) return;
  auto host = room.host.lock();
  if (!host) return;
  std::string framed;
  auto n = static_cast<uint32_t>(peer->guest_id.size());
  for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((n >> shift) & 0xff));
  framed += peer->guest_id;
  framed += bytes;
  host->send({false, false, false, std::move(framed)});
}

void SharingRelay::Impl::on_end(const std::shared_ptr<Peer>& peer) {
  auto it = rooms.find(peer->room);
  if (it == rooms.end() || peer->guest_id.empty()) return;
  it->second.guests.erase(peer->guest_id);
  if (auto host = it->second.host.lock()) {
    Json left = {{"type", "GuestLeft"}, {"guest_id", peer->guest_id}};
    host->send({true, false, false, left.dump()});
  }
}

SharingRelay::SharingRelay(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) impl_->make_certificate();
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (impl_->options.receive_buffer > 0)
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(impl_->options.receive_buffer));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

SharingRelay::~SharingRelay() {
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [code, room] : impl->rooms) {
      if (auto host = room.host.lock()) host->drop();
      for (auto& [id, guest] : room.guests)
        if (auto g = guest.lock()) g->drop();
    }
    impl->io.stop();
  });
  impl_->thread.join();
}

std::string SharingRelay::url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/ws";
}
std::optional<std::filesystem::path> SharingRelay::ca_file() const { return impl_->ca; }
uint16_t SharingRelay::port() const { return impl_->port; }

namespace {
template <class F>
void on_relay(const std::shared_ptr<SharingRelay::Impl>& impl, F fn) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(impl->io, [&] {
    fn(*impl);
    done.set_value();
  });
  future.wait();
}
}  // namespace

void SharingRelay::fault_next_register(Fault fault) {
  on_relay(impl_, [fault](Impl& i) { i.next_register = fault; });
}
void SharingRelay::fault_next_join(Fault fault) {
  on_relay(impl_, [fault](Impl& i) { i.next_join = fault; });
}
void SharingRelay::fault_all_registers(Fault fault) {
  on_relay(impl_, [fault](Impl& i) { i.all_registers = fault; });
}
void SharingRelay::refuse_connections(bool refuse) { impl_->refuse = refuse; }

void SharingRelay::drop_host(const std::string& room) {
  on_relay(impl_, [&](Impl& i) {
    if (auto host = i.rooms[room].host.lock()) host->drop();
  });
}
void SharingRelay::close_host(const std::string& room) {
  on_relay(impl_, [&](Impl& i) {
    if (auto host = i.rooms[room].host.lock()) host->send({false, false, true, {}});
  });
}
void SharingRelay::drop_guest(const std::string& guest_id) {
  on_relay(impl_, [&](Impl& i) {
    for (auto& [code, room] : i.rooms)
      if (auto it = room.guests.find(guest_id); it != room.guests.end())
        if (auto g = it->second.lock()) g->drop();
  });
}
void SharingRelay::close_guest(const std::string& guest_id) {
  on_relay(impl_, [&](Impl& i) {
    for (auto& [code, room] : i.rooms)
      if (auto it = room.guests.find(guest_id); it != room.guests.end())
        if (auto g = it->second.lock()) g->send({false, false, true, {}});
  });
}
void SharingRelay::stall_host(const std::string& room, bool stalled) {
  on_relay(impl_, [&](Impl& i) {
    if (auto host = i.rooms[room].host.lock()) {
      host->stalled = stalled;
      host->stall_wake_->cancel();
    }
  });
}

void SharingRelay::stall_guest(const std::string& guest_id, bool stalled) {
  on_relay(impl_, [&](Impl& i) {
    for (auto& [code, room] : i.rooms)
      if (auto it = room.guests.find(guest_id); it != room.guests.end())
        if (auto g = it->second.lock()) {
          g->stalled = stalled;
          g->stall_wake_->cancel();
        }
  });
}

std::vector<SharingRelay::Received> SharingRelay::received() {
  std::lock_guard lock(impl_->received_mutex);
  return impl_->log;
}

bool SharingRelay::wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                            std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->received_mutex);
  return impl_->received_cv.wait_for(lock, limit, [&] { return pred(impl_->log); });
}

size_t SharingRelay::connections_accepted() const { return impl_->accepted; }
size_t SharingRelay::registers() const { return impl_->register_count; }

}  // namespace vornelith::testing
