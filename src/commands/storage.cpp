#include "commands/storage.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/codec.hpp"
#include "common/utf8.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/storage_providers.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "accounts/token_refresh.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "forge/detect.hpp"
#include "storage/storage_client.hpp"

namespace vornelith::commands {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kProvidersChanged = "storage:providers_changed";

std::vector<storage::StorageProviderInfo> list_storage_providers(state::AppState& app) {
  std::vector<storage::StorageProviderInfo> out;
  for (const db::StorageProviderRow& row : db::list_storage_providers(app.database()))
    out.push_back(storage::storage_provider_info(row));
  return out;
}

storage::StorageProviderInfo create_storage_provider(state::AppState& app, db::CreateStorageProvider input) {
  const storage::StorageProviderInfo info =
      storage::storage_provider_info(db::create_storage_provider(app.database(), input));
  events::emit_event(*app.events, kProvidersChanged, Json{{"action", "created"}, {"provider", codec::encode(info)}});
  return info;
}

// `path_prefix` and `public_url_base` tell absent (kept) from null (cleared), which the record's
// decoding folds together; they are read from the object itself.
void update_storage_provider(state::AppState& app, std::string id, Json update) {
  db::UpdateStorageProvider change = codec::decode<db::UpdateStorageProvider>(update);
  auto three_state = [&](const char* key) -> std::optional<std::optional<std::string>> {
    if (!update.is_object() || !update.contains(key)) return std::nullopt;
    const Json& v = update.at(key);
    if (v.is_null()) return std::optional<std::string>();
    return std::optional<std::string>(v.get<std::string>());
  };
  change.path_prefix = three_state("path_prefix");
  change.public_url_base = three_state("public_url_base");
  db::Database database = app.database();
  db::update_storage_provider(database, id, change);
  if (auto row = db::get_storage_provider(database, id))
    events::emit_event(*app.events, kProvidersChanged,
                       Json{{"action", "updated"}, {"provider", codec::encode(storage::storage_provider_info(*row))}});
  else
    events::emit_event(*app.events, kProvidersChanged, Json(nullptr));
}

void delete_storage_provider(state::AppState& app, std::string id) {
  const std::vector<db::ForgeTokenRow> users = db::delete_storage_provider_unless_linked(app.database(), id);
  if (!users.empty()) {
    std::string names;
    for (const db::ForgeTokenRow& account : users) {
      if (!names.empty()) names += ", ";
      names += account.label ? *account.label : account.hostname;
    }
    throw Error::invalid_operation("Cannot remove this storage provider — it is used by: " + names);
  }
  events::emit_event(*app.events, kProvidersChanged, Json{{"action", "deleted"}, {"id", id}});
}

void test_storage_connection(state::AppState& app, std::string id) {
  const std::optional<db::StorageProviderRow> row = db::get_storage_provider(app.database(), id);
  if (!row) throw Error::not_found("Storage provider not found");
  storage::StorageClient::create(*row).test_connection();
}

void set_account_storage_provider(state::AppState& app, std::string token_id,
                                  std::optional<std::string> storage_provider_id) {
  db::set_forge_token_storage_provider(app.database(), token_id, storage_provider_id);
  accounts::account_health::clear_all_auth_cooldowns();
  events::emit_event(*app.events, "forge:tokens_changed", Json(nullptr));
}

std::string last_dotted_part(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

bool allowed_content_type(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("text/") ||
         type.starts_with("application/pdf");
}

storage::UploadResult upload_to_project_gitlab(const db::Database& db, const db::Project& project,
                                               const db::ForgeTokenRow& account, const std::string& file_name,
                                               const std::string& bytes) {
  std::optional<std::string> remote;
  try {
    remote = accounts::git_provider::forge_origin_url(environment::GitService::open(project.path), &db);
  } catch (const std::exception&) {
    throw Error::forge("Could not open project git repository");
  }
  if (!remote) throw Error::forge("No git remote configured for this project");
  const std::optional<forge::ForgeInfo> info = forge::detect::detect_forge_from_url(*remote);
  if (!info) throw Error::forge("Could not detect project from git remote");
  return storage::upload_gitlab(account, info->owner, info->repo, file_name, bytes);
}

// A GitLab upload whose token GitLab refused asks for the account to be reconnected, as the
// other senders of the account's token do.
storage::UploadResult upload_to_gitlab_reporting(state::AppState& app, const db::Project& project,
                                                 const db::ForgeTokenRow& account, const std::string& file_name,
                                                 const std::string& bytes) {
  try {
    return upload_to_project_gitlab(app.database(), project, account, file_name, bytes);
  } catch (const Error& e) {
    if (e.code() == Error::Code::ProviderAuth)
      accounts::account_health::report_auth_failure_for_token(*app.events, account.id, account.forge_type, account.label,
                                                            accounts::forge_accounts::is_oauth_account(account),
                                                            e.message());
    throw;
  }
}

storage::UploadResult upload_attachment_command(state::AppState& app, std::string project_id, std::string file_name,
                                                std::string content_type, std::vector<uint8_t> data,
                                                AttachmentContext context) {
  return upload_attachment(app, project_id, file_name, content_type, std::string(data.begin(), data.end()), context);
}

storage::UploadResult upload_attachment_from_path(state::AppState& app, std::string project_id,
                                                  std::string file_path, AttachmentContext context) {
  const stdfs::path path(file_path);
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) name = "file";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) throw Error::io(fmt::format("No such file or directory (os error 2): {}", file_path));
    throw Error::io(fmt::format("Failed to read {}", file_path));
  }
  return upload_attachment(app, project_id, name, content_type_for_path(file_path), bytes.str(), context);
}

}  // namespace

std::string content_type_for_path(const std::string& path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"},    {"mp4", "video/mp4"},       {"webm", "video/webm"},
      {"mov", "video/quicktime"}, {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"log", "text/plain"},
      {"md", "text/markdown"}, {"csv", "text/csv"},
  };
  std::string ext = stdfs::path(path).extension().string();
  if (ext.size() < 2 || !utf8::is_valid(ext)) return "application/octet-stream";
  ext = utf8::to_lower(ext.substr(1));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

storage::UploadResult upload_attachment(state::AppState& app, const std::string& project_id,
                                        const std::string& file_name, const std::string& content_type,
                                        std::string bytes, AttachmentContext context) {
  if (!allowed_content_type(content_type))
    throw Error::invalid_operation("Unsupported file type: " + last_dotted_part(file_name));
  db::Database database = app.database();
  const db::Project project = db::get_project(database, project_id);
  std::optional<std::string> token_id = project.forge_token_id;
  if (context == AttachmentContext::Issue && project.issue_tracker_token_id) token_id = project.issue_tracker_token_id;
  if (!token_id) throw Error::invalid_operation("No connected account for this project. Add one in project settings.");
  const std::optional<db::ForgeTokenRow> account = db::get_forge_token(database, *token_id);
  if (!account) throw Error::not_found("Connected account not found");
  if (utf8::to_lower(account->forge_type) == "gitlab")
    return upload_to_gitlab_reporting(app, project, *account, file_name, bytes);

  if (!account->storage_provider_id)
    throw Error::invalid_operation(
        "No storage provider configured for this account. Set one in Settings > Accounts.");
  const std::optional<db::StorageProviderRow> provider =
      db::get_storage_provider(database, *account->storage_provider_id);
  if (!provider) throw Error::not_found("Storage provider not found");
  const storage::StorageClient client = storage::StorageClient::create(*provider);
  const std::string key = storage::generate_key(project.name, file_name);
  const std::string url = client.upload_and_get_url(key, std::move(bytes), content_type);
  const std::string markdown = (content_type.starts_with("image/") ? "![" : "[") + file_name + "](" + url + ")";
  return storage::UploadResult{markdown, url, file_name};
}

void register_storage_commands(CommandTable& table) {
  table.add("list_storage_providers", list_storage_providers);
  table.add("create_storage_provider", create_storage_provider, {"input"});
  table.add("update_storage_provider", update_storage_provider, {"id", "update"});
  table.add("delete_storage_provider", delete_storage_provider, {"id"});
  table.add("test_storage_connection", test_storage_connection, {"id"});
  table.add("set_account_storage_provider", set_account_storage_provider, {"token_id", "storage_provider_id"});
  table.add("upload_attachment", upload_attachment_command,
            {"project_id", "file_name", "content_type", "data", "context"});
  table.add("upload_attachment_from_path", upload_attachment_from_path, {"project_id", "file_path", "context"},
            Reach::DesktopOnly);
  // Opens the account-linking page; the account arrives later through the "connect" link.
  table.add("open_oauth_connect", accounts::account_tokens::open_oauth_connect, {"forge_type"}, Reach::DesktopOnly);
}

}  // namespace vornelith::commands
