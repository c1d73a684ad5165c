#pragma once
// The test relay's state, shared by its two units: sharing_relay.cpp (the relay's rules) and
// sharing_relay_peer.cpp (a connection's WebSocket; the two in one unit took over 3 GiB to compile).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/sharing_relay.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Outgoing {
  bool text = false;
  bool ping = false;
  bool close = false;
  std::string data;
};

// One accepted connection, plain or TLS.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  virtual ~Peer() = default;
  virtual void start() = 0;
  // From the relay's thread.
  void send(Outgoing message) {
    queue_.push_back(std::move(message));
    wake_->cancel();
  }
  virtual void drop() = 0;
  std::string room;
  std::string guest_id;  // empty for the host and before a Join
  bool is_host = false;
  bool stalled = false;
  std::unique_ptr<asio::steady_timer> wake_;
  std::unique_ptr<asio::steady_timer> stall_wake_;
  std::deque<Outgoing> queue_;
  bool ended = false;
};

struct SharingRelay::Impl : std::enable_shared_from_this<SharingRelay::Impl> {
  Options options;
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  std::thread thread;
  TempDir dir;
  std::optional<std::filesystem::path> ca;
  uint16_t port = 0;

  struct Room {
    std::string token_hash;
    std::weak_ptr<Peer> host;
    std::map<std::string, std::weak_ptr<Peer>> guests;
  };
  std::map<std::string, Room> rooms;  // relay thread only
  int next_guest = 1;
  Fault next_register = Fault::None, next_join = Fault::None, all_registers = Fault::None;
  std::atomic<bool> refuse{false};
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> register_count{0};

  std::mutex received_mutex;
  std::condition_variable received_cv;
  std::vector<Received> log;

  void record(const Peer& peer, bool text, const std::string& data) {
    if (!options.record) return;
    {
      std::lock_guard lock(received_mutex);
      log.push_back({peer.room, peer.is_host, text, data});
    }
    received_cv.notify_all();
  }

  // A self-signed certificate for 127.0.0.1 (or the wrong name), its file for the clients.
  void make_certificate();

  asio::awaitable<void> accept_loop();
  void on_text(const std::shared_ptr<Peer>& peer, const std::string& text);
  void on_binary(const std::shared_ptr<Peer>& peer, const std::string& bytes);
  void on_end(const std::shared_ptr<Peer>& peer);
  void reply_or_fault(const std::shared_ptr<Peer>& peer, Fault fault, const std::string& reply);
};

// A peer of an accepted connection (TLS with `ssl`), started by the caller (sharing_relay_peer.cpp).
std::shared_ptr<Peer> make_peer(SharingRelay::Impl* relay, tcp::socket socket, asio::ssl::context* ssl);

}  // namespace vornelith::testing
