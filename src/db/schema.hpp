#pragma once
// The CREATE statements of the program database, shared by the base schema and the migration
// steps. Tables that grew over time are created here in their first form; the migration steps
// add the later columns, so a new file and an old one end with the same columns.

namespace vornelith::db::schema {

// Run as one text at every start, before the migration steps.
inline constexpr const char* kBase = R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    default_agent_config_id TEXT REFERENCES agent_configs(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_configs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    executable_path TEXT NOT NULL,
    args TEXT,
    default_env TEXT,
    capabilities TEXT,
    color TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS environments (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    worktree_path TEXT,
    worktree_branch TEXT,
    docker_container_id TEXT,
    domain_prefix TEXT NOT NULL UNIQUE,
    assigned_port INTEGER UNIQUE,
    env_vars TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    cli_session_id TEXT,
    agent_config_id TEXT NOT NULL REFERENCES agent_configs(id),
    environment_id TEXT NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'pending',
    model_name TEXT,
    title TEXT,
    branch_strategy_name TEXT,
    deleted_at TEXT,
    agent_type TEXT,
    subdomain TEXT,
    assigned_port INTEGER,
    domain_active INTEGER DEFAULT 0,
    project_id TEXT REFERENCES projects(id),
    terminal_scrollback BLOB,
    branch_name TEXT,
    base_branch TEXT,
    pr_url TEXT,
    pr_number INTEGER,
    pr_state TEXT,
    issue_id TEXT,
    issue_url TEXT,
    issue_title TEXT,
    issue_tracker_type TEXT,
    sandboxed INTEGER NOT NULL DEFAULT 0,
    wm_active_mode TEXT,
    wm_tabs_state TEXT,
    wm_htile_state TEXT,
    wm_vtile_state TEXT,
    wm_slide_state TEXT,
    wm_split_state TEXT,
    wm_state_updated_at TEXT,
    publish_anchor_oid TEXT,
    last_seen_remote_oid TEXT,
    rewrite_state TEXT NOT NULL DEFAULT 'clean',
    current_checkpoint_id TEXT,
    upstream_base_tip_oid TEXT,
    published_node_convex_id TEXT,
    last_published_checkpoint_id TEXT,
    forked_from_session_id TEXT,
    forked_from_checkpoint_id TEXT,
    fork_kind TEXT,
    agent_turn_seq INTEGER,
    command_seq INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS session_checkpoints (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    parent_checkpoint_id TEXT REFERENCES session_checkpoints(id) ON DELETE SET NULL,
    kind TEXT NOT NULL,
    reason TEXT,
    title TEXT,
    description TEXT,
    status TEXT NOT NULL,
    head_oid TEXT NOT NULL,
    publish_anchor_oid TEXT,
    base_ref TEXT,
    base_oid TEXT,
    remote_branch_oid TEXT,
    dvr_time_ms INTEGER,
    recording_byte_offset INTEGER,
    recording_event_offset INTEGER,
    agent_turn_seq INTEGER,
    command_seq INTEGER,
    manifest_path TEXT NOT NULL,
    staged_patch_path TEXT,
    worktree_patch_path TEXT,
    untracked_archive_path TEXT,
    convex_node_id TEXT,
    merged_from_checkpoint_id TEXT,
    created_by_user_id TEXT,
    created_by_display_name TEXT,
    hydration_status TEXT NOT NULL DEFAULT 'ready',
    convex_artifact_manifest_id TEXT,
    convex_metadata_synced INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS session_shadow_ops (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    checkpoint_id TEXT REFERENCES session_checkpoints(id) ON DELETE SET NULL,
    result_checkpoint_id TEXT REFERENCES session_checkpoints(id) ON DELETE SET NULL,
    scratch_path TEXT,
    error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS convex_session_mirror (
    convex_session_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    canonical_project_id TEXT NOT NULL,
    agent_type TEXT,
    branch_name TEXT,
    pr_number INTEGER,
    issue_id TEXT,
    title TEXT,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS domain_routes (
    id TEXT PRIMARY KEY,
    environment_id TEXT NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
    subdomain TEXT NOT NULL,
    target_port INTEGER NOT NULL,
    ssl_cert_path TEXT,
    ssl_key_path TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (subdomain)
);

CREATE INDEX IF NOT EXISTS idx_environments_project ON environments(project_id);
CREATE INDEX IF NOT EXISTS idx_sessions_environment ON sessions(environment_id);
CREATE INDEX IF NOT EXISTS idx_domain_routes_environment ON domain_routes(environment_id);
CREATE INDEX IF NOT EXISTS idx_session_checkpoints_session_created ON session_checkpoints(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_session_shadow_ops_session_status ON session_shadow_ops(session_id, status);
CREATE INDEX IF NOT EXISTS idx_convex_session_mirror_lookup
    ON convex_session_mirror(org_id, canonical_project_id, branch_name, pr_number, agent_type);
)sql";

inline constexpr const char* kProjectCommands = R"sql(
CREATE TABLE IF NOT EXISTS project_commands (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    command TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

inline constexpr const char* kAppSettings = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))sql";

inline constexpr const char* kProjectCopyPatterns = R"sql(
CREATE TABLE IF NOT EXISTS project_copy_patterns (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    pattern TEXT NOT NULL,
    is_directory BOOLEAN NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
))sql";

// The id-based provider account table in its first form (the later columns are added by steps).
inline constexpr const char* kForgeTokens = R"sql(
CREATE TABLE IF NOT EXISTS forge_tokens (
    id TEXT PRIMARY KEY,
    hostname TEXT NOT NULL,
    forge_type TEXT NOT NULL,
    token TEXT NOT NULL,
    label TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

inline constexpr const char* kForgeTokensV2 = R"sql(
CREATE TABLE IF NOT EXISTS forge_tokens_v2 (
    id TEXT PRIMARY KEY,
    hostname TEXT NOT NULL,
    forge_type TEXT NOT NULL,
    token TEXT NOT NULL,
    label TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

inline constexpr const char* kProjectGroups = R"sql(
CREATE TABLE IF NOT EXISTS project_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
))sql";

inline constexpr const char* kGuestAgents = R"sql(
CREATE TABLE IF NOT EXISTS guest_agents (
    id TEXT PRIMARY KEY,
    parent_session_id TEXT NOT NULL,
    agent_config_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    pty_key TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql";

// The guest agent table with all its columns and no foreign key, for the rebuild.
inline constexpr const char* kGuestAgentsNew = R"sql(
CREATE TABLE guest_agents_new (
    id TEXT PRIMARY KEY,
    parent_session_id TEXT NOT NULL,
    agent_config_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    pty_key TEXT NOT NULL,
    created_at TEXT NOT NULL,
    cli_session_id TEXT NOT NULL DEFAULT ''
))sql";

inline constexpr const char* kCopyPatternFiles = R"sql(
CREATE TABLE IF NOT EXISTS copy_pattern_files (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    pattern TEXT NOT NULL,
    content BLOB NOT NULL,
    size INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (project_id, pattern)
))sql";

inline constexpr const char* kStorageProviders = R"sql(
CREATE TABLE IF NOT EXISTS storage_providers (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    provider_type TEXT NOT NULL DEFAULT 's3',
    endpoint TEXT NOT NULL,
    region TEXT NOT NULL,
    bucket TEXT NOT NULL,
    access_key TEXT NOT NULL,
    secret_key TEXT NOT NULL,
    path_prefix TEXT,
    public_url_base TEXT,
    url_expiry_hours INTEGER NOT NULL DEFAULT 168,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

inline constexpr const char* kMcpServers = R"sql(
CREATE TABLE IF NOT EXISTS mcp_servers (
    id TEXT PRIMARY KEY,
    registry_name TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    version TEXT NOT NULL,
    transport_type TEXT NOT NULL,
    package_identifier TEXT,
    package_registry_type TEXT,
    remote_url TEXT,
    registry_data TEXT NOT NULL,
    encrypted_env_vars TEXT,
    synced_agents TEXT,
    repository_url TEXT,
    website_url TEXT,
    icon_url TEXT,
    installed_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

// All columns, for the rebuild that drops an older per-name uniqueness.
inline constexpr const char* kMcpServersNew = R"sql(
CREATE TABLE mcp_servers_new (
    id TEXT PRIMARY KEY,
    registry_name TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    version TEXT NOT NULL,
    transport_type TEXT NOT NULL,
    package_identifier TEXT,
    package_registry_type TEXT,
    remote_url TEXT,
    registry_data TEXT NOT NULL,
    encrypted_env_vars TEXT,
    synced_agents TEXT,
    repository_url TEXT,
    website_url TEXT,
    icon_url TEXT,
    installed_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE
))sql";

inline constexpr const char* kMcpServersColumns =
    "id, registry_name, title, description, version, transport_type, package_identifier, package_registry_type, "
    "remote_url, registry_data, encrypted_env_vars, synced_agents, repository_url, website_url, icon_url, "
    "installed_at, updated_at, project_id";

inline constexpr const char* kSessionBaseMergeLog = R"sql(
CREATE TABLE IF NOT EXISTS session_base_merge_log (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    old_base_oid TEXT NOT NULL,
    new_base_oid TEXT NOT NULL,
    auto_resolved_count INTEGER NOT NULL,
    manual_conflict_count INTEGER NOT NULL,
    entries_json TEXT NOT NULL,
    outcome TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql";

inline constexpr const char* kSessionsV2 = R"sql(
CREATE TABLE IF NOT EXISTS sessions_v2 (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    agent_config_id TEXT NOT NULL REFERENCES agent_configs(id),
    environment_id TEXT REFERENCES environments(id),
    agent_type TEXT NOT NULL,
    title TEXT,
    branch_name TEXT,
    base_branch TEXT,
    branch_strategy_name TEXT,
    pr_number INTEGER,
    pr_url TEXT,
    pr_state TEXT,
    pr_lookup_checked_at TEXT,
    issue_id TEXT,
    issue_url TEXT,
    issue_title TEXT,
    issue_tracker_type TEXT,
    model TEXT,
    cli_session_id TEXT,
    status TEXT NOT NULL DEFAULT 'ready',
    closed_at TEXT,
    deleted_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    subdomain TEXT,
    assigned_port INTEGER,
    domain_active INTEGER NOT NULL DEFAULT 0,
    sandboxed INTEGER NOT NULL DEFAULT 0,
    wm_active_mode TEXT,
    wm_tabs_state TEXT,
    wm_htile_state TEXT,
    wm_vtile_state TEXT,
    wm_slide_state TEXT,
    wm_split_state TEXT,
    wm_state_updated_at TEXT,
    forked_from_session_id TEXT,
    forked_from_checkpoint_id TEXT,
    fork_kind TEXT,
    terminal_scrollback BLOB
))sql";

inline constexpr const char* kSessionTransactionalStateV2 = R"sql(
CREATE TABLE IF NOT EXISTS session_transactional_state_v2 (
    id TEXT PRIMARY KEY REFERENCES sessions_v2(id) ON DELETE CASCADE,
    current_checkpoint_id TEXT,
    last_published_checkpoint_id TEXT,
    last_publish_commit_message TEXT,
    publish_anchor_oid TEXT,
    last_seen_remote_oid TEXT,
    rewrite_state TEXT NOT NULL DEFAULT 'clean',
    upstream_base_tip_oid TEXT,
    agent_turn_seq INTEGER,
    command_seq INTEGER,
    pre_base_merge_checkpoint_id TEXT,
    pre_base_merge_oid TEXT,
    pre_base_merge_manifests_json TEXT,
    updated_at TEXT NOT NULL
))sql";

inline constexpr const char* kMigrationUndo = R"sql(
CREATE TABLE IF NOT EXISTS migration_undo (
    short_sid TEXT NOT NULL,
    source_table TEXT NOT NULL,
    row_data TEXT NOT NULL,
    migrated_at TEXT NOT NULL,
    PRIMARY KEY (short_sid, source_table)
))sql";

}  // namespace vornelith::db::schema
