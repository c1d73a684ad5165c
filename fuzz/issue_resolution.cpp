// What the issue-tracker resolution reads from outside, from any bytes (the first byte picks):
// - a whole resolution over a real database, project file and repository. The rest is cut at NUL
//   bytes into the project file (none when empty), the origin URL (none when empty), the one
//   account's host, user name and refresh token, and switches (which of the project's two account
//   links name it, or a deleted one). It resolves or fails with an Error; a GitHub or GitLab
//   tracker is the origin's host, owner and repository and uses the account only on that host;
//   the type is the file's; the client builds; no error's text changes with the account's token;
// - an origin URL: a detected host holds no "/" or "@" and the owner and repository are in the URL;
// - a Jira site, a line feed, then an accessible-resources answer: the cloud id is the string
//   "id" of an entry whose "url" names the site, or the failure is one of the lookup's two texts;
// - two host names: compared as accounts compare them, both ways alike.

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/forge_accounts.hpp"
#include "issue_tracker/issue_tracker.hpp"
#include "environment/git2.hpp"
#include "fuzz_support.hpp"
#include "http/client.hpp"
#include "issues/client.hpp"
#include "issues/endpoints.hpp"
#include "project_config/loading.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;
namespace it = issue_tracker;

namespace {

constexpr std::string_view kToken = "tok-Qz7Wv3Kp9Xr2";
constexpr std::string_view kOtherToken = "tok-Hm4Jd8Rc1Ws6";

struct World {
  World() {
    secrets::set_default_vault(std::make_shared<secrets::Vault>(dir.path() / "secret.key"));
    auto database = db::Database::open(dir.path() / "vornelith.db");
    database.migrate();
    app.set_database(database);
    repo = dir.path() / "repo";
    environment::git2_init();
    git_repository* made = nullptr;
    if (git_repository_init(&made, repo.c_str(), 0) != 0) std::abort();
    git_repository_free(made);
    project_id = db::create_project(database, {.name = "app", .path = repo.string()}).id;
    // The Jira OAuth lookup is asked of a port that answers nothing.
    issues::TrackerEndpoints endpoints;
    endpoints.atlassian_api = "http://127.0.0.1:1";
    issues::set_tracker_endpoints(endpoints);
  }
  ~World() { secrets::set_default_vault(nullptr); }

  fuzz::ScratchDir dir{"issue-resolution"};  // removed at exit
  state::AppState app;
  std::string project_id;
  stdfs::path repo;
};

World& world() {
  static World w;
  return w;
}

void set_origin(const stdfs::path& repo, std::string_view url) {
  git_config* config = nullptr;
  if (git_config_open_ondisk(&config, (repo / ".git/config").c_str()) != 0) std::abort();
  if (url.empty()) {
    git_config_delete_entry(config, "remote.origin.url");
  } else {
    git_config_set_string(config, "remote.origin.url", std::string(url).c_str());
  }
  git_config_free(config);
}

std::optional<std::string> piece(const std::vector<std::string_view>& pieces, size_t i) {
  if (i >= pieces.size() || pieces[i].empty()) return std::nullopt;
  return std::string(pieces[i]);
}

// The one account, holding `token`.
void set_account_token(db::Database& database, const std::vector<std::string_view>& pieces, std::string_view token) {
  db::delete_forge_token(database, "acc");
  db::create_forge_token(database, {"acc", piece(pieces, 2).value_or(""), "github", std::string(token), std::nullopt,
                                    piece(pieces, 3), piece(pieces, 4), std::nullopt});
}

void check_forge(const std::string& origin_host, const std::string& owner, const std::string& repo,
                 const std::string& token, const db::ForgeTokenRow& account, std::string_view origin) {
  auto remote = it::detect_forge_from_url(origin);
  FUZZ_CHECK(remote.has_value(), std::string(origin));
  FUZZ_CHECK(remote->host == origin_host && remote->owner == owner && remote->repo == repo, std::string(origin));
  // The one account: only ever offered to its own host.
  FUZZ_CHECK(token == kToken, token);
  FUZZ_CHECK(accounts::forge_accounts::same_host(account.hostname, origin_host), account.hostname + " / " + origin_host);
}

void resolve_once(std::string_view input) {
  World& w = world();
  auto pieces = fuzz::split(input, '\0');
  const auto document = piece(pieces, 0);
  const std::string origin = piece(pieces, 1).value_or("");
  const uint8_t switches = pieces.size() > 5 && !pieces[5].empty() ? static_cast<uint8_t>(pieces[5][0]) : 0;
  db::Database database = w.app.database();

  std::error_code ec;
  stdfs::remove(w.repo / ".vorn/project.yaml", ec);
  if (document) {
    stdfs::create_directories(w.repo / ".vorn");
    std::ofstream(w.repo / ".vorn/project.yaml", std::ios::binary) << *document;
  }
  set_origin(w.repo, origin);
  set_account_token(database, pieces, kToken);
  db::update_project_forge_token(database, w.project_id, switches & 1 ? "acc" : "");
  std::optional<std::string> tracker_account;
  if (switches & 2) tracker_account = "acc";
  if (switches & 4) tracker_account = "gone";
  db::update_project_issue_tracker_token(database, w.project_id, tracker_account);
  const db::ForgeTokenRow account = *db::get_forge_token(database, "acc");

  issues::ProviderConfig config;
  try {
    config = it::resolve_provider_config(w.app, w.project_id);
  } catch (const Error& e) {
    // A file's parse error may show the file, and the file's text (its escapes too: a tab shown as
    // "\t" before "ok-...") may spell the token. The token held is the one leaked only when the
    // message changes with it.
    if (e.message().find(kToken) != std::string::npos) {
      set_account_token(database, pieces, kOtherToken);
      std::string again;
      try {
        it::resolve_provider_config(w.app, w.project_id);
      } catch (const Error& other) {
        again = other.message();
      }
      FUZZ_CHECK(again == e.message(), e.message() + "\nwith another token:\n" + again);
    }
    return;
  }
  // The tracker the file names; a forge tracker is the origin's.
  const auto file = project_config::load_project_config(w.repo);
  FUZZ_CHECK(file && file->issue_tracker, "resolved without a tracker section");
  const auto type = issues::parse_issue_tracker_type(file->issue_tracker->type);
  FUZZ_CHECK(issues::provider_type(config) == type, file->issue_tracker->type);
  if (auto* gh = std::get_if<issues::GitHubIssuesConfig>(&config)) {
    check_forge(gh->host, gh->owner, gh->repo, gh->token, account, origin);
  } else if (auto* gl = std::get_if<issues::GitLabIssuesConfig>(&config)) {
    check_forge(gl->host, gl->owner, gl->repo, gl->token, account, origin);
    FUZZ_CHECK(gl->oauth == accounts::forge_accounts::is_oauth_account(account), "oauth flag");
  } else {
    // The tracker's own account, linked to the project.
    FUZZ_CHECK(tracker_account == "acc", "account trackers need the project's link");
  }
  auto client = issues::build_provider(config);
  FUZZ_CHECK(client != nullptr, "no client");
}

void check_origin(std::string_view url) {
  auto remote = it::detect_forge_from_url(url);
  if (!remote) return;
  FUZZ_CHECK(!remote->host.empty() && !remote->owner.empty() && !remote->repo.empty(), std::string(url));
  FUZZ_CHECK(remote->host.find_first_of("/@") == std::string::npos, remote->host);
  FUZZ_CHECK(remote->repo.find('/') == std::string::npos, remote->repo);
  FUZZ_CHECK(url.find(remote->host) != std::string_view::npos, remote->host);
  FUZZ_CHECK(url.find(remote->owner + "/" + remote->repo) != std::string_view::npos, remote->owner + "/" + remote->repo);
}

void check_cloud_id(std::string_view input) {
  const size_t cut = std::min(input.find('\n'), input.size());
  const std::string_view site = input.substr(0, cut);
  const std::string_view body = input.substr(std::min(cut + 1, input.size()));
  std::string id;
  try {
    id = accounts::forge_accounts::atlassian_cloud_id_in(body, site);
  } catch (const Error& e) {
    FUZZ_CHECK(e.code_name() == std::string_view("forge"), e.message());
    FUZZ_CHECK(e.message().starts_with("Failed to parse accessible-resources: ") ||
                   e.message().starts_with("No Atlassian site found matching '"),
               e.message());
    return;
  }
  // Some entry has that id and a URL naming the site.
  auto entries = codec::from_json_text<std::vector<codec::Json>>(body);
  auto names = [](std::string_view text) {
    while (text.starts_with("https://")) text.remove_prefix(8);
    while (text.starts_with("http://")) text.remove_prefix(7);
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
  };
  const bool found = std::any_of(entries.begin(), entries.end(), [&](const codec::Json& e) {
    if (!e.is_object() || !e.contains("url") || !e["url"].is_string() || !e.contains("id") || e["id"] != id) return false;
    return accounts::forge_accounts::same_host(names(e["url"].get<std::string>()), names(site));
  });
  FUZZ_CHECK(found, id);
}

void check_hosts(std::string_view input) {
  const size_t cut = std::min(input.find('\n'), input.size());
  const std::string_view a = input.substr(0, cut), b = input.substr(std::min(cut + 1, input.size()));
  const bool same = accounts::forge_accounts::same_host(a, b);
  FUZZ_CHECK(same == accounts::forge_accounts::same_host(b, a), std::string(input));
  std::string lower_a(a), lower_b(b);
  for (auto* s : {&lower_a, &lower_b})
    for (auto& c : *s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  FUZZ_CHECK(same == (lower_a == lower_b), std::string(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: resolve_once(text); break;
    case 1: check_origin(text); break;
    case 2: check_cloud_id(text); break;
    default: check_hosts(text); break;
  }
  return 0;
}
