#include "migrate/hydration.hpp"

#include <iostream>
#include <limits>
#include <vector>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "common/session_ids.hpp"
#include "convex_client/auth_payload.hpp"
#include "convex_client/crypto.hpp"
#include "convex_client/wire.hpp"
#include "db/runtime_settings.hpp"
#include "environment/git_cli.hpp"

namespace vornelith::migrate {

namespace cc = convex_client;
using codec::Json;

namespace {

constexpr std::string_view kGetWrappedKey = "sessionKeys:getWrappedKey";

// Secret text zeroed when its scope ends (a moved-out text leaves nothing behind to zero).
struct WipedText {
  std::string text;
  ~WipedText() { cc::crypto::wipe(text); }
};

// The stored device key pair as the application writes it; the two-string array is its older
// form.
struct StoredKeypair {
  std::string public_key;
  std::string private_key;
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("publicKey", &StoredKeypair::public_key),
                           field("privateKey", &StoredKeypair::private_key));
  }
};

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why strict standard base64 refused `text` (padding required, no stray bits).
std::string base64_fault(std::string_view text) {
  if (text.size() % 4 != 0)
    return "invalid length " + std::to_string(text.size()) + " (padding to a multiple of 4 is required)";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_base64_symbol(c)) continue;
    if (c == '=') {
      const bool last = i == text.size() - 1;
      const bool second_last = i == text.size() - 2 && text.back() == '=';
      if (last || second_last) break;
      return "invalid padding at offset " + std::to_string(i);
    }
    static const char* kHex = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    return std::string("invalid byte 0x") + kHex[b >> 4] + kHex[b & 15] + " at offset " + std::to_string(i);
  }
  return "non-zero unused bits in the last symbol";
}

std::string decode_base64(std::string_view text, std::string_view what) {
  std::optional<std::string> bytes = base64_decode(text);
  if (!bytes) throw MigrateError("decode " + std::string(what) + ": " + base64_fault(text));
  return std::move(*bytes);
}

// The setting's stored text: nothing for no row or a value that is not text.
std::optional<std::string> read_setting_text(const db::Database& db, std::string_view key) {
  std::optional<db::Row> row = db.query_one("SELECT value FROM app_settings WHERE key = ?1", key);
  if (!row) return std::nullopt;
  const auto* text = std::get_if<std::string>(&row->value("value"));
  if (!text) return std::nullopt;
  return *text;
}

std::string open_sealed(std::string_view key, std::string stored) {
  if (!secrets::Vault::is_protected(stored)) return stored;
  try {
    return secrets::default_vault()->reveal(stored);
  } catch (const std::exception& e) {
    throw MigrateError("failed to read setting " + std::string(key) + ": " + e.what());
  }
}

cc::ConvexAuthPayload read_account_credential(const db::Database& db) {
  constexpr std::string_view kSignIn = " - sign in to the desktop app first";
  std::optional<std::string> stored = read_setting_text(db, cc::kConvexAuthPayloadSetting);
  if (!stored) throw MigrateError("missing Convex account credential (_convex_auth_payload) in local DB" + std::string(kSignIn));
  try {
    std::string text = open_sealed(cc::kConvexAuthPayloadSetting, std::move(*stored));
    cc::ConvexAuthPayload payload = cc::ConvexAuthPayload::from_json(text);
    cc::crypto::wipe(text);
    return payload;
  } catch (const std::exception& e) {
    // The reader's and the vault's texts name faults, never the credential's values.
    throw MigrateError("unreadable Convex account credential (_convex_auth_payload): " + std::string(e.what()) +
                       std::string(kSignIn));
  }
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct LookupValues {
  std::optional<std::string> org_id;
  std::optional<std::string> canonical_project_id;
  std::optional<std::string> branch_name;
  std::optional<std::string> agent_type;
  std::optional<int64_t> pr_number;
  std::optional<std::string> issue_id;
};

void read_project_mapping(const db::Database& db, const std::string& project_id, LookupValues& values) {
  if (auto row = db.query_one("SELECT org_id, convex_project_id FROM projects WHERE id = ?1", project_id)) {
    values.org_id = row->get<std::optional<std::string>>("org_id");
    values.canonical_project_id = row->get<std::optional<std::string>>("convex_project_id");
  }
}

// A session already split keeps its removed `sessions` row in the undo log.
LookupValues lookup_from_undo(const db::Database& db, const std::string& local_session_id) {
  const std::string short_sid = short_sid_from_uuid(local_session_id);
  std::optional<std::string> row_data = db.query_value<std::string>(
      "SELECT row_data FROM migration_undo WHERE short_sid = ?1 AND source_table = 'sessions'", short_sid);
  if (!row_data) throw MigrateError("session " + local_session_id + " not in DB or migration undo log");
  codec::Document doc = codec::parse_json(*row_data);
  const Json& row = *doc.root;
  LookupValues values;
  if (!row.is_object()) return values;
  if (auto project = text_member(row, "project_id")) read_project_mapping(db, *project, values);
  values.branch_name = text_member(row, "branch_name");
  values.agent_type = text_member(row, "agent_type");
  values.issue_id = text_member(row, "issue_id");
  if (auto it = row.find("pr_number"); it != row.end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) values.pr_number = it->get<int64_t>();
    else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      values.pr_number = static_cast<int64_t>(it->get<uint64_t>());
  }
  return values;
}

std::string read_or_cause(const std::string& path, std::string& cause, bool& ok) {
  try {
    ok = true;
    return fs::read_file(path);
  } catch (const fs::FsError& e) {
    ok = false;
    cause = e.code.message();
    return {};
  }
}

HydrationContext& ensure_context(std::optional<HydrationContext>& slot, const db::Database& db,
                                 const std::optional<std::string>& convex_url, std::string_view need) {
  if (!slot) {
    try {
      slot.emplace(HydrationContext::init(convex_url, db));
    } catch (const std::exception& e) {
      throw MigrateError("hydration init (needed for " + std::string(need) + "): " + e.what());
    }
  }
  return *slot;
}

}  // namespace

NoWrappedKey::NoWrappedKey()
    : MigrateError(
          "no wrapped session key on Convex for this device - session's content key was never shared with this "
          "device") {}

HydrationContext::HydrationContext(cc::ConvexConnection connection, std::string device_id, std::string private_key)
    : connection(std::move(connection)), device_id(std::move(device_id)), private_key(std::move(private_key)) {}

HydrationContext::~HydrationContext() { cc::crypto::wipe(private_key); }

std::optional<std::string> get_app_setting(const db::Database& db, std::string_view key) {
  std::optional<std::string> stored = read_setting_text(db, key);
  if (!stored) return std::nullopt;
  return open_sealed(key, std::move(*stored));
}

std::pair<std::string, std::string> parse_stored_keypair(std::string_view text) {
  StoredKeypair stored = codec::from_record_text<StoredKeypair>(text);
  WipedText private_text{std::move(stored.private_key)};
  std::string public_key = decode_base64(stored.public_key, "publicKey");
  std::string private_key = decode_base64(private_text.text, "privateKey");
  return {std::move(private_key), std::move(public_key)};
}

HydrationContext HydrationContext::init(const std::optional<std::string>& convex_url, const db::Database& db) {
  std::optional<std::string> keypair_text = get_app_setting(db, cc::crypto::kDeviceKeypairSetting);
  if (!keypair_text) throw MigrateError("missing _device_keypair in local DB - this device has never run the app");
  WipedText stored{std::move(*keypair_text)};
  std::pair<std::string, std::string> keys = parse_stored_keypair(stored.text);
  // Moved into the context on success; zeroed on every failure below.
  WipedText private_key{std::move(keys.first)};

  std::optional<std::string> device_id = get_app_setting(db, db::kDeviceIdKey);
  if (!device_id) throw MigrateError("missing device_id in local DB");
  // Everything local is read before the network is touched: a device that cannot take part
  // costs no connection attempt.
  cc::ConvexAuthPayload credential = read_account_credential(db);

  const std::string address = convex_url ? *convex_url : std::string(cc::default_deployment_url());
  std::cerr << "    [convex] connecting to " << environment::redact_url(address) << "\n" << std::flush;
  std::optional<cc::ConvexConnection> connection;
  try {
    // https only: the credential is attached below, to a connection that has passed that check.
    connection.emplace(cc::ConvexConnection::connect(address, *device_id));
  } catch (const std::exception& e) {
    throw MigrateError("Convex connect: " + environment::redact_urls_in_text(e.what()));
  }
  connection->set_auth_payload(std::move(credential));
  return HydrationContext(std::move(*connection), std::move(*device_id), std::move(private_key.text));
}

std::string resolve_convex_session_id(const db::Database& db, const std::string& local_session_id) {
  LookupValues values;
  std::optional<db::Row> row = db.query_one(
      "SELECT s.branch_name, s.agent_type, s.pr_number, s.issue_id, p.org_id, p.convex_project_id "
      "FROM sessions s JOIN projects p ON p.id = s.project_id WHERE s.id = ?1",
      local_session_id);
  if (row) {
    values.branch_name = row->get<std::optional<std::string>>("branch_name");
    values.agent_type = row->get<std::optional<std::string>>("agent_type");
    values.pr_number = row->get<std::optional<int64_t>>("pr_number");
    values.issue_id = row->get<std::optional<std::string>>("issue_id");
    values.org_id = row->get<std::optional<std::string>>("org_id");
    values.canonical_project_id = row->get<std::optional<std::string>>("convex_project_id");
  } else {
    values = lookup_from_undo(db, local_session_id);
  }
  if (!values.org_id || !values.canonical_project_id)
    throw MigrateError("session " + local_session_id + " has no canonical org/project mapping (never reached Convex)");

  std::vector<std::pair<std::string, std::string>> disambiguators;
  if (values.pr_number) disambiguators.emplace_back("pr_number", std::to_string(*values.pr_number));
  if (values.issue_id) disambiguators.emplace_back("issue_id", *values.issue_id);
  if (values.branch_name) disambiguators.emplace_back("branch_name", *values.branch_name);
  if (disambiguators.empty())
    throw MigrateError("session " + local_session_id + " has no PR/issue/branch to disambiguate");

  std::string tried;
  for (const auto& [column, value] : disambiguators) {
    // The column names come from the fixed list above, never from the data.
    std::string sql = "SELECT convex_session_id FROM convex_session_mirror WHERE org_id = ?1 AND "
                      "canonical_project_id = ?2 AND " + column + " = ?3";
    std::optional<std::string> found;
    if (values.agent_type) {
      found = db.query_value<std::string>(sql + " AND agent_type = ?4 LIMIT 1", *values.org_id,
                                          *values.canonical_project_id, value, *values.agent_type);
    } else {
      found = db.query_value<std::string>(sql + " LIMIT 1", *values.org_id, *values.canonical_project_id, value);
    }
    if (found) return *found;
    tried += (tried.empty() ? "" : ", ") + column + "=" + value;
  }
  throw MigrateError("no convex_session_mirror row found for local session " + local_session_id + " (tried: " + tried +
                     ")");
}

std::string fetch_wrapped_session_key(cc::ConvexConnection& connection, const std::string& convex_session_id,
                                      const std::string& device_id) {
  cc::ConvexArgs args{{"sessionId", convex_session_id}, {"deviceId", device_id}};
  cc::FunctionResult result;
  try {
    result = connection.query(kGetWrappedKey, std::move(args));
  } catch (const std::exception& e) {
    throw MigrateError(std::string(kGetWrappedKey) + ": " + e.what());
  }
  if (const auto* message = std::get_if<cc::ConvexErrorMessage>(&result)) {
    // The backend's argument check refusing the id: a session this device never had a key for.
    if (message->message.find("Value does not match validator") != std::string::npos &&
        message->message.find("v.id(\"sessions\")") != std::string::npos)
      throw NoWrappedKey();
    throw MigrateError(std::string(kGetWrappedKey) + " error: " + message->message);
  }
  if (std::holds_alternative<cc::ConvexApplicationError>(result))
    throw MigrateError(std::string(kGetWrappedKey) + " unexpected: " + describe_function_result(result));
  const auto* object = std::get<cc::ConvexValue>(result).get_if<cc::ConvexObject>();
  if (!object) throw NoWrappedKey();
  auto it = object->find("wrappedKey");
  if (it == object->end()) throw NoWrappedKey();
  const auto* text = it->second.get_if<std::string>();
  if (!text) throw MigrateError("wrappedKey is not a string");
  return decode_base64(*text, "wrappedKey");
}

SharedContentKey HydrationContext::session_key(const std::string& local_session_id, const db::Database& db) {
  if (auto it = session_keys.find(local_session_id); it != session_keys.end()) return it->second;
  const std::string convex_session_id = resolve_convex_session_id(db, local_session_id);
  std::cerr << "    [hydration] " << local_session_id << " -> convex_session=" << convex_session_id
            << " device=" << device_id << "\n"
            << std::flush;
  std::string wrapped = fetch_wrapped_session_key(connection, convex_session_id, device_id);
  std::string key;
  try {
    key = unwrap_session_key(wrapped, private_key);
  } catch (const LegacyCryptoError& e) {
    throw MigrateError(std::string("unwrap_session_key: ") + e.what());
  }
  SharedContentKey content_key = content_key_from_bytes(key);
  cc::crypto::wipe(key);
  session_keys.insert_or_assign(local_session_id, content_key);
  return content_key;
}

environment::workspace::WorkspaceDelta decrypt_workspace_delta(const ContentKey& key, std::string_view blob) {
  std::string plain;
  try {
    plain = decrypt_artifact(key, blob);
  } catch (const LegacyCryptoError& e) {
    throw MigrateError(std::string("decrypt artifact: ") + e.what());
  }
  try {
    return environment::workspace::parse_delta(plain);
  } catch (const std::exception& e) {
    throw MigrateError(std::string("deserialize WorkspaceDelta: ") + e.what());
  }
}

std::optional<environment::workspace::WorkspaceDelta> hydrate_checkpoint_delta(
    std::optional<HydrationContext>& slot, const db::Database& db, const std::string& local_session_id,
    const std::string& manifest_path, const std::optional<std::string>& convex_url) {
  std::string cause;
  bool ok = false;
  const std::string manifest_text = read_or_cause(manifest_path, cause, ok);
  if (!ok) throw MigrateError("read manifest " + manifest_path + ": " + cause);
  codec::Document doc = codec::parse_json(manifest_text);
  const Json& manifest = *doc.root;
  if (!manifest.is_object()) return std::nullopt;
  auto entry = manifest.find("workspace_delta_artifact");
  if (entry == manifest.end() || entry->is_null()) return std::nullopt;
  std::optional<std::string> path = entry->is_object() ? text_member(*entry, "artifact_path") : std::nullopt;
  if (!path) throw MigrateError("manifest workspace_delta_artifact.artifact_path missing");

  std::string bytes = read_or_cause(*path, cause, ok);
  if (ok) {
    try {
      return environment::workspace::parse_delta(bytes);
    } catch (const std::exception&) {
      // Not a plain delta: the file is taken for the session's ciphertext.
    }
  }
  bytes = read_or_cause(*path, cause, ok);
  if (!ok) throw MigrateError("artifact " + *path + " not on disk and Convex download not implemented yet");
  HydrationContext& context = ensure_context(slot, db, convex_url, "ciphertext path");
  SharedContentKey key = context.session_key(local_session_id, db);
  return decrypt_workspace_delta(*key, bytes);
}

std::optional<std::string> hydrate_manifest_artifact_bytes(std::optional<HydrationContext>& slot, const db::Database& db,
                                                           const std::string& local_session_id,
                                                           const std::optional<std::string>& convex_url,
                                                           const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::optional<std::string> path = text_member(entry, "artifact_path");
  if (!path) return std::nullopt;
  std::string cause;
  bool ok = false;
  std::string bytes = read_or_cause(*path, cause, ok);
  if (ok) return bytes;

  HydrationContext& context = ensure_context(slot, db, convex_url, "artifact path");
  SharedContentKey key = context.session_key(local_session_id, db);
  bytes = read_or_cause(*path, cause, ok);
  if (!ok) throw MigrateError("artifact " + *path + " not on disk and download fallback is unavailable: " + cause);
  try {
    return decrypt_artifact(*key, bytes);
  } catch (const LegacyCryptoError& e) {
    throw MigrateError("decrypt artifact " + *path + ": " + e.what());
  }
}

std::optional<std::string> hydrate_manifest_artifact_by_key(std::optional<HydrationContext>& slot,
                                                            const db::Database& db, const std::string& local_session_id,
                                                            const std::optional<std::string>& convex_url,
                                                            const Json& manifest, std::string_view key) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find(key);
  if (it == manifest.end()) return std::nullopt;
  return hydrate_manifest_artifact_bytes(slot, db, local_session_id, convex_url, *it);
}

std::string describe_function_result(const cc::FunctionResult& result) {
  if (const auto* value = std::get_if<cc::ConvexValue>(&result))
    return "Value(" + codec::dump(cc::wire::encode_value(*value)) + ")";
  if (const auto* message = std::get_if<cc::ConvexErrorMessage>(&result))
    return "ErrorMessage(" + codec::dump(Json(message->message)) + ")";
  const auto& error = std::get<cc::ConvexApplicationError>(result);
  return "ApplicationError { message: " + codec::dump(Json(error.message)) +
         ", data: " + codec::dump(cc::wire::encode_value(error.data)) + " }";
}

}  // namespace vornelith::migrate
