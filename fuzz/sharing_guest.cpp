// What reaches a guest of a shared session: the host's control texts and any binary frame, raw or
// sealed under the session's key as a typed or a whole-sealed frame. Nothing crashes, and a write
// permission changes only to a boolean of a message naming this guest.

#include <string>
#include <string_view>

#include "events/events.hpp"
#include "fuzz_support.hpp"
#include "sharing/guest.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto key = sharing::derive_session_key(std::string(32, '\x05'));
  static events::EventHub hub;
  sharing::GuestShared shared;
  const uint8_t mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0: sharing::handle_host_message(hub, "shared-1", "g1", rest, shared); break;
    case 1: sharing::handle_guest_frame(hub, "shared-1", "g1", *key, rest, shared); break;
    case 2:
      if (!rest.empty())
        sharing::handle_guest_frame(hub, "shared-1", "g1", *key,
                                    sharing::encrypt_binary_frame(*key, static_cast<uint8_t>(rest[0]), rest.substr(1)), shared);
      break;
    default: sharing::handle_guest_frame(hub, "shared-1", "g1", *key, sharing::encrypt(*key, rest), shared); break;
  }
  if (shared.can_write) {
    const std::string text(rest);
    FUZZ_CHECK(text.find("PermissionChanged") != std::string::npos || mode != 0, text);
  }
  return 0;
}
