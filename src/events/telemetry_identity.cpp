/*
 * Keeps one user id in a small JSON file: storing trims it and replaces the file or, for a blank
 * id, removes it, and loading gives back what a valid file holds. File errors don't reach the
 * caller; storing logs a failed directory or write, loading just yields nothing.
 */
#include "events/telemetry_identity.hpp"

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace vornelith::events {
namespace {

auto logger() { return log::get("vornelith::app::telemetry"); }

}  // namespace

std::string trim_identity_text(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(space);
  // Past this check some other character exists, so find_last_not_of below must find one too.
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

void persist_identity(const std::filesystem::path& data_dir, const std::string& user_id) {
  const auto file = data_dir / kIdentityFileName;
  const std::string id = trim_identity_text(user_id);
  std::error_code ec;
  if (id.empty()) {
    // The error code is dropped: a file already missing is the state wanted.
    std::filesystem::remove(file, ec);
    return;
  }
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    logger()->warn("posthog: create_dir_all({}) failed: {}", data_dir.string(), ec.message());
    return;
  }
  try {
    fs::atomic_write(file, codec::Json{{"user_id", id}}.dump());
  } catch (const std::exception& e) {
    logger()->warn("posthog: write {} failed: {}", file.string(), e.what());
  }
}

std::optional<std::string> load_identity(const std::filesystem::path& data_dir) {
  std::string text;
  try {
    text = fs::read_file(data_dir / kIdentityFileName);
  } catch (...) {
    return std::nullopt;
  }
  if (!utf8::is_valid(text)) return std::nullopt;
  // With exceptions off, broken text parses to a discarded value, which the object check turns
  // away.
  codec::Json doc = codec::Json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("user_id");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vornelith::events
