// Session sharing through a relay on loopback (the tests' relay), two measurements, each beside a
// baseline through the same relay in the same rounds:
//  - streaming: 50 MiB of terminal output as 4 KiB "pty:data:" events from the host to two guests
//    (at most 512 events ahead of the slower guest, none lost), beside the same frames sent
//    unsealed by a plain WebSocket client (target: within 1.3x);
//  - a keystroke round trip: a guest's write, the host terminal's echo, the guest's output event,
//    beside a plain WebSocket echo through the relay (target: within 1.5x).
// Each measured round checks it went the real way: every guest event arrived, every echo came back.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "fixture.hpp"
#include "pty/pty_manager.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "state/app_state.hpp"
#include "support/sharing_relay.hpp"
#include "support/temp_dir.hpp"

using namespace vornelith;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kChunks = 50 * 1024 * 1024 / kChunk;
constexpr size_t kAhead = 512;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "sharing_bench: %s\n", why.c_str());
  std::exit(1);
}

// Counts the output events a guest's windows receive for one key.
struct CountingWindows : events::DesktopEmitter {
  void emit(const std::string&, const codec::Json&) override {}
  void emit_text(const std::string& name, const std::string& payload) override {
    if (name.rfind("pty:data:", 0) != 0) return;
    size_t bytes = payload.size() > 2 ? 1 : 0;
    for (char c : payload) bytes += c == ',';
    {
      std::lock_guard lock(mutex);
      ++events;
      total += bytes;
      seen.store(events, std::memory_order_release);
    }
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return events;
  }
  void wait_until(size_t n) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 30s, [&] { return events >= n; })) fail("guest events missing");
  }
  // Watches for the event without sleeping: the time a sleeping watcher takes to wake is not the
  // share's, and it is as long as a hop of the round trip.
  void spin_until(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (seen.load(std::memory_order_acquire) < n) {
      if (std::chrono::steady_clock::now() > until) fail("guest events missing");
    }
  }
  std::mutex mutex;
  std::condition_variable cv;
  size_t events = 0;
  size_t total = 0;
  std::atomic<size_t> seen{0};
};

// A plain WebSocket client of the relay.
struct RawClient {
  RawClient(uint16_t port, const std::string& room) : ws(io) {
    tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1", "/ws?room=" + room);
    ws.binary(true);
  }
  void text(const std::string& t) {
    ws.text(true);
    ws.write(boost::asio::buffer(t));
    ws.binary(true);
  }
  std::string read() {
    buffer.clear();
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

struct Guest {
  state::AppState app;
  std::shared_ptr<CountingWindows> windows = std::make_shared<CountingWindows>();
  std::shared_ptr<sharing::GuestSessionManager> manager;
  std::string local_id;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 5);
  if (rounds == 0) return 2;
  testing::TempDir dir;
  // The relay keeps nothing it passes on: recording every frame costs it more than forwarding one.
  testing::SharingRelay::Options relay_options;
  relay_options.record = false;
  testing::SharingRelay relay(relay_options);
  auto runtime = std::make_shared<runtime::Runtime>(4, 2);
  state::AppState host;
  host.runtime = runtime;
  sharing::SharingOptions host_options;
  host_options.relay = {relay.url(), std::nullopt};
  host.sharing = std::make_shared<sharing::SharingManager>(host_options);
  host.pty_manager = std::make_shared<pty::PtyManager>();
  host.pty_manager->set_app_handle(host);
  pty::PtySpawnRequest spawn;
  spawn.key = "s1";
  spawn.command = "cat";
  spawn.cwd = dir.path().string();
  spawn.agent_type = "shell";
  host.pty_manager->spawn(spawn);
  auto invite = host.sharing->share_session(host, "s1", "bench-jwt");

  Guest guests[2];
  for (auto& g : guests) {
    g.app.runtime = runtime;
    g.app.events->set_desktop(g.windows);
    sharing::GuestOptions options;
    options.relay = {relay.url(), std::nullopt};
    g.manager = std::make_shared<sharing::GuestSessionManager>(options);
    g.local_id = g.manager->join_session(g.app, invite.invite_code, invite.invite_token, "bench", "bench-jwt").local_id;
  }
  for (int i = 0; i < 200 && host.sharing->list_shared_guests("s1").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto list = host.sharing->list_shared_guests("s1");
  if (list.size() != 2) fail("guests did not arrive");
  host.sharing->set_guest_permission(host, "s1", list[0].guest_id, true);
  host.sharing->set_sharing_visibility("s1", true);

  // The baseline's room: a plain host and two plain guests.
  const std::string token(32, '\x09');
  RawClient raw_host(relay.port(), "BNCH-RAW2");
  raw_host.text(R"({"type":"Register","invite_code":"BNCH-RAW2","token_hash":")" + sha256_hex(token) + R"(","jwt":"j"})");
  raw_host.read();
  std::vector<std::unique_ptr<RawClient>> raw_guests;
  for (int i = 0; i < 2; ++i) {
    raw_guests.push_back(std::make_unique<RawClient>(relay.port(), "BNCH-RAW2"));
    raw_guests.back()->text(R"({"type":"Join","invite_code":"BNCH-RAW2","token":")" + hex_encode(token) +
                            R"(","display_name":"g","jwt":"j"})");
    raw_guests.back()->read();
    raw_host.read();  // GuestJoined
  }

  const std::string chunk(kChunk, 'x');
  auto stream_shared = [&] {
    size_t base[2] = {guests[0].windows->count(), guests[1].windows->count()};
    for (size_t i = 0; i < kChunks; ++i) {
      if (i >= kAhead) {
        for (int g = 0; g < 2; ++g) guests[g].windows->wait_until(base[g] + i - kAhead);
      }
      events::emit_pty_data(*host.events, "s1", chunk);
    }
    for (int g = 0; g < 2; ++g) guests[g].windows->wait_until(base[g] + kChunks);
  };
  auto stream_plain = [&] {
    std::atomic<size_t> got[2] = {0, 0};
    std::vector<std::thread> readers;
    for (int g = 0; g < 2; ++g)
      readers.emplace_back([&, g] {
        for (size_t i = 0; i < kChunks; ++i) {
          if (raw_guests[g]->read().size() != kChunk + 1) fail("plain frame of the wrong size");
          ++got[g];
        }
      });
    const std::string frame = "\x01" + chunk;
    for (size_t i = 0; i < kChunks; ++i) {
      while (i >= kAhead && (got[0] + kAhead < i || got[1] + kAhead < i)) std::this_thread::yield();
      raw_host.ws.write(boost::asio::buffer(frame));
    }
    for (auto& t : readers) t.join();
  };
  const double stream_ratio =
      bench::compare("stream 50 MiB to 2 guests", stream_shared, "plain frames", stream_plain, rounds, "1.3x");

  constexpr int kKeys = 200;
  Guest& typist = guests[0];
  auto keystrokes = [&] {
    for (int i = 0; i < kKeys; ++i) {
      const size_t before = typist.windows->count();
      typist.manager->write(typist.local_id, "k", false);
      typist.windows->spin_until(before + 1);
    }
  };
  auto plain_echo = [&] {
    auto& guest = *raw_guests[0];
    for (int i = 0; i < kKeys; ++i) {
      guest.ws.write(boost::asio::buffer(std::string("\x01k", 2)));
      std::string sourced = raw_host.read();  // the guest's id in front
      raw_host.ws.write(boost::asio::buffer(sourced.substr(sourced.size() - 2)));
      guest.read();
      raw_guests[1]->read();
    }
  };
  const double key_ratio = bench::compare("keystroke round trip x200", keystrokes, "plain echo", plain_echo, rounds, "1.5x");

  host.sharing->shutdown();
  for (auto& g : guests) g.manager->shutdown();
  host.pty_manager->shutdown_all();
  runtime->shutdown();
  return stream_ratio <= 1.3 && key_ratio <= 1.5 ? 0 : 1;
}
