#pragma once
// A data directory with the program database as the application creates it (the legacy sessions
// table with its 46 columns; `add_older_columns` gives it the 60 of older versions) and a store
// home, for the migration tool's tests.

#include <git2.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../environment/git_http_server.hpp"
#include "db/database.hpp"
#include "migrate/git_auth.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate::testing {

struct LegacyFixture {
  vornelith::testing::TempDir tmp;
  std::filesystem::path data_dir = tmp / "data";
  std::filesystem::path home = tmp / "home";
  std::optional<db::Database> db;

  LegacyFixture();
  // The 14 columns only older databases have.
  void add_older_columns();

  void add_project(const std::string& id, const std::optional<std::string>& clone_url);
  // A session row of the given columns (agent config, environment and times filled when absent).
  void add_session(const std::string& id, std::map<std::string, db::SqlValue> columns = {});
  void add_checkpoint(const std::string& id, const std::string& session_id,
                      std::map<std::string, db::SqlValue> columns = {});

  // Every row of a table, each as "col=value|..." in column order, sorted: compares tables
  // byte for byte (blobs in hex).
  std::vector<std::string> dump(const std::string& table) const;

  // A bare repository at the store path of owner/name, with commits on the given branches.
  std::filesystem::path make_bare(const std::string& owner, const std::string& name,
                                  const std::vector<std::string>& branches);
};

// Checks where a converted session's content lies: every object its refs (its lines, record,
// published and work-in-progress refs) reach beyond the shared history (branches, tags,
// remote-tracking branches) lies in the session's own directory and none in the store's own
// objects; and `git fsck` of the store, which reads both, is clean. Fails the test otherwise;
// returns how many objects it checked (none found fails too: the check would pass vacuously).
size_t expect_content_is_the_sessions(const std::filesystem::path& bare, const std::string& sid);

// Writes a commit with one file into `repo` and points `ref` at it.
git_oid commit_file(git_repository* repo, const std::string& ref, const std::string& path, const std::string& content,
                    const std::optional<git_oid>& parent = std::nullopt);

// A bare repository `<dir>/origin.git` served over smart HTTP on 127.0.0.1 (receive-pack on, the
// update hook's script when given) and made `local`'s origin; `auth` names it.
struct ServedOrigin {
  std::filesystem::path path;
  git_repository* repo = nullptr;
  std::optional<environment::testing::GitHttpServer> server;
  ForgeAuth auth;

  ServedOrigin(const std::filesystem::path& dir, git_repository* local, const std::string& update_hook = "");
  ~ServedOrigin();
  ServedOrigin(const ServedOrigin&) = delete;
  ServedOrigin& operator=(const ServedOrigin&) = delete;
};

}  // namespace vornelith::migrate::testing
