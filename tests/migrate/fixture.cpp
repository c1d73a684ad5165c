#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::migrate::testing {

namespace stdfs = std::filesystem;

LegacyFixture::LegacyFixture() {
  stdfs::create_directories(data_dir);
  stdfs::create_directories(home);
  db = db::Database::open(data_dir / "vornelith.db");
  db->migrate();
  db->execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
              "VALUES ('ac1', 'Claude', 'claude-code', '/bin/true', 't0', 't0')");
  add_project("p0", std::string("https://github.com/acme/base.git"));
  db->execute("INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
              "VALUES ('env1', 'p0', 'e', 'e1', 't0', 't0')");
}

void LegacyFixture::add_older_columns() {
  const std::pair<const char*, const char*> cols[] = {
      {"last_publish_commit_message", "TEXT"}, {"anchor_explicit", "INTEGER NOT NULL DEFAULT 0"},
      {"convex_session_id", "TEXT"}, {"convex_keys_published", "INTEGER"}, {"convex_metadata_patched", "INTEGER"},
      {"sync_status", "TEXT"}, {"sync_error", "TEXT"}, {"pr_lookup_checked_at", "TEXT"},
      {"pending_base_branch_push", "TEXT"}, {"pending_title_push", "TEXT"},
      {"last_seen_session_metadata_version", "INTEGER"}, {"pre_base_merge_checkpoint_id", "TEXT"},
      {"pre_base_merge_oid", "TEXT"}, {"pre_base_merge_manifests_json", "TEXT"}};
  auto present = db->query("SELECT name FROM pragma_table_info('sessions')");
  for (const auto& col : cols) {
    const std::string name = col.first;
    bool have = std::any_of(present.begin(), present.end(),
                            [&](const db::Row& r) { return r.get<std::string>("name") == name; });
    if (!have) db->execute(std::string("ALTER TABLE sessions ADD COLUMN ") + name + " " + col.second);
  }
}

void LegacyFixture::add_project(const std::string& id, const std::optional<std::string>& clone_url) {
  db->execute("INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) VALUES (?1, ?1, '/p', ?2, 't0', 't0')",
              id, clone_url);
}

namespace {

void insert(const db::Database& db, const std::string& table, std::map<std::string, db::SqlValue> columns) {
  std::string names, params;
  std::vector<db::SqlValue> values;
  for (auto& [k, v] : columns) {
    names += (names.empty() ? "" : ", ") + k;
    params += (params.empty() ? "?" : ", ?");
    values.push_back(std::move(v));
  }
  // Legacy databases hold orphans (a session whose project is gone): written as found.
  db.write([&](db::Connection& c) {
    c.execute_script("PRAGMA foreign_keys = OFF");
    c.execute_values("INSERT INTO " + table + " (" + names + ") VALUES (" + params + ")", values);
    c.execute_script("PRAGMA foreign_keys = ON");
  });
}

}  // namespace

void LegacyFixture::add_session(const std::string& id, std::map<std::string, db::SqlValue> columns) {
  columns["id"] = id;
  columns.try_emplace("agent_config_id", std::string("ac1"));
  columns.try_emplace("environment_id", std::string("env1"));
  columns.try_emplace("project_id", std::string("p0"));
  columns.try_emplace("agent_type", std::string("claude-code"));
  columns.try_emplace("created_at", std::string("2024-01-01T00:00:00+00:00"));
  columns.try_emplace("updated_at", std::string("2024-01-02T00:00:00+00:00"));
  insert(*db, "sessions", std::move(columns));
}

void LegacyFixture::add_checkpoint(const std::string& id, const std::string& session_id,
                                   std::map<std::string, db::SqlValue> columns) {
  columns["id"] = id;
  columns["session_id"] = session_id;
  columns.try_emplace("kind", std::string("manual"));
  columns.try_emplace("status", std::string("ready"));
  columns.try_emplace("head_oid", std::string("abc"));
  columns.try_emplace("manifest_path", std::string("/m"));
  columns.try_emplace("base_oid", std::string("def"));
  columns.try_emplace("convex_node_id", std::string("node"));
  columns.try_emplace("created_at", std::string("2024-01-01T00:00:00+00:00"));
  insert(*db, "session_checkpoints", std::move(columns));
}

std::vector<std::string> LegacyFixture::dump(const std::string& table) const {
  std::vector<std::string> out;
  for (const auto& row : db->query("SELECT * FROM " + table)) {
    std::string line;
    for (const auto& name : row.columns()) {
      const auto& v = row.value(name);
      line += name + "=";
      if (std::holds_alternative<std::nullptr_t>(v)) line += "NULL";
      else if (auto* i = std::get_if<int64_t>(&v)) line += "i:" + std::to_string(*i);
      else if (auto* d = std::get_if<double>(&v)) line += "r:" + std::to_string(*d);
      else if (auto* s = std::get_if<std::string>(&v)) line += "t:" + *s;
      else {
        line += "b:";
        for (uint8_t b : std::get<db::Blob>(v)) {
          static const char* kHex = "0123456789abcdef";
          line += kHex[b >> 4];
          line += kHex[b & 15];
        }
      }
      line += "|";
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t expect_content_is_the_sessions(const stdfs::path& bare, const std::string& sid) {
  const stdfs::path git_dir = stdfs::canonical(bare);
  auto git = [&](std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {"git", "--git-dir=" + git_dir.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    return run_process(options);
  };
  const ProcessResult reached = git({"rev-list", "--objects", "--glob=refs/vornelith/sessions/" + sid + "/*",
                                     "--glob=refs/vornelith/wip/" + sid + "/*", "--not", "--branches", "--tags",
                                     "--remotes"});
  EXPECT_EQ(reached.exit_code, 0) << reached.err;
  environment::RepoPtr own = environment::store_objects::own_objects(git_dir, sid);
  EXPECT_TRUE(own) << "session " << sid << " has no directory of its own";
  if (!own) return 0;
  git_odb* own_odb = nullptr;
  EXPECT_EQ(git_repository_odb(&own_odb, own.get()), 0);
  environment::OdbPtr own_db(own_odb);
  const auto shared = environment::store_objects::shared_odb(git_dir);
  size_t checked = 0;
  std::istringstream lines(reached.out);
  for (std::string line; std::getline(lines, line);) {
    git_oid id{};
    if (line.size() < GIT_OID_HEXSZ || git_oid_fromstrn(&id, line.data(), GIT_OID_HEXSZ) != 0) {
      ADD_FAILURE() << "not an object line: " << line;
      continue;
    }
    ++checked;
    EXPECT_TRUE(git_odb_exists(own_db.get(), &id)) << line << " is not in the session's own objects";
    EXPECT_FALSE(git_odb_exists(shared.get(), &id)) << line << " lies in the store's own objects";
  }
  EXPECT_GT(checked, 0u) << "nothing of session " << sid << " beyond the shared history";
  const ProcessResult fsck = git({"fsck", "--no-progress", "--no-dangling"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  // Nothing said but notices (a store's HEAD on an unborn branch is one).
  std::istringstream said(fsck.out + fsck.err);
  for (std::string line; std::getline(said, line);)
    EXPECT_TRUE(line.starts_with("notice: ")) << "git fsck: " << line;
  return checked;
}

git_oid commit_file(git_repository* repo, const std::string& ref, const std::string& path, const std::string& content,
                    const std::optional<git_oid>& parent) {
  git_oid blob, tree_id, commit_id;
  git_blob_create_from_buffer(&blob, repo, content.data(), content.size());
  // One directory level at most: "dir/file".
  auto slash = path.find('/');
  git_oid entry = blob;
  std::string name = path;
  if (slash != std::string::npos) {
    git_treebuilder* sub = nullptr;
    git_treebuilder_new(&sub, repo, nullptr);
    git_treebuilder_insert(nullptr, sub, path.substr(slash + 1).c_str(), &blob, GIT_FILEMODE_BLOB);
    git_treebuilder_write(&entry, sub);
    git_treebuilder_free(sub);
    name = path.substr(0, slash);
  }
  git_treebuilder* tb = nullptr;
  git_treebuilder_new(&tb, repo, nullptr);
  git_treebuilder_insert(nullptr, tb, name.c_str(), &entry, slash != std::string::npos ? GIT_FILEMODE_TREE : GIT_FILEMODE_BLOB);
  git_treebuilder_write(&tree_id, tb);
  git_treebuilder_free(tb);
  git_tree* tree = nullptr;
  git_tree_lookup(&tree, repo, &tree_id);
  git_signature* sig = nullptr;
  git_signature_new(&sig, "t", "t@example.com", 1700000000, 0);
  git_commit* parent_commit = nullptr;
  if (parent) git_commit_lookup(&parent_commit, repo, &*parent);
  const git_commit* parents[] = {parent_commit};
  git_commit_create(&commit_id, repo, nullptr, sig, sig, nullptr, "c", tree, parent ? 1 : 0, parents);
  git_reference* r = nullptr;
  git_reference_create(&r, repo, ref.c_str(), &commit_id, 1, "test");
  git_reference_free(r);
  if (parent_commit) git_commit_free(parent_commit);
  git_signature_free(sig);
  git_tree_free(tree);
  return commit_id;
}

stdfs::path LegacyFixture::make_bare(const std::string& owner, const std::string& name,
                                     const std::vector<std::string>& branches) {
  environment::git2_init();
  auto path = ruzorivuv::repo_path::bare_repo_path(home, owner, name);
  git_repository* repo = nullptr;
  git_repository_init(&repo, path.c_str(), 1);
  for (const auto& b : branches) commit_file(repo, "refs/heads/" + b, "f.txt", b);
  git_repository_free(repo);
  return path;
}

ServedOrigin::ServedOrigin(const stdfs::path& dir, git_repository* local, const std::string& update_hook) {
  path = dir / "origin.git";
  stdfs::create_directories(dir);
  git_repository_init(&repo, path.c_str(), 1);
  git_config* config = nullptr;
  git_repository_config(&config, repo);
  git_config_set_bool(config, "http.receivepack", 1);
  git_config_free(config);
  if (!update_hook.empty()) {
    std::ofstream(path / "hooks" / "update") << update_hook;
    stdfs::permissions(path / "hooks" / "update", stdfs::perms::owner_all);
  }
  server.emplace(dir);
  git_remote* remote = nullptr;
  git_remote_create(&remote, local, "origin", server->url("origin.git").c_str());
  git_remote_free(remote);
  auth.origin_url = server->url("origin.git");
  auth.auth.host = "127.0.0.1";
}

ServedOrigin::~ServedOrigin() {
  server.reset();
  git_repository_free(repo);
}

}  // namespace vornelith::migrate::testing
