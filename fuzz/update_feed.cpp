// Update feeds, public-key settings and signature files come from the network and the settings:
// whatever their text, reading them fails only with the updater's own error, a release read from
// a feed is later than the running version, a signature that verifies one text verifies no other,
// and of two versions at most one is later than the other.

#include <string>
#include <string_view>

#include "commands/updater.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace updater = commands::updater;

namespace {

// The public half of a key made for these seeds only (corpus/update_feed/signature_* were signed
// with its secret half, which was not kept), so that mutations of a valid signature reach every
// check.
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkKUldRQkkwVm5pYXZONzEweEZwSjdPT0pldUdrdmlnS2FRWEZ2THI5aFkzNU"
    "VtdzZTRzBOTDczbjMK";
constexpr std::string_view kSignedText = "vornelith fuzz release\n";
constexpr std::string_view kRunning = "1.2.3";

bool verifies(std::string_view data, std::string_view signature_file, const updater::MinisignKey& key) {
  try {
    updater::verify_minisign(data, signature_file, key);
    return true;
  } catch (const commands::CommandTextError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    if (auto release = updater::parse_feed(text, kRunning))
      FUZZ_CHECK(updater::is_newer_version(release->version, kRunning), "feed:\n" + text);
  } catch (const commands::CommandTextError&) {
  }
  try {
    updater::parse_public_key_setting(text);
  } catch (const commands::CommandTextError&) {
  }

  static const updater::MinisignKey key = updater::parse_public_key_setting(kSeedKey);
  if (verifies(kSignedText, text, key)) {
    FUZZ_CHECK(!verifies(std::string(kSignedText) + "x", text, key), "signature:\n" + text);
  }

  const size_t cut = text.find('\n');
  const std::string_view all(text);
  const std::string_view a = all.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  FUZZ_CHECK(!updater::is_newer_version(a, a), "version: " + std::string(a));
  FUZZ_CHECK(!(updater::is_newer_version(a, b) && updater::is_newer_version(b, a)),
             "versions: " + std::string(a) + " / " + std::string(b));
  return 0;
}
