#pragma once
// The program's self-update, only when the interface asks for it (install_update). The feed and
// the release travel over HTTPS only, and a release is installed only after its minisign
// signature (Ed25519, plain or over the BLAKE2b-512 hash), its key id and its trusted comment
// were checked against the configured public key.
//
// The feed is one JSON object at the endpoint (its "{{target}}" and "{{arch}}" filled in with
// "linux" and the machine, such as "x86_64"):
//   {"version": "2.3.15", "url": "https://.../vornelith", "signature": "<base64 of the .minisig file>",
//    "notes": "...", "pub_date": "..."}          (notes and pub_date optional)
// A release is the program file itself; installing replaces the running program's file (written
// beside it, then renamed over it). The public key setting is the base64 of minisign's public key
// file (its comment line and its key line).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace vornelith::http {
class Client;
}

namespace vornelith::commands::updater {

// The app_settings rows that hold the feed's address and the public key; absent, the built-in
// values apply.
inline constexpr std::string_view kEndpointSetting = "updater_endpoint";
inline constexpr std::string_view kPublicKeySetting = "updater_pubkey";

struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  std::string target = "linux";
  std::string arch;                              // the running machine when empty
  std::filesystem::path install_path;            // the running program when empty
  std::shared_ptr<http::Client> client;          // an https client of the updater's own when empty
  std::function<void()> before_exit;             // kept for an installer that ends the process
};

// The configuration of this installation: the settings rows over the built-in values.
UpdaterConfig updater_config(state::AppState& app);

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// Each throws CommandTextError naming what is wrong.
MinisignKey parse_public_key_setting(std::string_view base64_key_file);
void verify_minisign(std::string_view data, std::string_view signature_file, const MinisignKey& key);

struct Release {
  std::string version;
  std::string url;
  std::string signature;  // the .minisig file's text
  std::string notes;
};

// Whether `candidate` is a later version than `current` (major.minor.patch, a leading "v" allowed;
// a pre-release is older than its release).
bool is_newer_version(std::string_view candidate, std::string_view current);

// The release a feed's text describes when it is later than `current_version`, else none; its
// signature decoded from base64. Throws CommandTextError.
std::optional<Release> parse_feed(std::string_view body, std::string_view current_version);

// The feed's newer release, or none. Throws CommandTextError.
std::optional<Release> check_for_update(const UpdaterConfig& config);

// Checks, downloads, verifies and installs; nothing newer is a success without a download.
// Throws CommandTextError with the failure's text.
void install_update(const UpdaterConfig& config);

// Before an installer ends the process: every terminal and managed process stopped on a thread of
// its own, waited for at most `limit`, then `cleanup`.
void run_before_exit(const state::AppState& app, std::chrono::milliseconds limit, const std::function<void()>& cleanup);

void register_updater_commands(CommandTable& table);

}  // namespace vornelith::commands::updater
