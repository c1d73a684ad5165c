#pragma once
// A sharing relay on 127.0.0.1 for the tests, over ws:// or wss:// (a certificate made at start
// for 127.0.0.1, or for another name to show the client refuses it). It keeps rooms: Register opens
// or reopens one, Join is admitted when the SHA-256 of the decoded token is the room's token hash;
// it reports guests to the host, fans the host's binary out to the guests, unwraps guest-addressed
// frames, wraps a guest's binary with its id for the host, and passes the host's clear SessionEnded
// and GuestKicked on. Faults can be scripted for the next reply, and connections dropped or closed.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornelith::testing {

class SharingRelay {
 public:
  enum class Fault {
    None,
    Silence,         // no reply at all
    PingFirst,       // a ping instead of the reply
    BinaryFirst,     // a binary message instead of the reply
    ErrorNoMessage,  // {"type":"Error"}
    ErrorMessage,    // {"type":"Error","message":"room is full"}
    NotJson,         // text that is not JSON
    Close,           // a close frame
    Drop,            // the connection ends without a close frame
  };
  struct Options {
    bool tls = false;
    bool wrong_name = false;  // the certificate names "relay.other.test", not 127.0.0.1
    std::string host_display_name = "Host";
    // A small kernel receive buffer on every connection (0: the system's), so that a stalled
    // reader backs its peer up after little data.
    int receive_buffer = 0;
    // Keeps what it receives for received() and wait_for().
    bool record = true;
  };

  explicit SharingRelay(Options options);
  SharingRelay() : SharingRelay(Options{}) {}
  ~SharingRelay();

  std::string url() const;  // ".../ws"
  std::optional<std::filesystem::path> ca_file() const;
  uint16_t port() const;

  // The reply to the next Register (or Join) is this fault instead.
  void fault_next_register(Fault fault);
  void fault_next_join(Fault fault);
  // Every later Register is answered with this fault (until set to None).
  void fault_all_registers(Fault fault);
  // Refuses (closes at once) every new connection while set.
  void refuse_connections(bool refuse);
  // Ends the room's host connection without (drop) or with (close) a close frame.
  void drop_host(const std::string& room);
  void close_host(const std::string& room);
  void drop_guest(const std::string& guest_id);
  void close_guest(const std::string& guest_id);
  // Stops (or resumes) reading what the room's host sends.
  void stall_host(const std::string& room, bool stalled);
  void stall_guest(const std::string& guest_id, bool stalled);

  // Everything received, in order, as it came.
  struct Received {
    std::string room;
    bool from_host = false;
    bool text = false;
    std::string data;
  };
  std::vector<Received> received();
  // Waits until `pred` holds over what was received (true) or the limit passes (false).
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t connections_accepted() const;
  size_t registers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vornelith::testing
