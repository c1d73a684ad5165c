/*
 * Drives the project config reader and writer through text: YAML or JSON goes in, a ProjectConfig
 * comes out, and what is written from it must match exact text or read back as an equal value. The
 * round-trip tests share expect_stable, which writes both forms and reads them again, while the
 * two tables of refused input compare the whole error message. The last tests turn to the git
 * section, checking how configured branch profiles are merged with the three built-in ones and how
 * a normalized document stores the result.
 */
#include <gtest/gtest.h>

#include "project_config/project_config.hpp"

namespace vornelith::project_config {
namespace {

using codec::Json;

// Every document written out reads back as the same document, in both forms (less the git
// section's `branch_prefix`, which is read and never written).
void expect_stable(ProjectConfig config) {
  // Both forms are made before the prefix is cleared below, so a writer that did emit it would
  // read back a set prefix and fail the comparison.
  std::string yaml_text = to_yaml(config);
  codec::Json json = to_json(config);
  if (config.git) config.git->branch_prefix.reset();
  EXPECT_EQ(parse_project_config_yaml(yaml_text), config) << yaml_text;
  EXPECT_EQ(project_config_from_json(json), config);
}

// The expected text is compared byte for byte, so key order, quoting and omitted defaults are all
// part of what is tested. A new top-level key that is written by default would have to be added to
// every `out` below.
TEST(ProjectDocumentTest, YamlRoundTripsKeepKeysOrderAndOmissions) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // A plain scalar in a text field keeps its spelling: `name: 1` becomes the text "1" and is
  // written back quoted. For optional text `~` means unset, so `jira_project_key: ~` vanishes, but
  // the required `type: ~` of a command is the text "~". `base_branch: develop` comes out as
  // `development_branch: develop`. Profiles come out sorted by name (alpha, empty, zeta), while
  // commands, patterns and servers keep their order and their duplicates. An empty `args: []` is
  // kept, unlike an empty `env_mappings` or `status_groups`, because unset and empty arguments are
  // distinct values.
  const Case cases[] = {
      {"empty mapping", "{}\n", "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"},
      {"lone document marker", "---\n", "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"},
      {"keys written with nothing", "version: 3\ncommands:\ncopy_patterns:\ngit:\nissue_tracker:\nmcp_servers:\n",
       "version: 3\nweb_app: false\ncommands: []\ncopy_patterns: []\n"},
      {"unknown keys dropped, nulls unset", "zz: [1, 2]\nversion: 7\nweb_app: true\ngit: ~\nissue_tracker: null\n",
       "version: 7\nweb_app: true\ncommands: []\ncopy_patterns: []\n"},
      {"commands and copy patterns",
       "commands:\n"
       "  - {name: dev, command: npm run dev, type: startup, shared: true}\n"
       "  - {name: 1, command: true, type: ~, shared: false, extra: x}\n"
       "copy_patterns:\n"
       "  - pattern: .env\n"
       "  - {pattern: node_modules, directory: true}\n"
       "  - {pattern: .env, directory: false}\n",
       "version: 1\nweb_app: false\n"
       "commands:\n"
       "- name: dev\n  command: npm run dev\n  type: startup\n  shared: true\n"
       "- name: \"1\"\n  command: \"true\"\n  type: \"~\"\n"
       "copy_patterns:\n- pattern: \".env\"\n- pattern: node_modules\n  directory: true\n- pattern: \".env\"\n"},
      {"git section",
       "git:\n"
       "  branch_prefix: feat/\n"
       "  base_branch: develop\n"
       "  production_branch: main\n"
       "  integration_mode: merge\n"
       "  release:\n"
       "  branch_strategies:\n"
       "    default: hotfix\n"
       "    profiles:\n"
       "      zeta: {label: Z, base_ref: ~}\n"
       "      alpha: {base: explicit, base_ref: v1}\n"
       "      empty:\n",
       "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"
       "git:\n"
       "  branch_strategies:\n"
       "    default: hotfix\n"
       "    profiles:\n"
       "      alpha:\n        base: explicit\n        base_ref: v1\n"
       "      empty: {}\n"
       "      zeta:\n        label: Z\n"
       "  development_branch: develop\n"
       "  production_branch: main\n"
       "  integration_mode: merge\n"},
      {"git defaults omitted, release kept",
       "git:\n  integration_mode: pr\n  release: {version_files: [{path: package.json, x: 1}, {path: package.json}], "
       "tag_prefix: 2}\n",
       "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"
       "git:\n  release:\n    version_files:\n    - path: package.json\n    - path: package.json\n"
       "    tag_prefix: \"2\"\n"},
      {"empty git and empty tag prefix", "git: {release: {tag_prefix: ''}}\n",
       "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"
       "git:\n  release:\n    version_files: []\n    tag_prefix: \"\"\n"},
      {"issue tracker",
       "issue_tracker:\n"
       "  type: taiga\n"
       "  taiga_project_id: 123\n"
       "  jira_project_key: ~\n"
       "  linear_team_key: ENG\n"
       "  use_board_statuses: false\n"
       "  status_groups:\n"
       "    - name: Open\n      statuses:\n      default: false\n"
       "    - {name: Done, statuses: [closed, \"1\"], default: true, color: red}\n"
       "  on_merge_pr_status: done\n"
       "  on_session_start_status: 'null'\n",
       "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"
       "issue_tracker:\n"
       "  type: taiga\n"
       "  linear_team_key: ENG\n"
       "  taiga_project_id: \"123\"\n"
       "  status_groups:\n"
       "  - name: Open\n    statuses: []\n"
       "  - name: Done\n    statuses:\n    - closed\n    - \"1\"\n    default: true\n"
       "  on_session_start_status: \"null\"\n"
       "  on_merge_pr_status: done\n"},
      {"tracker with type only and empty groups", "issue_tracker: {type: jira, status_groups: [], use_board_statuses: TRUE}\n",
       "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"
       "issue_tracker:\n  type: jira\n  use_board_statuses: true\n"},
      {"tool servers",
       "mcp_servers:\n"
       "  - registry_name: a\n    title: A\n    transport_type: stdio\n    env_mappings:\n"
       "    command: ~\n    args: []\n    description: x\n"
       "  - {registry_name: b, title: B, transport_type: streamable-http, url: 'http://x',"
       " env_mappings: [{name: K, value: ''}], args: [1, true]}\n"
       "  - {registry_name: a, title: 5, transport_type: stdio, command: npx}\n",
       "version: 1\nweb_app: false\ncommands: []\ncopy_patterns: []\n"
       "mcp_servers:\n"
       "- registry_name: a\n  title: A\n  transport_type: stdio\n  args: []\n"
       "- registry_name: b\n  title: B\n  transport_type: streamable-http\n"
       "  env_mappings:\n  - name: K\n    value: \"\"\n  args:\n  - \"1\"\n  - \"true\"\n  url: \"http://x\"\n"
       "- registry_name: a\n  title: \"5\"\n  transport_type: stdio\n  command: npx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectConfig config = parse_project_config_yaml(c.in);
    EXPECT_EQ(to_yaml(config), c.out);
    // The exact text must also mean the same document, so the parsed config goes through both
    // forms again.
    expect_stable(config);
  }
}

// Hands the writer texts that YAML would read as something else if left bare, along with control
// characters, line separators and very long ones. Only the round trip is checked, so how a text is
// quoted is free to change.
TEST(ProjectDocumentTest, AwkwardTextsSurviveBothForms) {
  // Every text of the document, and a profile name as a key, written and read back unchanged.
  const std::vector<std::string> texts = {
      "", " lead", "trail ", "a: b", "# c", "x #y", "tab\there", "line\nbreak", "'\"\\", "ünï", "<<", "? q", "--- d",
      "...", "1e3", "0o7", "+1", ".5", "1_000", "0x", "inf", ".inf", "~", "null", "TRUE", "yes", "a\u2028b",
      "\u0085", "\ufeffx", "\u0080", "\uffff", std::string(5000, 'x') + "\u2029", std::string(100000, '7') + ".5"};
  ProjectConfig config;
  // These references point into `config` itself, so it must not be moved, nor these optionals
  // emplaced again, while the loop fills them.
  auto& git = config.git.emplace();
  auto& strategies = git.branch_strategies.emplace();
  auto& release = git.release.emplace();
  auto& tracker = config.issue_tracker.emplace();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // Alternates the flags so that set and unset ones both occur: at i = 0 `shared` is false and
    // `directory` is true, at i = 1 the other way round.
    const bool odd = i % 2;
    config.commands.push_back({t, t, t, odd});
    config.copy_patterns.push_back({t, !odd});
    // The text is the map key as well as the value, so keys need the same quoting. The texts must
    // differ from one another, or a later one would replace an earlier profile.
    strategies.profiles[t] = BranchStrategy{t, t, BranchStrategyBase::Explicit, t};
    release.version_files.push_back({t});
    tracker.status_groups.push_back({t, {t, t}, odd});
    config.mcp_servers.push_back({t, t, t, {{t, t}}, t, std::vector<std::string>{t}, t});
  }
  strategies.default_name = texts.back();
  // The single text fields take entries that change meaning when left bare: "# c" is a comment, "x
  // #y" would be cut to "x", and texts[22] is "~", which reads as unset for an optional key.
  // Inserting an entry before them in the list shifts what is tested here.
  release.tag_prefix = texts[4];
  tracker.type = texts[5];
  tracker.jira_project_key = texts[22];
  expect_stable(config);
}

TEST(ProjectDocumentTest, DefaultDocumentAndItsForms) {
  ProjectConfig d = ProjectConfig::default_document();
  // The directory flag is false and therefore left out of both forms, so `pattern` stands alone in
  // the entry.
  EXPECT_EQ(to_yaml(d), "version: 1\nweb_app: false\ncommands: []\ncopy_patterns:\n- pattern: \".env\"\n");
  EXPECT_EQ(codec::dump(to_json(d)), R"({"version":1,"web_app":false,"commands":[],"copy_patterns":[{"pattern":".env"}]})");
  // A document without copy_patterns has none; only the default document has ".env".
  EXPECT_TRUE(parse_project_config_yaml("{}").copy_patterns.empty());
}

// In JSON a struct may also be given as an array of its fields in a fixed order, a shape the YAML
// reader refuses. Trailing fields with a default may be left off, so ["dev", "npm run dev",
// "startup"] has `shared` false, while null skips an optional field in the middle. In `git`,
// "develop" stands third and is the development branch.
TEST(ProjectDocumentTest, JsonFormAcceptsArraysOfValues) {
  auto config = project_config_from_json(Json::parse(R"({
    "version": 2,
    "commands": [["dev", "npm run dev", "startup"], ["seed", "make seed", "init", true]],
    "copy_patterns": [[".env"], ["node_modules", true], {"pattern": "x"}],
    "git": [null, ["bugfix", {"bugfix": ["Fix", "f/", "development"]}], "develop", null, "merge", [[["VERSION"]]]],
    "issue_tracker": ["jira", false, "PROJ", null, null, null, null, [["Open", ["todo"]]]],
    "mcp_servers": [["r", "T", "stdio", [["K", "V"]], "npx", ["-y"]]]
  })"));
  EXPECT_EQ(config.version, 2u);
  EXPECT_EQ(config.commands.at(0), (ProjectConfigCommand{"dev", "npm run dev", "startup", false}));
  EXPECT_TRUE(config.commands.at(1).shared);
  EXPECT_EQ(config.copy_patterns.at(1), (ProjectConfigCopyPattern{"node_modules", true}));
  ASSERT_TRUE(config.git);
  EXPECT_EQ(config.git->development_branch, "develop");
  EXPECT_EQ(config.git->integration_mode, IntegrationMode::Merge);
  EXPECT_EQ(config.git->branch_strategies->profiles.at("bugfix").base, BranchStrategyBase::Development);
  // The three brackets around "VERSION" are, from outside in, the release section, its list of
  // version files and one file given as an array.
  EXPECT_EQ(config.git->release->version_files.at(0).path, "VERSION");
  // The release array holds the version files alone, so the tag prefix falls back to "v".
  EXPECT_EQ(config.git->release->tag_prefix, "v");
  // The key is at index 2 of the tracker array; the four nulls after it leave optional fields
  // unset and bring `status_groups` to index 7.
  EXPECT_EQ(config.issue_tracker->jira_project_key, "PROJ");
  EXPECT_EQ(config.issue_tracker->status_groups.at(0).statuses, std::vector<std::string>{"todo"});
  EXPECT_EQ(config.mcp_servers.at(0).env_mappings.at(0), (McpEnvMapping{"K", "V"}));
  EXPECT_EQ(config.mcp_servers.at(0).args, std::vector<std::string>{"-y"});
  EXPECT_FALSE(config.mcp_servers.at(0).url);
  // Written JSON is always objects, keys in order, omissions as in YAML.
  EXPECT_NE(codec::dump(to_json(config)).find(R"({"version":2,"web_app":false,"commands":[{"name":"dev",)"
                                              R"("command":"npm run dev","type":"startup"},{"name":"seed",)"),
            std::string::npos);
  expect_stable(config);

  // Null reads as not set for optional values.
  auto nulls = project_config_from_json(Json::parse(R"({"git": null, "issue_tracker": null,
      "mcp_servers": [{"registry_name": "r", "title": "t", "transport_type": "stdio", "args": null, "command": null}]})"));
  EXPECT_FALSE(nulls.git);
  // Null args stay unset rather than becoming an empty list, which would be written as `args: []`.
  EXPECT_FALSE(nulls.mcp_servers.at(0).args);
}

TEST(ProjectDocumentTest, BadDocumentsNameTheKey) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // The place depends on the cause. A wrong value is reported where the value starts, a missing
  // field where its mapping starts, and a repeated key at the second key with no path before it.
  // `base_branch` beside `development_branch` is two names for one field, so the clash is reported
  // under `git`, at the second value. Empty or comment-only text gives the EOF message without a
  // place, although `---` and `{}` are accepted as documents. `env_mappings: ~` is refused, while
  // the same key with nothing after it reads as an empty list.
  const Case cases[] = {
      {"git: {}\ngit: {}\n", "duplicate field `git` at line 2 column 1"},
      {"issue_tracker: {type: jira, type: github}\n", "duplicate field `type` at line 1 column 29"},
      {"issue_tracker:\n  type: jira\n  status_groups:\n    - statuses: [a]\n",
       "issue_tracker.status_groups[0]: missing field `name` at line 4 column 7"},
      {"issue_tracker:\n  type: jira\n  status_groups:\n    - {}\n",
       "issue_tracker.status_groups[0]: missing field `name` at line 4 column 7"},
      {"issue_tracker:\n  type: jira\n  status_groups:\n    - name: Open\n",
       "issue_tracker.status_groups[0]: missing field `statuses` at line 4 column 7"},
      {"issue_tracker: {type: jira, status_groups: ~}\n",
       "issue_tracker.status_groups: invalid type: null, expected a sequence at line 1 column 44"},
      {"issue_tracker: {}\n", "issue_tracker: missing field `type` at line 1 column 16"},
      {"issue_tracker: [jira]\n",
       "issue_tracker: invalid type: sequence, expected struct IssueTrackerConfig at line 1 column 16"},
      {"git:\n  base_branch: dev\n  development_branch: develop\n",
       "git: duplicate field `development_branch` at line 3 column 23"},
      {"git: {integration_mode: ~}\n", "git.integration_mode: unknown variant `~`, expected `pr` or `merge` at line 1 column 25"},
      {"git: {integration_mode: squash}\n",
       "git.integration_mode: unknown variant `squash`, expected `pr` or `merge` at line 1 column 25"},
      {"git: {branch_strategies: {profiles: {a: {base: sideways}}}}\n",
       "git.branch_strategies.profiles.a.base: unknown variant `sideways`, expected one of `development`, "
       "`production`, `explicit`, `source_derived` at line 1 column 48"},
      {"git: {release: {version_files: {path: x}}}\n",
       "git.release.version_files: invalid type: map, expected a sequence at line 1 column 32"},
      {"git: {release: {version_files: [{file: x}]}}\n",
       "git.release.version_files[0]: missing field `path` at line 1 column 33"},
      {"web_app: ~\n", "web_app: invalid type: null, expected a boolean at line 1 column 10"},
      {"web_app: 'true'\n", "web_app: invalid type: string \"true\", expected a boolean at line 1 column 10"},
      {"version:\n", "version: invalid type: null, expected u32 at line 1 column 9"},
      {"version: -1\n", "version: invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"version: 4294967296\n", "version: invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"version: 1.5\n", "version: invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {"version: '1'\n", "version: invalid type: string \"1\", expected u32 at line 1 column 10"},
      {"commands:\n  - {name: a, command: b}\n", "commands[0]: missing field `type` at line 2 column 5"},
      {"commands:\n  - {name: [a], command: b, type: c}\n",
       "commands[0].name: invalid type: sequence, expected a string at line 2 column 12"},
      {"copy_patterns: [{pattern: x, directory: yes}]\n",
       "copy_patterns[0].directory: invalid type: string \"yes\", expected a boolean at line 1 column 41"},
      {"copy_patterns: [[x]]\n",
       "copy_patterns[0]: invalid type: sequence, expected struct ProjectConfigCopyPattern at line 1 column 17"},
      {"mcp_servers: [{registry_name: r, transport_type: s}]\n",
       "mcp_servers[0]: missing field `title` at line 1 column 15"},
      {"mcp_servers: [{}]\n", "mcp_servers[0]: missing field `registry_name` at line 1 column 15"},
      {"mcp_servers: [{registry_name: r, title: t, transport_type: s, env_mappings: ~}]\n",
       "mcp_servers[0].env_mappings: invalid type: null, expected a sequence at line 1 column 77"},
      {"mcp_servers: [{registry_name: r, title: t, transport_type: s, env_mappings: [{name: K}]}]\n",
       "mcp_servers[0].env_mappings[0]: missing field `value` at line 1 column 78"},
      {"git: {development_branch: -f}\n",
       "git.development_branch: invalid branch name \"-f\" for `development_branch`: a branch name may not start "
       "with \"-\" at line 1 column 27"},
      {"git: {production_branch: 'a..b'}\n",
       "git.production_branch: invalid branch name \"a..b\" for `production_branch`: not a valid git branch name at "
       "line 1 column 26"},
      {"git: {base_branch: 'x y'}\n",
       "git.development_branch: invalid branch name \"x y\" for `development_branch`: not a valid git branch name at "
       "line 1 column 20"},
      {"git: {development_branch: ''}\n",
       "git.development_branch: invalid branch name \"\" for `development_branch`: not a valid git branch name at "
       "line 1 column 27"},
      {"- a\n", "invalid type: sequence, expected struct ProjectConfig at line 1 column 1"},
      {"~\n", "invalid type: null, expected struct ProjectConfig at line 1 column 1"},
      {"", "EOF while parsing a value"},
      {"# nothing\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    try {
      parse_project_config_yaml(c.yaml);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the cases
      // after this one still run.
      ADD_FAILURE() << "accepted";
    } catch (const codec::DecodeError& e) {
      // Turned into a std::string so that the texts are compared; two `const char*` would be
      // compared by address.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The JSON reader gives the same kind of path but no line or column, and it does not turn other
// scalars into text: `tag_prefix: 2` reads as "2" in YAML, yet the integer 2 is an error here.
TEST(ProjectDocumentTest, BadJsonNamesTheKey) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Array forms also fail on their length. A server has 7 fields, so 2 values stop short of the
  // required ones and 8 are too many, each with its own message. Null is refused for flags, for
  // required text and for lists that are not optional, though an optional section or text takes
  // it.
  const Case cases[] = {
      {R"({"git": {"release": {"tag_prefix": 2}}})",
       "git.release.tag_prefix: invalid type: integer `2`, expected a string"},
      {R"({"issue_tracker": {"type": "taiga", "taiga_project_id": 123}})",
       "issue_tracker.taiga_project_id: invalid type: integer `123`, expected a string"},
      {R"({"commands": null})", "commands: invalid type: null, expected a sequence"},
      {R"({"web_app": null})", "web_app: invalid type: null, expected a boolean"},
      {R"({"issue_tracker": {"type": null}})", "issue_tracker.type: invalid type: null, expected a string"},
      {R"({"issue_tracker": {"type": "jira", "status_groups": null}})",
       "issue_tracker.status_groups: invalid type: null, expected a sequence"},
      {R"({"issue_tracker": {"type": "jira", "use_board_statuses": null}})",
       "issue_tracker.use_board_statuses: invalid type: null, expected a boolean"},
      {R"({"issue_tracker": []})", "issue_tracker: invalid length 0, expected struct IssueTrackerConfig with 12 elements"},
      {R"({"mcp_servers": [{"registry_name": "r", "title": "t", "transport_type": "s", "env_mappings": null}]})",
       "mcp_servers[0].env_mappings: invalid type: null, expected a sequence"},
      {R"({"mcp_servers": [["r", "t", "s", [], null, null, null, "x"]]})",
       "mcp_servers[0]: invalid length 8, expected fewer elements in array"},
      {R"({"mcp_servers": [["r", "t"]]})",
       "mcp_servers[0]: invalid length 2, expected struct McpServerRecommendation with 7 elements"},
      {R"({"git": {"production_branch": "--force"}})",
       "git.production_branch: invalid branch name \"--force\" for `production_branch`: a branch name may not start "
       "with \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      project_config_from_json(Json::parse(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

BranchStrategy profile(std::optional<std::string> label, std::optional<std::string> prefix,
                       std::optional<BranchStrategyBase> base, std::optional<std::string> base_ref = std::nullopt) {
  return {std::move(label), std::move(prefix), base, std::move(base_ref)};
}

// Merging takes the configured profiles, fills their unset fields from the built-in profile of the
// same name, and adds the built-ins that were not configured. Names match by exact case, so
// `Feature` stays beside the built-in `feature`.
TEST(BranchStrategiesTest, EffectiveProfiles) {
  using B = BranchStrategyBase;
  // The three built-ins as the merge is expected to give them; the last expectation of this test
  // checks that the library's own table equals them.
  const auto bugfix = profile("Bug Fix", "fix/", B::Development);
  const auto feature = profile("Feature", "feature/", B::Development);
  const auto hotfix = profile("Hotfix", "hotfix/", B::Production);
  struct Case {
    const char* name;
    const char* git_yaml;  // the git section
    // The default expected after the merge: "feature" when the configured one is empty, unknown or
    // dropped.
    std::string default_name;
    BranchStrategyProfiles profiles;
  };
  // The section prefix reaches `feature` only when no strategies are configured, and an empty one
  // counts as set, giving "" rather than "feature/". The names release, triage, pr_review,
  // inspection and reuse_branch are left out of the result. Labels missing from names that are not
  // built in are made by splitting at `-` and `_` and capitalising the words, with `pr` in
  // capitals: `my-pr_fix` becomes "My PR Fix" and `API_docs` becomes "Api Docs". A name without
  // words, such as `---`, is its own label. Filling works field by field, so `hotfix: {base:
  // explicit}` keeps its base and gains label and prefix.
  const Case cases[] = {
      {"no strategies, no prefix", "{}", "feature", {{"bugfix", bugfix}, {"feature", feature}, {"hotfix", hotfix}}},
      {"section prefix feeds feature",
       "{branch_prefix: feat/}",
       "feature",
       {{"bugfix", bugfix}, {"feature", profile("Feature", "feat/", B::Development)}, {"hotfix", hotfix}}},
      {"empty section prefix counts",
       "{branch_prefix: ''}",
       "feature",
       {{"bugfix", bugfix}, {"feature", profile("Feature", "", B::Development)}, {"hotfix", hotfix}}},
      {"prefix ignored beside strategies",
       "{branch_prefix: feat/, branch_strategies: {default: hotfix}}",
       "hotfix",
       {{"bugfix", bugfix}, {"feature", feature}, {"hotfix", hotfix}}},
      {"empty profiles, unknown default",
       "{branch_strategies: {default: nope, profiles: {}}}",
       "feature",
       {{"bugfix", bugfix}, {"feature", feature}, {"hotfix", hotfix}}},
      {"only a dropped profile",
       "{branch_strategies: {default: release, profiles: {release: {label: R}}}}",
       "feature",
       {{"bugfix", bugfix}, {"feature", feature}, {"hotfix", hotfix}}},
      {"configured builtins are completed, never overwritten",
       "{branch_strategies: {default: bugfix, profiles: {feature: {label: Feat}, hotfix: {base: explicit},"
       " triage: {}, pr_review: {}, inspection: {}, reuse_branch: {}}}}",
       "bugfix",
       {{"bugfix", bugfix},
        {"feature", profile("Feat", "feature/", B::Development)},
        {"hotfix", profile("Hotfix", "hotfix/", B::Explicit)}}},
      {"labels made from names, case kept apart",
       "{branch_strategies: {default: Feature, profiles: {Feature: {}, my-pr_fix: {base_ref: x}, API_docs: {},"
       " release-2: {}, docs_pr: {}, '---': {}, '': {}}}}",
       "Feature",
       {{"", profile("", std::nullopt, std::nullopt)},
        {"---", profile("---", std::nullopt, std::nullopt)},
        {"API_docs", profile("Api Docs", std::nullopt, std::nullopt)},
        {"Feature", profile("Feature", std::nullopt, std::nullopt)},
        {"bugfix", bugfix},
        {"docs_pr", profile("Docs PR", std::nullopt, std::nullopt)},
        {"feature", feature},
        {"hotfix", hotfix},
        {"my-pr_fix", profile("My PR Fix", std::nullopt, std::nullopt, "x")},
        {"release-2", profile("Release 2", std::nullopt, std::nullopt)}}},
      {"empty default falls back",
       "{branch_strategies: {default: '', profiles: {feature: {}}}}",
       "feature",
       {{"bugfix", bugfix}, {"feature", feature}, {"hotfix", hotfix}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With `{}` this gives a section that is present but empty, unlike a bare `git:`, which would
    // leave it unset and fail the assertion below.
    auto config = parse_project_config_yaml(std::string("git: ") + c.git_yaml + "\n");
    ASSERT_TRUE(config.git);
    const ProjectGitConfig before = *config.git;
    BranchStrategySet set = config.git->effective_branch_strategies();
    EXPECT_EQ(set.default_name, c.default_name);
    EXPECT_EQ(set.profiles, c.profiles);
    EXPECT_EQ(*config.git, before);  // the section itself is left as it was
  }
  EXPECT_EQ(default_branch_strategy_profiles(),
            (BranchStrategyProfiles{{"bugfix", bugfix}, {"feature", feature}, {"hotfix", hotfix}}));
}

// Normalizing stores the effective strategies in the git section and leaves a document without
// such a section unchanged.
TEST(BranchStrategiesTest, NormalizedDocument) {
  auto plain = parse_project_config_yaml("web_app: true\ncommands: [{name: a, command: b, type: c}]\n");
  EXPECT_EQ(plain.normalized(), plain);

  auto config = parse_project_config_yaml("git: {branch_prefix: feat/, development_branch: develop}\n");
  ProjectConfig normal = config.normalized();
  // Fatal, since the lines below dereference both optionals.
  ASSERT_TRUE(normal.git && normal.git->branch_strategies);
  // The prefix has moved into the `feature` profile. Left in the section it would have no effect,
  // as a prefix is ignored beside configured strategies.
  EXPECT_FALSE(normal.git->branch_prefix);
  EXPECT_EQ(normal.git->development_branch, "develop");
  EXPECT_EQ(normal.git->branch_strategies->profiles.at("feature").branch_prefix, "feat/");
  EXPECT_EQ(normal.git->branch_strategies->profiles.size(), 3u);
  // What is stored reads back with the effective profiles and no prefix.
  EXPECT_EQ(parse_project_config_yaml(to_yaml(normal)), normal);
  // The newline and two spaces match the key at section level only; the profiles' own
  // `branch_prefix` keys are indented further and do appear in the text.
  EXPECT_EQ(to_yaml(normal).find("\n  branch_prefix:"), std::string::npos);
}

}  // namespace
}  // namespace vornelith::project_config
