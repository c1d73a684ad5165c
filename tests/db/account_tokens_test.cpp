// Provider accounts: credentials protected at rest (never in the file, the logs or an error),
// legacy plain values still read, partial updates, the orderings and the project links.

#include "db/account_tokens.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "db/storage_providers.hpp"
#include "rows_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::db {
namespace {

using testing::error_text_of;
using vornelith::testing::LogCapture;

constexpr const char* kToken = "ghp_TOKEN_0123456789abcdef";
constexpr const char* kRefresh = "rt_REFRESH_0123456789abcdef";
constexpr const char* kPassword = "pw_PASSWORD_0123456789";
constexpr const char* kAccessKey = "AKIA_ACCESS_0123456789";
constexpr const char* kSecretKey = "sk_SECRET_0123456789abcdef";

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> ids(const std::vector<ForgeTokenRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

struct Accounts : testing::RowsDb {
  NewForgeToken account(const std::string& id, const std::string& host, std::optional<std::string> label) const {
    return NewForgeToken{id, host, "github", kToken, std::move(label), std::nullopt, std::nullopt, std::nullopt};
  }
  std::string stored(const std::string& column, const std::string& id) const {
    return *text("SELECT " + column + " FROM forge_tokens WHERE id = ?1", id);
  }
};

// Every logger open so far at its most detailed level while it lives, so that a credential written
// at debug or trace level would be seen too.
struct AllLevels {
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> saved;
  AllLevels() {
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
      saved.emplace_back(l, l->level());
      l->set_level(spdlog::level::trace);
    });
  }
  ~AllLevels() {
    for (auto& [l, level] : saved) l->set_level(level);
  }
};

TEST_F(Accounts, CredentialsNeverReachTheFileTheLogsOrAnError) {
  LogCapture logs;
  AllLevels all_levels;
  create_forge_token(db, {"t1", "github.com", "github", kToken, "Work", "octo", kRefresh, kPassword});
  create_storage_provider(db, {"Bucket", "https://s3.example.invalid", "eu-1", "b", kAccessKey, kSecretKey,
                               std::nullopt, std::nullopt, std::nullopt});
  update_forge_token(db, "t1", {kToken, std::nullopt, std::nullopt, kRefresh, kPassword});

  // Reads hand out plain values; the columns hold the protected form.
  auto t = *get_forge_token(db, "t1");
  EXPECT_EQ(t.token, kToken);
  EXPECT_EQ(t.refresh_token, kRefresh);
  EXPECT_EQ(t.password, kPassword);
  EXPECT_EQ(t.username, "octo");
  for (const char* column : {"token", "refresh_token", "password"})
    EXPECT_EQ(stored(column, "t1").rfind("enc:v1:", 0), 0u) << column;
  auto p = list_storage_providers(db).at(0);
  EXPECT_EQ(p.access_key, kAccessKey);
  EXPECT_EQ(p.secret_key, kSecretKey);

  // Failures: a duplicate id, a value protected under another installation's key.
  const std::string duplicate = error_text_of([&] { create_forge_token(db, account("t1", "github.com", "x")); });
  EXPECT_EQ(duplicate, "Database error: UNIQUE constraint failed: forge_tokens.id");
  db.execute(
      "INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) VALUES ('t2', 'h', 'g', ?1, "
      "'t', 't')",
      secrets::Vault(tmp / "other.key").protect(kToken));
  const std::string foreign = error_text_of([&] { get_forge_token(db, "t2"); });
  EXPECT_EQ(
      foreign,
      "Database error: failed to read column token: Stored secret cannot be decrypted with this installation's key");

  db.write([](Connection& c) { c.execute_script("PRAGMA wal_checkpoint(TRUNCATE)"); });
  std::string bytes = file_bytes(db.path()) + file_bytes(db.path().string() + "-wal");
  for (const char* secret : {kToken, kRefresh, kPassword, kAccessKey, kSecretKey}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(duplicate.find(secret), std::string::npos);
    EXPECT_EQ(foreign.find(secret), std::string::npos);
  }
  EXPECT_NE(bytes.find("octo"), std::string::npos);  // the search does see plain columns
}

TEST_F(Accounts, LegacyPlainValuesStillReadAndAreProtectedOnTheirNextWrite) {
  secrets::set_default_vault(nullptr);  // plain values need no key
  db.execute(
      "INSERT INTO forge_tokens (id, hostname, forge_type, token, refresh_token, password, created_at, updated_at) "
      "VALUES ('old', 'gitlab.com', 'gitlab', 'plain-token', 'plain-refresh', NULL, 't', 't')");
  auto t = *get_forge_token(db, "old");
  EXPECT_EQ(t.token, "plain-token");
  EXPECT_EQ(t.refresh_token, "plain-refresh");
  EXPECT_FALSE(t.password);
  EXPECT_EQ(error_text_of([&] {
              update_forge_token(db, "old", {"new-token", {}, {}, {}, {}});
            }),
            "Database error: failed to protect column token: The secret store is not open");
  EXPECT_EQ(stored("token", "old"), "plain-token");  // nothing written

  secrets::set_default_vault(vault);
  update_forge_token(db, "old", {"new-token", {}, {}, {}, {}});
  EXPECT_EQ(stored("token", "old").rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(stored("refresh_token", "old"), "plain-refresh");  // not given, not rewritten
  EXPECT_EQ(get_forge_token(db, "old")->token, "new-token");
}

TEST_F(Accounts, UpdatesWriteOnlyTheGivenColumns) {
  create_forge_token(db, {"t1", "github.com", "github", kToken, "Work", "octo", kRefresh, std::nullopt});
  auto before = *get_forge_token(db, "t1");
  EXPECT_EQ(before.created_at, before.updated_at);
  EXPECT_FALSE(before.storage_provider_id);
  const std::string protected_token = stored("token", "t1");

  auto reset_time = [&] { db.execute("UPDATE forge_tokens SET updated_at = 'before'"); };
  reset_time();
  update_forge_token(db, "t1", {});
  auto t = *get_forge_token(db, "t1");
  EXPECT_NE(t.updated_at, "before");
  EXPECT_EQ(stored("token", "t1"), protected_token);
  EXPECT_EQ(t.label, "Work");

  reset_time();
  update_forge_token(db, "t1", {std::nullopt, "Personal", std::nullopt, std::nullopt, std::nullopt});
  t = *get_forge_token(db, "t1");
  EXPECT_EQ(t.label, "Personal");
  EXPECT_EQ(t.token, kToken);  // a label change keeps the token
  EXPECT_EQ(stored("token", "t1"), protected_token);
  EXPECT_EQ(t.refresh_token, kRefresh);
  EXPECT_EQ(t.username, "octo");
  EXPECT_NE(t.updated_at, "before");

  update_forge_token(db, "t1", {std::nullopt, "", std::nullopt, std::nullopt, "pw"});  // empty is a value
  t = *get_forge_token(db, "t1");
  EXPECT_EQ(t.label, "");
  EXPECT_EQ(t.password, "pw");
  EXPECT_EQ(t.created_at, before.created_at);

  update_forge_token(db, "missing", {"x", {}, {}, {}, {}});  // a missing row is no error
  EXPECT_FALSE(get_forge_token(db, "missing"));
  delete_forge_token(db, "t1");
  delete_forge_token(db, "t1");
  EXPECT_FALSE(get_forge_token(db, "t1"));
}

TEST_F(Accounts, ListsAreOrderedByHostThenLabel) {
  create_forge_token(db, account("c", "gitlab.com", "Alpha"));
  create_forge_token(db, account("b", "github.com", "Work"));
  create_forge_token(db, account("a", "github.com", std::nullopt));
  create_forge_token(db, account("d", "github.com", "Alpha"));
  EXPECT_EQ(ids(list_forge_tokens(db)), (std::vector<std::string>{"a", "d", "b", "c"}));
  EXPECT_EQ(ids(get_forge_tokens_for_hostname(db, "github.com")), (std::vector<std::string>{"a", "d", "b"}));
  EXPECT_TRUE(get_forge_tokens_for_hostname(db, "GitHub.com").empty());
  EXPECT_TRUE(get_forge_tokens_for_hostname(db, "example.com").empty());
}

TEST_F(Accounts, ProjectLinks) {
  add_project("p1");
  create_forge_token(db, account("t1", "github.com", "Work"));
  auto link = [&](const std::string& column) {
    return db.query_value<std::optional<std::string>>("SELECT " + column + " FROM projects WHERE id = 'p1'").value();
  };

  update_project_forge_token(db, "p1", "t1");
  update_project_issue_tracker_token(db, "p1", "t1");
  EXPECT_EQ(link("forge_token_id"), "t1");
  EXPECT_EQ(link("issue_tracker_token_id"), "t1");
  EXPECT_NE(link("updated_at"), "t0");

  add_project("p2");
  update_project_forge_token(db, "p2", "t1");
  std::vector<std::string> users;
  for (const auto& p : projects_using_forge_token(db, "t1")) users.push_back(p.id);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_EQ(projects_using_issue_tracker_token(db, "t1").size(), 1u);
  EXPECT_EQ(projects_using_issue_tracker_token(db, "t1")[0].forge_token_id, "t1");
  EXPECT_TRUE(projects_using_forge_token(db, "other").empty());

  update_project_issue_tracker_token(db, "p1", std::nullopt);
  EXPECT_FALSE(link("issue_tracker_token_id"));
  EXPECT_TRUE(projects_using_issue_tracker_token(db, "t1").empty());

  delete_forge_token(db, "t1");  // no foreign key: the project's link stays as it was
  EXPECT_EQ(link("forge_token_id"), "t1");
  update_project_forge_token(db, "missing", "t1");
}

}  // namespace
}  // namespace vornelith::db
