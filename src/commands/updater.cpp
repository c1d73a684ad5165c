/*
 * Finds, verifies and installs a newer build of the running program. install_update reads the key,
 * fetches the feed, compares versions, downloads the program into memory, checks its signature and
 * only then replaces the file, so an error at any step before the last leaves the installed
 * program as it was. Errors found along the way are turned into CommandTextError through fail. A
 * run takes what it needs from an UpdaterConfig, which the command builds afresh from the settings
 * each time.
 */
#include "commands/updater.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "db/database.hpp"
#include "process/process_manager.hpp"
#include "product/builtin_config.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "db/runtime_settings.hpp"
#include "http/client.hpp"
#include "pty/pty_manager.hpp"

namespace vornelith::commands::updater {
namespace {

[[noreturn]] void fail(const std::string& text) { throw CommandTextError(text); }

std::string machine() {
  utsname name{};
  // Should uname fail, the feed is asked for the x86_64 build.
  if (::uname(&name) != 0) return "x86_64";
  return name.machine;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends: "a" to "aa" turns "a" into "aa" and stops. `from` must
  // not be empty, since an empty pattern matches everywhere.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The views point into `text`, which must outlive them. Both line endings are accepted and a final
// newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verify(const std::array<uint8_t, 32>& public_key, std::string_view signature, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest and needs the whole message in one call, hence the null
  // digest and no update step. OpenSSL reports errors with zero or negative values, so only 1
  // counts as success; a failed context allocation also ends up as false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Gives the 64 raw hash bytes, not hex, because that is the message a prehashed signature covers.
std::string blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1) fail("Failed to hash the update");
  return std::string(reinterpret_cast<char*>(out), size);
}

struct Feed {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  static constexpr std::string_view kRecordName = "Feed";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("version", &Feed::version), field("url", &Feed::url),
                           field("signature", &Feed::signature), field("notes", &Feed::notes),
                           field("pub_date", &Feed::pub_date));
  }
};

std::shared_ptr<http::Client> client_for(const UpdaterConfig& config) {
  // A client from the configuration is used as it is; the size limit below applies only to the one
  // made here.
  if (config.client) return config.client;
  http::ClientConfig c;
  c.max_response_bytes = size_t{1} << 30;  // a whole program
  return std::make_shared<http::Client>(c);
}

std::string get(const http::Client& client, const std::string& url, const char* what) {
  if (!url.starts_with("https://")) fail(std::string("The update ") + what + " is not an https address: " + url);
  http::Response response;
  try {
    http::Request request;
    request.url = url;
    response = client.send(request);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (!response.ok()) fail(std::string("The update ") + what + " answered " + response.status_text());
  return std::move(response.body);
}

std::filesystem::path running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fail("Cannot find the running program: " + ec.message());
  return path;
}

// The new program beside the old one, then renamed over it: the running process keeps its file.
void install_program(const std::filesystem::path& target, std::string_view bytes) {
  try {
    // Mode 0755 keeps the new file executable for the next start.
    fs::atomic_write(target, bytes, 0755);
  } catch (const std::exception& e) {
    fail(std::string("Failed to install the update: ") + e.what());
  }
}

}  // namespace

UpdaterConfig updater_config(state::AppState& app) {
  UpdaterConfig config;
  config.endpoint = std::string(product::kUpdaterEndpoint);
  config.pubkey = std::string(product::kUpdaterPublicKey);
  config.current_version = std::string(product::kVersion);
  try {
    auto db = app.database();
    // An empty row counts as absent, so clearing a setting brings the built-in value back.
    if (auto v = db::get_setting(db, kEndpointSetting); v && !v->empty()) config.endpoint = *v;
    if (auto v = db::get_setting(db, kPublicKeySetting); v && !v->empty()) config.pubkey = *v;
  } catch (...) {
    // Before the database is open the built-in values apply.
  }
  // The lambda holds its own copy of the state and does not depend on the caller's reference.
  config.before_exit = [app] { run_before_exit(app, std::chrono::seconds(3), [] {}); };
  return config;
}

// There are two layers of base64: the setting decodes to the key file's text, and that text's
// second line decodes to the key itself. Lines after the second are ignored.
MinisignKey parse_public_key_setting(std::string_view base64_key_file) {
  auto file = base64_decode(base64_key_file);
  if (!file) fail("Invalid update public key: not base64");
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) fail("Invalid update public key: not a minisign public key");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the public key, which gives
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) fail("Invalid update public key: not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

// Returns normally only when both signatures hold: the one over the data and the one over the
// trusted comment. The first check that fails throws.
void verify_minisign(std::string_view data, std::string_view signature_file, const MinisignKey& key) {
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    fail("Invalid update signature: not a minisign signature");
  auto raw = base64_decode(lines[1]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) fail("Invalid update signature: bad signature line");
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // "Ed" signs the data itself, "ED" its BLAKE2b-512 hash; the case of the second letter decides
  // which message is checked below.
  if (algorithm != "Ed" && algorithm != "ED") fail("Invalid update signature: unsupported algorithm");
  // A matching id proves nothing alone; comparing it first gives a wrong key its own message
  // instead of a general signature mismatch.
  if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0)
    fail("The update is signed with another key than the configured one");
  const std::string_view signature = std::string_view(*raw).substr(10, 64);
  // Kept in a named variable because the view passed to the check points into it.
  const std::string hashed = algorithm == "ED" ? blake2b512(data) : std::string();
  if (!ed25519_verify(key.public_key, signature, algorithm == "ED" ? std::string_view(hashed) : data))
    fail("The update's signature does not match its contents");
  // The trusted comment is signed together with the signature.
  const std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) fail("Invalid update signature: bad trusted comment signature");
  // The signed message is the 64 raw signature bytes followed directly by the comment's text,
  // without its prefix or line ending. Any change in that layout makes valid files fail.
  std::string signed_comment(signature);
  signed_comment.append(trusted);
  if (!ed25519_verify(key.public_key, *global, signed_comment)) fail("The update's trusted comment is not signed");
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  struct Version {
    std::array<uint64_t, 3> numbers{};
    bool prerelease = false;
  };
  auto parse = [](std::string_view text) -> std::optional<Version> {
    if (text.starts_with('v')) text.remove_prefix(1);
    Version v;
    // Build metadata is cut before the dash is looked for, as it may hold a dash itself:
    // "1.0.0+a-b" is a release, while "v2.4.0-beta.1+5" becomes 2.4.0 marked as a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
      v.prerelease = true;
      text = text.substr(0, dash);
    }
    for (size_t i = 0; i < 3; ++i) {
      size_t end = text.find('.');
      std::string_view part = text.substr(0, end);
      // At most 18 digits always fit in 64 bits, so stoull cannot overflow and throw.
      if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      v.numbers[i] = std::stoull(std::string(part));
      if (i < 2) {
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
      } else if (end != std::string_view::npos) {
        return std::nullopt;
      }
    }
    return v;
  };
  auto a = parse(candidate);
  auto b = parse(current);
  // A version that cannot be read on either side means no update, not an error.
  if (!a || !b) return false;
  // Arrays compare number by number from the left: 2.10.0 is later than 2.9.5 because 10 exceeds
  // 9.
  if (a->numbers != b->numbers) return a->numbers > b->numbers;
  // With equal numbers only a release over a pre-release is newer; pre-release labels are not
  // compared, so beta.2 does not replace beta.1.
  return !a->prerelease && b->prerelease;
}

std::optional<Release> parse_feed(std::string_view body, std::string_view current_version) {
  Feed feed;
  try {
    feed = codec::from_json_text<Feed>(body);
  } catch (const std::exception& e) {
    fail(std::string("Invalid update feed: ") + e.what());
  }
  // Compared before the signature is decoded, so a feed without a newer version gives none even if
  // its signature is malformed.
  if (!is_newer_version(feed.version, current_version)) return std::nullopt;
  auto signature = base64_decode(feed.signature);
  if (!signature) fail("Invalid update feed: the signature is not base64");
  return Release{feed.version, feed.url, *signature, feed.notes.value_or("")};
}

std::optional<Release> check_for_update(const UpdaterConfig& config) {
  if (config.endpoint.empty() || config.pubkey.empty())
    fail("Updates are not configured: no update feed or public key");
  std::string url = replace_all(config.endpoint, "{{target}}", config.target);
  url = replace_all(url, "{{arch}}", config.arch.empty() ? machine() : config.arch);
  auto client = client_for(config);
  return parse_feed(get(*client, url, "feed"), config.current_version);
}

void install_update(const UpdaterConfig& config) {
  // Checked here as well as in check_for_update, because the key is parsed first and an empty one
  // would otherwise be reported as invalid rather than unconfigured.
  if (config.endpoint.empty() || config.pubkey.empty())
    fail("Updates are not configured: no update feed or public key");
  // The key is read before anything is fetched: a broken setting fails at once.
  const MinisignKey key = parse_public_key_setting(config.pubkey);
  auto release = check_for_update(config);
  if (!release) return;
  auto client = client_for(config);
  const std::string bytes = get(*client, release->url, "download");
  // The bytes verified are the same ones in memory that are installed next; nothing is read again
  // in between.
  verify_minisign(bytes, release->signature, key);
  install_program(config.install_path.empty() ? running_program() : config.install_path, bytes);
  log::get("vornelith::updater")->info("Installed update {}", release->version);
}

void run_before_exit(const state::AppState& app, std::chrono::milliseconds limit, const std::function<void()>& cleanup) {
  // Shared with the worker, which may outlive this call and still has to fulfil the promise after
  // the limit has passed. The state is captured by value for the same reason.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread waiter([app, done, finished = std::move(finished), limit]() mutable {
    std::thread work([app, done] {
      if (app.pty_manager) app.pty_manager->shutdown_all();
      if (app.processes) app.processes->shutdown_all();
      done->set_value();
    });
    if (finished.wait_for(limit) == std::future_status::ready) {
      work.join();
    } else {
      // Abandoned: the process is about to end.
      work.detach();
    }
  });
  // The caller blocks here until the work is done or the limit is reached. The cleanup then runs
  // on the caller's thread in both cases, possibly while abandoned work is still going on.
  waiter.join();
  if (cleanup) cleanup();
}

void register_updater_commands(CommandTable& table) {
  table.add(
      "install_update", [](state::AppState& app) { install_update(updater_config(app)); }, Reach::DesktopOnly);
}

}  // namespace vornelith::commands::updater
