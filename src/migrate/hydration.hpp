#pragma once
// Cloud access for the conversion of legacy sessions: the run's context (this device's key and id
// from the legacy database, a connection carrying the signed-in account's credential, the content
// keys already unwrapped), the session-key lookup through the cloud mirror table, and the loading
// of a checkpoint's artifacts, decrypted with the session's key when they are not plain.
//
// The context is built only when a ciphertext or a missing artifact first needs it: plain
// artifacts never cost a connection. Diagnostic lines go to standard error.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/codec.hpp"
#include "convex_client/connection.hpp"
#include "db/database.hpp"
#include "environment/workspace.hpp"
#include "migrate/legacy_crypto.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {

// This device holds no wrapped content key for the session: another participant migrates it.
// Passes every hydration step unchanged, so callers can recognise it by its type.
class NoWrappedKey : public MigrateError {
 public:
  NoWrappedKey();
  static constexpr std::string_view kDebugText = "NoWrappedKey";
};

struct HydrationContext {
  convex_client::ConvexConnection connection;
  std::string device_id;
  std::string private_key;  // the P-256 scalar as stored; wiped with the context
  // By local session id; only grows during a run.
  std::map<std::string, SharedContentKey> session_keys;

  HydrationContext(convex_client::ConvexConnection connection, std::string device_id, std::string private_key);
  HydrationContext(HydrationContext&&) noexcept = default;
  HydrationContext& operator=(HydrationContext&&) noexcept = default;
  ~HydrationContext();

  // Reads `_device_keypair` and `device_id` from `app_settings`, then the account credential,
  // and only then prints "    [convex] connecting to <address>" (user info removed) and connects
  // (https only) to `convex_url` or the built-in address. Throws MigrateError: "missing
  // _device_keypair in local DB - this device has never run the app", the key pair's reading
  // error, "missing device_id in local DB", the sign-in message, "Convex connect: <cause>";
  // database failures pass unchanged.
  static HydrationContext init(const std::optional<std::string>& convex_url, const db::Database& db);

  // The session's content key: from `session_keys`, else its cloud id through the mirror table,
  // the wrapped key for this device, unwrapped ("unwrap_session_key: <text>") and kept.
  SharedContentKey session_key(const std::string& local_session_id, const db::Database& db);
};

// The value of the `app_settings` row `key`; nothing for no row or a value that is not text. A
// value sealed through the secrets vault is opened (the application seals its key pair and
// credential; a plain value still reads). Database failures pass unchanged.
std::optional<std::string> get_app_setting(const db::Database& db, std::string_view key);

// {"publicKey", "privateKey"} (further members ignored) or ["<public>", "<private>"], each
// standard base64 with canonical padding. Returns (private key bytes, public key bytes); throws
// codec::DecodeError (the JSON reader's message) or MigrateError "decode publicKey: ..." /
// "decode privateKey: ...". Lengths are not checked here.
std::pair<std::string, std::string> parse_stored_keypair(std::string_view text);

// A cloud answer for diagnostics: Value(<json>), ErrorMessage("..."), ApplicationError { ... }.
std::string describe_function_result(const convex_client::FunctionResult& result);

// The cloud session id of a local session: its `sessions` and `projects` rows, or its undo record
// once split, then the mirror table by PR number, issue id and branch in that order.
std::string resolve_convex_session_id(const db::Database& db, const std::string& local_session_id);

// "sessionKeys:getWrappedKey" for the session and device: the decoded `wrappedKey`. Throws
// NoWrappedKey when the cloud holds none for this device (null or no `wrappedKey`, or the session
// id refused by the backend's validator), else MigrateError with the call's failure.
std::string fetch_wrapped_session_key(convex_client::ConvexConnection& connection, const std::string& convex_session_id,
                                      const std::string& device_id);

// A sealed workspace-delta blob opened with the session's content key and read: "decrypt
// artifact: …" or "deserialize WorkspaceDelta: …" on failure.
environment::workspace::WorkspaceDelta decrypt_workspace_delta(const ContentKey& key, std::string_view blob);

// The checkpoint's workspace delta from the manifest at `manifest_path` (used as stored): plain
// JSON without the cloud, else decrypted with the session's key, the slot filled on first need.
// Nothing when the manifest names no delta.
std::optional<environment::workspace::WorkspaceDelta> hydrate_checkpoint_delta(
    std::optional<HydrationContext>& slot, const db::Database& db, const std::string& local_session_id,
    const std::string& manifest_path, const std::optional<std::string>& convex_url);

// One artifact entry ({"artifact_path": ...}) of a manifest: the file's bytes as read; when the
// file cannot be read, the slot is filled, the session's key obtained and the file read again
// and decrypted. Nothing for a null entry or one without a text `artifact_path`.
std::optional<std::string> hydrate_manifest_artifact_bytes(std::optional<HydrationContext>& slot, const db::Database& db,
                                                           const std::string& local_session_id,
                                                           const std::optional<std::string>& convex_url,
                                                           const codec::Json& entry);

// hydrate_manifest_artifact_bytes of the manifest's member `key`; nothing when there is none.
std::optional<std::string> hydrate_manifest_artifact_by_key(std::optional<HydrationContext>& slot,
                                                            const db::Database& db, const std::string& local_session_id,
                                                            const std::optional<std::string>& convex_url,
                                                            const codec::Json& manifest, std::string_view key);

}  // namespace vornelith::migrate
