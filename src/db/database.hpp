#pragma once
// The program database: one connection pool and one write lock, shared by every copy of the
// handle (copying is cheap).
//
// Reads run on a pooled connection without the lock:
//   auto rows = db.query("SELECT id, name FROM projects WHERE group_id = ?1", group_id);
//   db.read([&](db::Connection& c) { ... several reads ... });
// Every statement that changes rows or schema runs under the write lock:
//   db.execute("UPDATE projects SET name = ?1 WHERE id = ?2", name, id);      // one statement
//   db.transaction([&](db::Connection& c) { c.execute(...); c.execute(...); }); // all or nothing
// The lock is taken before a connection, and released on every path (exceptions included).
// Never ask for the lock again while holding it (inside write/transaction): it is not re-entrant.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/account_tokens.hpp"
#include "db/pool.hpp"
#include "db/runtime_settings.hpp"
#include "db/session_entities.hpp"
#include "db/sqlite.hpp"
#include "db/storage_providers.hpp"
#include "db/tool_servers.hpp"
#include "db/write_lock.hpp"

namespace vornelith::db {

// The held write lock together with the pool, for one writing statement. It pins no connection.
class WritePoolGuard {
 public:
  WritePoolGuard(WriteGuard guard, std::shared_ptr<Pool> pool) : guard_(std::move(guard)), pool_(std::move(pool)) {}
  Pool& pool() const { return *pool_; }
  void release() noexcept { guard_.release(); }

 private:
  WriteGuard guard_;
  std::shared_ptr<Pool> pool_;
};

inline constexpr const char* kDatabaseFileName = "vornelith.db";

class Database {
 public:
  struct Options {
    PoolOptions pool;
    Connection::Settings connection;
  };

  // Opens (creating when missing, mode 0600) exactly this file and its pool; fails when no first
  // connection can be made.
  static Database open(const std::filesystem::path& file, const Options& options);
  static Database open(const std::filesystem::path& file) { return open(file, Options{}); }

  // Base schema, then every migration step and backfill, in order. Safe to run again.
  void migrate() const;
  // Row repairs run by migrate(); exposed for the tools that open the same file.
  void dedupe_agent_configs_by_type() const;
  void backfill_codex_cli_session_ids() const;

  const std::filesystem::path& path() const { return shared_->path; }
  // "sqlite:<path>?mode=rwc", for logs only: the file is always opened by its exact path.
  const std::string& connection_string() const { return shared_->connection_string; }

  // Waits (in order of arrival, without time limit) for the write lock.
  WriteGuard write_lock() const { return WriteGuard(shared_->write_mutex); }
  WritePoolGuard write_pool() const { return WritePoolGuard(write_lock(), shared_->pool); }
  Pool& pool() const { return *shared_->pool; }
  PooledConnection acquire() const { return shared_->pool->acquire(); }
  // Writers holding or waiting for the write lock (for tests and diagnostics).
  uint64_t writers_queued() const { return shared_->write_mutex->queued(); }

  // fn(Connection&) on a pooled connection, without the lock: for reads.
  template <class F>
  decltype(auto) read(F&& fn) const {
    auto conn = acquire();
    return std::forward<F>(fn)(*conn);
  }

  // fn(Connection&) under the write lock: for one write, or several that may land separately.
  template <class F>
  decltype(auto) write(F&& fn) const {
    auto guard = write_lock();
    auto conn = acquire();
    return std::forward<F>(fn)(*conn);
  }

  // fn(Connection&) in one transaction under the write lock: committed when fn returns, rolled
  // back when it throws.
  template <class F>
  auto transaction(F&& fn) const {
    auto guard = write_lock();
    auto conn = acquire();
    Transaction tx(*conn);
    if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
      std::forward<F>(fn)(*conn);
      tx.commit();
    } else {
      auto result = std::forward<F>(fn)(*conn);
      tx.commit();
      return result;
    }
  }

  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... args) const {
    return read([&](Connection& c) { return c.query(sql, args...); });
  }
  template <class... A>
  std::optional<Row> query_one(std::string_view sql, const A&... args) const {
    return read([&](Connection& c) { return c.query_one(sql, args...); });
  }
  template <class T, class... A>
  std::optional<T> query_value(std::string_view sql, const A&... args) const {
    return read([&](Connection& c) { return c.template query_value<T>(sql, args...); });
  }
  // One writing statement under the write lock; returns the number of rows changed.
  template <class... A>
  int64_t execute(std::string_view sql, const A&... args) const {
    return write([&](Connection& c) { return c.execute(sql, args...); });
  }

  // ----- tool servers (tool_servers.cpp) -----
  std::optional<McpServerRow> get_mcp_server(const std::string& id) const;
  // The server of that name in exactly this scope: the project's, or the global one without.
  std::optional<McpServerRow> get_mcp_server_by_name(const std::string& registry_name,
                                                     const std::optional<std::string>& project_id) const;
  // One scope only (the project's, or the global servers without), ordered by title.
  std::vector<McpServerRow> list_mcp_servers(const std::optional<std::string>& project_id) const;
  // A registry name already used in the same scope fails with the database error.
  void create_mcp_server(const NewMcpServer& server) const;
  void delete_mcp_server(const std::string& id) const;
  void update_mcp_server_synced_agents(const std::string& id, const std::string& synced_agents) const;

  // ----- session rows and transactional state (session_entities.cpp) -----
  // Absent when no session has the id.
  std::optional<SessionTransactionalStateRow> get_session_transactional_state(const std::string& session_id) const;
  std::vector<GuestAgentRow> get_guest_agents_for_session(const std::string& parent_session_id) const;
  // Active: status other than "closed" and not soft-deleted.
  int64_t count_active_sessions_for_project(const std::string& project_id) const;
  std::vector<std::string> list_active_session_ids_for_project(const std::string& project_id) const;
  // Soft-deleted sessions, most recently deleted first, whatever their status.
  std::vector<DeletedSessionRow> list_deleted_sessions_for_project(const std::string& project_id) const;
  // Live sessions with a branch and no known pull request, not checked since `cutoff`.
  std::vector<SessionPrLookup> list_sessions_needing_pr_lookup(const std::string& project_id,
                                                               const std::string& cutoff) const;
  // The newest checkpoint id of a session in the older `session_checkpoints` table.
  std::optional<std::string> latest_legacy_checkpoint_id(const std::string& session_id) const;

  void update_session_issue(const std::string& session_id, const std::optional<std::string>& issue_id,
                            const std::optional<std::string>& issue_url, const std::optional<std::string>& issue_title,
                            const std::optional<std::string>& issue_tracker_type) const;
  void update_session_branch_name(const std::string& session_id, const std::string& branch_name) const;
  void update_session_base_branch(const std::string& session_id, const std::optional<std::string>& base_branch) const;
  void update_session_pr(const std::string& session_id, const std::optional<std::string>& pr_url,
                         const std::optional<int64_t>& pr_number, const std::optional<std::string>& pr_state) const;
  void set_session_fork_metadata(const std::string& session_id, const std::optional<std::string>& source_session_id,
                                 const std::optional<std::string>& source_checkpoint_id,
                                 const std::optional<std::string>& fork_kind) const;
  void set_session_terminal_scrollback(const std::string& session_id, const std::optional<Blob>& scrollback) const;
  // Leaves updated_at alone.
  void set_session_pr_lookup_checked_at(const std::string& checked_at, const std::vector<std::string>& session_ids) const;

  // Upserts of the state row; each writes only its own columns (an absent value stores NULL).
  void set_session_transactional_state(const std::string& session_id, const std::optional<std::string>& publish_anchor_oid,
                                       const std::optional<std::string>& last_seen_remote_oid,
                                       const std::string& rewrite_state,
                                       const std::optional<std::string>& current_checkpoint_id) const;
  void set_session_upstream_base_tip_oid(const std::string& session_id, const std::optional<std::string>& oid) const;
  void set_session_last_published_checkpoint_id(const std::string& session_id,
                                                const std::optional<std::string>& checkpoint_id) const;
  void set_session_continuity_sequences(const std::string& session_id, const std::optional<int64_t>& agent_turn_seq,
                                        const std::optional<int64_t>& command_seq) const;

  void insert_guest_agent(const std::string& id, const std::string& parent_session_id,
                          const std::string& agent_config_id, const std::string& agent_type, const std::string& pty_key,
                          const std::string& cli_session_id) const;

  // ----- runtime settings, ports, domains, device id (runtime_settings.cpp) -----
  std::optional<std::string> get_setting(const std::string& key) const;
  void set_setting(const std::string& key, const std::string& value) const;
  // Made once per database: concurrent first callers all get the one stored id.
  std::string get_or_create_device_id() const;
  // The lowest free session port at the time of the look; it reserves nothing. A caller that
  // stores the port uses assign_session_domain, or allocate_session_port(Connection&) inside
  // the write that stores it.
  int32_t allocate_session_port() const;
  void set_session_domain(const std::string& session_id, const std::string& subdomain, int32_t port) const;
  // Chooses the lowest free session port and stores it with the subdomain in one write; returns
  // the port.
  int32_t assign_session_domain(const std::string& session_id, const std::string& subdomain) const;
  void set_session_domain_active(const std::string& session_id, bool active) const;
  // Clears every routed flag without touching updated_at.
  void reset_all_domain_active() const;
  // Sessions of the older model that the start-up migration still has to convert.
  int64_t startup_legacy_migration_target_count() const;

  // ----- provider accounts (account_tokens.cpp) -----
  std::optional<ForgeTokenRow> get_forge_token(const std::string& id) const;
  // Ordered by host name, then label.
  std::vector<ForgeTokenRow> list_forge_tokens() const;
  // Exact host name; unlabelled accounts first, then by label.
  std::vector<ForgeTokenRow> get_forge_tokens_for_hostname(const std::string& hostname) const;
  void create_forge_token(const NewForgeToken& token) const;
  // Writes the given columns and updated_at; a call with nothing given still sets updated_at.
  void update_forge_token(const std::string& id, const ForgeTokenUpdate& update) const;
  void delete_forge_token(const std::string& id) const;
  void update_project_forge_token(const std::string& project_id, const std::string& token_id) const;
  void update_project_issue_tracker_token(const std::string& project_id,
                                          const std::optional<std::string>& token_id) const;

  // ----- storage providers (storage_providers.cpp) -----
  std::optional<StorageProviderRow> get_storage_provider(const std::string& id) const;
  // Ordered by label.
  std::vector<StorageProviderRow> list_storage_providers() const;
  // Returns the new row as stored (provider type "s3", expiry 168 hours unless given).
  StorageProviderRow create_storage_provider(const CreateStorageProvider& input) const;
  void update_storage_provider(const std::string& id, const UpdateStorageProvider& update) const;
  void delete_storage_provider(const std::string& id) const;
  void set_forge_token_storage_provider(const std::string& token_id,
                                        const std::optional<std::string>& storage_provider_id) const;
  // The accounts linked to the provider, by host name, then label.
  std::vector<ForgeTokenRow> list_forge_tokens_for_storage_provider(const std::string& storage_provider_id) const;

 private:
  struct Shared {
    std::filesystem::path path;
    std::string connection_string;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<FifoMutex> write_mutex = std::make_shared<FifoMutex>();
  };
  explicit Database(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// "sqlite:" + the path (invalid UTF-8 replaced, backslashes as forward slashes) + "?mode=rwc".
std::string connection_string_for(const std::filesystem::path& file);

}  // namespace vornelith::db
