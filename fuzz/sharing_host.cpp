// What the relay hands the host of a share: its text messages and guest-sourced frames, raw or
// with the guest's part sealed under the share's key. Nothing crashes, and no input reaches the
// terminal unless its guest has a record with write permission while the terminal is shown.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sharing/host.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const auto key = sharing::derive_session_key(std::string(32, '\x05'));
  const uint8_t mode = data[0] % 3;
  const uint8_t flags = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  static state::AppState app;
  auto sessions = std::make_shared<sharing::SharedSessions>();
  sharing::SharedSessionState state;
  state.session_id = "s1";
  state.session_key = key;
  state.visible = flags & 1;
  state.guests["g1"] = {"g1", "G", {}, static_cast<bool>(flags & 2)};
  sessions->sessions.emplace("s1", std::move(state));
  const bool may_write = (flags & 1) && (flags & 2);
  std::string written_by;
  sharing::HostLinkContext ctx{"s1", sessions, app, key, std::make_shared<sharing::OutgoingQueue>()};
  bool wrote = false;
  ctx.write_terminal = [&](std::string_view, std::string_view, bool) { wrote = true; };

  if (mode == 0) {
    sharing::handle_relay_message(ctx, rest);
    return 0;
  }
  std::string frame;
  std::string guest_id;
  if (mode == 1) {
    frame = std::string(rest);
    if (frame.size() >= 4) {
      uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(frame[0])) << 24 |
                   static_cast<uint32_t>(static_cast<uint8_t>(frame[1])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(frame[2])) << 8 | static_cast<uint8_t>(frame[3]);
      if (n <= frame.size() - 4) guest_id = frame.substr(4, n);
    }
  } else {
    // The guest id is the first (flags >> 4) bytes; the rest is the sealed plaintext.
    size_t n = std::min<size_t>(flags >> 4, rest.size());
    guest_id = std::string(rest.substr(0, n));
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    frame += guest_id + sharing::encrypt(*key, rest.substr(n));
  }
  sharing::handle_relay_binary(ctx, frame);
  if (wrote) FUZZ_CHECK(may_write && guest_id == "g1", guest_id);
  return 0;
}
