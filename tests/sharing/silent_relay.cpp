/*
 * A loopback WebSocket endpoint that answers the first Register and the first Join it sees and
 * then says nothing more. An accept thread gives each connection its own thread and loop, where
 * serve does the upgrade, reads one message and may reply. After that it either reads on and
 * counts pings or leaves the socket unread. One mutex guards the stop flag, the reply flags and
 * the lists, and the destructor sets the flag, wakes the threads and joins them.
 */
#include "silent_relay.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nlohmann/json.hpp>

#include "http/http1.hpp"
#include "http/web_socket.hpp"

namespace vornelith::testing::sharing_tests {

struct SilentRelay::Impl {
  explicit Impl(Options options) : options_(options) {
    namespace asio = boost::asio;
    // Port 0 lets the system pick a free port, which is read back after listen.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    // Set before listen so that accepted sockets inherit the size.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Readers blocked in a read: the descriptor's shutdown ends it (the socket object itself
      // stays with its thread).
      for (int fd : reading_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // Unblocks the accept.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket poke(io);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (const std::exception&) {
    }
    // Joined first: after this no connection thread can be added, so the list can be walked
    // without the lock.
    accept_thread_.join();
    for (auto& t : connections_) t.join();
  }

  void accept_loop() {
    while (true) {
      // Each connection runs its operations on a loop of its own, in its own thread.
      auto loop = std::make_unique<boost::asio::io_context>();
      boost::asio::ip::tcp::socket socket(*loop);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      // The flag is checked under the same lock that adds the thread, so none is started once
      // stopping has begun.
      if (stopping_) return;
      if (ec) continue;
      connections_.emplace_back([this, loop = std::move(loop), s = std::move(socket)]() mutable {
        serve(*loop, std::move(s));
      });
    }
  }

  // Runs one operation of the connection on its loop until it completes; its error.
  template <class Start>
  static boost::system::error_code wait_for(boost::asio::io_context& loop, Start start) {
    boost::system::error_code result;
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    loop.restart();
    loop.run();
    return result;
  }

  void serve(boost::asio::io_context& loop, boost::asio::ip::tcp::socket socket) {
    namespace http = vornelith::http;
    http::WebSocket ws{http::ByteStream(std::move(socket))};  // no permessage-deflate
    boost::beast::flat_buffer buffer;
    http::StringRequestParser upgrade;
    auto ec = wait_for(loop, [&](auto done) { http::async_read_request(ws.next_layer(), buffer, upgrade, done); });
    if (ec) return;
    const http::StringRequest request = upgrade.release();
    ec = wait_for(loop, [&](auto done) { ws.async_accept(request, done); });
    if (ec) return;
    ++accepted_;
    buffer.clear();
    ec = wait_for(loop, [&](auto done) { ws.async_read(buffer, done); });
    if (ec) return;
    std::string reply;
    // A message that is not a JSON object throws, which leaves the reply empty and the connection
    // silent.
    try {
      auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
      std::lock_guard lock(mutex_);
      if (message.value("type", "") == "Register" && !registered_) {
        registered_ = true;
        reply = R"({"type":"RegisterOk"})";
      } else if (message.value("type", "") == "Join" && !joined_) {
        joined_ = true;
        reply = R"({"type":"JoinOk","session_info":{"host_display_name":"Host","can_write":true,"guest_id":"g1"}})";
      }
    } catch (const std::exception&) {
    }
    if (!reply.empty()) {
      ws.text(true);
      ec = wait_for(loop, [&](auto done) { ws.async_write(boost::asio::buffer(reply), done); });
    }
    if (options_.keep_reading) {
      const int fd = ws.next_layer().socket().native_handle();
      {
        std::lock_guard lock(mutex_);
        // Checked together with adding the descriptor: either the destructor finds it in the list
        // or this thread sees the flag, so no read is left blocked.
        if (stopping_) return;
        reading_fds_.push_back(fd);
      }
      // Called from within a running read, so pings are counted only in this mode.
      ws.control_callback([this](http::WebSocket::ControlFrame kind, std::string_view) {
        if (kind == http::WebSocket::ControlFrame::Ping) ++pings_;
      });
      while (!ec) {
        buffer.clear();
        ec = wait_for(loop, [&](auto done) { ws.async_read(buffer, done); });
      }
      std::lock_guard lock(mutex_);
      // Removed while the socket is still open; once closed, its number could be reused and the
      // destructor would shut down something else.
      std::erase(reading_fds_, fd);
      return;
    }
    // Keeps the connection open but unread until the destructor runs.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
  }

  Options options_;
  // Declared before the acceptor, which is constructed from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool registered_ = false;
  bool joined_ = false;
  std::vector<int> reading_fds_;
  std::vector<std::thread> connections_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> pings_{0};
};

SilentRelay::SilentRelay(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
SilentRelay::~SilentRelay() = default;

std::string SilentRelay::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port_) + "/ws"; }
size_t SilentRelay::connections() const { return impl_->accepted_; }
size_t SilentRelay::pings() const { return impl_->pings_; }

}  // namespace vornelith::testing::sharing_tests
