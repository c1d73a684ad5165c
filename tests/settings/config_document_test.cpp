// The settings document: defaults, key order, and the reading rules of its YAML and JSON forms.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/yaml.hpp"
#include "settings/app_config.hpp"
#include "settings/config_file.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::settings {
namespace {

using codec::Json;

// Checks how the settings document is written and read: which keys appear and in what order, which
// defaults fill gaps, and which input is refused. Small helpers turn text into a config or into
// the decoder's message, so that tables of faulty documents can be compared with the expected
// errors. YAML and JSON share one document type but differ in strictness: YAML takes scalars such
// as 5 as text where JSON insists on a string. The last tests pass documents through both forms
// and compare the results with the original. Tests hold a HermeticHome because some defaults, such
// as the clone directory, are derived from the home directory.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

AppConfig from_yaml(const std::string& text) { return config_from_yaml(text); }

// Catches only the decoder's own error. Any other exception escapes and fails the test, so a fault
// of another kind cannot pass for a refusal.
std::string yaml_error(const std::string& text) {
  try {
    config_from_yaml(text);
  } catch (const codec::DecodeError& e) {
    return e.what();
  }
  return "(no error)";
}

// The JSON counterpart of yaml_error. It starts from text, so the parsing step is covered along
// with the decoding.
std::string json_error(const std::string& text) {
  try {
    codec::from_json_text<AppConfig>(text);
  } catch (const codec::DecodeError& e) {
    return e.what();
  }
  return "(no error)";
}

// The order in which the document is written, not the alphabet. issue_preferences is absent
// because an empty one is not written; the first test relies on this list's size and positions to
// find where it is inserted.
const std::vector<std::string> kTopKeys = {
    "appearance", "keybindings", "agents",   "repositories", "telemetry_enabled",        "diagnostic_mode",
    "git_viewer", "notifications", "web_remote", "terminal", "merge_tool", "editor",
    "skills_telemetry_enabled", "sandbox", "conflicts", "sharing", "cloud"};
// Optional sizes such as sidebar_width and window_gap are missing here since they are written only
// once set. They then appear between diff_font and wm_status_bar.
const std::vector<std::string> kAppearanceDefaultKeys = {
    "mono_font",     "code_font_size", "code_font_weight",     "code_line_height",     "agent_font",
    "terminal_font", "diff_font",      "wm_status_bar",        "tray_enabled",         "tray_icon_style",
    "close_to_tray", "show_minimize_button", "show_maximize_button", "theme_id", "theme_registry_url",
    "installed_themes"};
const std::vector<std::string> kKeybindingKeys = {
    "modifier_key",   "prev_change",     "next_change",   "visual_mode",   "escape",         "up",
    "down",           "left",            "right",         "yank",          "chat_scroll_up", "chat_scroll_down",
    "new_session",    "new_checkpoint",  "inject_context", "wm_new_shell", "wm_cycle_layout", "wm_focus_prev",
    "wm_focus_next",  "wm_swap_master",  "wm_scroll_left", "wm_scroll_right", "wm_focus_mod", "wm_resize_mod",
    "wm_swap_mod",    "wm_dir_left",     "wm_dir_right",  "wm_dir_up",     "wm_dir_down",    "git_push",
    "git_integrate",  "git_update"};

TEST(SettingsDocumentTest, DefaultDocumentKeysComeOutInOrderInYamlAndJson) {
  testing::HermeticHome home;
  AppConfig config;
  Json json = Json::parse(codec::to_json_text(config));
  // Emits the document as YAML and parses it again, so the keys checked are those in the text. The
  // parsed document must stay in scope, because the loop uses a plain pointer to its root.
  auto yaml_doc = yaml::parse(yaml::emit(codec::encode(config)));
  // Both forms are held to the same key lists, so a key added to the document has to be added to
  // these lists as well.
  for (const Json* form : {&json, yaml_doc.root.get()}) {
    EXPECT_EQ(keys_of(*form), kTopKeys);
    EXPECT_EQ(keys_of((*form)["appearance"]), kAppearanceDefaultKeys);
    EXPECT_EQ(keys_of((*form)["appearance"]["agent_font"]),
              (std::vector<std::string>{"font", "font_size", "font_weight", "line_height"}));
    EXPECT_EQ(keys_of((*form)["keybindings"]), kKeybindingKeys);
    EXPECT_EQ(keys_of((*form)["web_remote"]), (std::vector<std::string>{"enabled", "port", "username", "password"}));
  }
  EXPECT_EQ(json["keybindings"]["yank"], Json::array({" ", "y"}));
  EXPECT_EQ(json["keybindings"]["wm_new_shell"], "`");
  EXPECT_EQ(json["keybindings"]["wm_cycle_layout"], "\\");
  // The default is worked out from the home directory, which is why the temporary home is set up
  // before the config is created.
  EXPECT_EQ(json["repositories"]["clone_directory"], (home.home() / ".vornelith" / "repos").string());
  EXPECT_EQ(json["git_viewer"], Json::parse(R"({"graph_split_percent":45.0,"detail_split_percent":30.0})"));
  EXPECT_EQ(json["conflicts"]["automation"], "full");
  // The outside services' addresses default to the build's.
  EXPECT_EQ(json["sharing"], Json({{"relay_url", default_sharing_relay_url()}}));
  EXPECT_EQ(json["cloud"], Json({{"deployment_url", default_cloud_deployment_url()}}));
  EXPECT_EQ(json["cloud"]["deployment_url"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_EQ(json["appearance"]["theme_id"], "vornelith-dark");
  EXPECT_EQ(json["appearance"]["tray_icon_style"], "color");
  // Compares the written text, because a JSON comparison treats 45 and 45.0 as equal and would not
  // notice a lost decimal point.
  EXPECT_EQ(json["appearance"]["code_line_height"].dump(), "1.5");
  EXPECT_EQ(json["git_viewer"]["graph_split_percent"].dump(), "45.0");

  // An issue preference brings one key more, between skills_telemetry_enabled and sandbox; one
  // without a group is written as an empty mapping.
  config.issue_preferences["p1"] = IssuePreferences{};
  Json with = codec::encode(config);
  auto keys = keys_of(with);
  ASSERT_EQ(keys.size(), kTopKeys.size() + 1);
  // skills_telemetry_enabled is at index 12, so the new key takes 13 and pushes sandbox to 14.
  EXPECT_EQ(keys[13], "issue_preferences");
  EXPECT_EQ(with["issue_preferences"]["p1"], Json::object());
  // Set optional sizes are written, zero included, in table order.
  config.appearance.window_gap = 0;
  // Zero is a chosen size and is written, unlike an unset one. The sizes are assigned in the
  // opposite order to the one expected below, which shows that the order of assignment does not
  // matter.
  config.appearance.sidebar_width = 240;
  auto appearance_keys = keys_of(codec::encode(config.appearance));
  // With the seven font keys at 0 to 6, the two sizes land at 7 and 8, ahead of wm_status_bar.
  EXPECT_EQ(appearance_keys[7], "sidebar_width");
  EXPECT_EQ(appearance_keys[8], "window_gap");
  EXPECT_EQ(codec::encode(config.appearance)["window_gap"], 0);
}

TEST(SettingsDocumentTest, YamlReadsAnyScalarAsTextAndEmptyValuesAsDefaults) {
  testing::HermeticHome home;
  // One document gathers the lenient cases: numbers and booleans given for text, keys with no
  // value, explicit nulls, partial mappings, and keys that are unknown or differ only in case.
  // None of them may stop the load.
  AppConfig c = from_yaml(
      "keybindings:\n"
      "  git_push: 1\n"
      "  visual_mode: true\n"
      "  escape: ~\n"
      "  prev_change:\n"
      "  next_change: ''\n"
      "  up:\n"
      "  down: []\n"
      "  Escape: ignored\n"
      "  unknown: {nested: [1, 2]}\n"
      "editor:\n"
      "  linux: 5\n"
      "  Linux: misspelt\n"
      "appearance:\n"
      "  agent_font:\n"
      "  terminal_font: {font_size: 14}\n"
      "  sidebar_width: ~\n"
      "  changes_tree_width: 0\n"
      "  preferred_shell: 5\n"
      "  window_gap:\n"
      "  code_line_height: 2\n"
      "  tray_icon_style: purple\n"
      "notifications:\n"
      "  enabled: false\n"
      "git_viewer: {graph_split_percent: 60}\n"
      "agents:\n"
      "  claude-code: {color: '#6B7280'}\n"
      "issue_preferences:\n"
      "  p1: {selected_status_group: null}\n"
      "  p2: {selected_status_group: Todo}\n"
      "web_remote:\n"
      "sandbox: {allowed_domains: [a.example]}\n"
      "conflicts:\n"
      "sharing: {relay_url: 'wss://relay.example.test/ws'}\n"
      "cloud:\n"
      "telemetry_enabled: TRUE\n");
  const KeybindingsConfig& k = c.keybindings;
  EXPECT_EQ(k.git_push, "1");
  EXPECT_EQ(k.visual_mode, "true");
  // For a text field the tilde is kept as a character, since it is a key a user may want to bind.
  // For an optional number such as sidebar_width below, the same tilde means unset.
  EXPECT_EQ(k.escape, "~");
  // A key that is present without a value gives empty text, not the field's default.
  EXPECT_EQ(k.prev_change, "");
  EXPECT_EQ(k.next_change, "");
  // The same holds for lists: up is present but empty, so it ends up with no keys. left does not
  // appear in the text at all, and so keeps its default pair.
  EXPECT_TRUE(k.up.empty());
  EXPECT_TRUE(k.down.empty());
  EXPECT_EQ(k.left, (std::vector<std::string>{"ArrowLeft", "h"}));
  EXPECT_EQ(c.editor.linux, "5");
  // For a nested group an empty value means the group's defaults, as it does for web_remote,
  // conflicts and cloud further down.
  EXPECT_EQ(c.appearance.agent_font, FontConfig{});
  // Only font_size was given; the other three fields are filled from the font defaults.
  EXPECT_EQ(c.appearance.terminal_font, (FontConfig{"", 14, 400, 1.5}));
  EXPECT_FALSE(c.appearance.sidebar_width.has_value());
  // An explicit 0 is a value and stays distinct from an unset size.
  EXPECT_EQ(c.appearance.changes_tree_width, 0u);
  EXPECT_EQ(c.appearance.preferred_shell, "5");
  EXPECT_FALSE(c.appearance.window_gap.has_value());
  // An integer is accepted where a floating-point number is expected. The reverse is not true:
  // 12.5 for a whole-number field is refused in the next test.
  EXPECT_EQ(c.appearance.code_line_height, 2.0);
  // The icon style is plain text with no fixed set of values, so an unfamiliar word is kept as it
  // is.
  EXPECT_EQ(c.appearance.tray_icon_style, "purple");
  EXPECT_EQ(c.notifications, (NotificationsConfig{false, true, true}));
  EXPECT_EQ(c.git_viewer, (GitViewerConfig{60.0, 30.0}));
  EXPECT_EQ(c.agents.at("claude-code"), (AgentDisplayConfig{"#6B7280", ""}));
  EXPECT_FALSE(c.issue_preferences.at("p1").selected_status_group.has_value());
  EXPECT_EQ(c.issue_preferences.at("p2").selected_status_group, "Todo");
  EXPECT_EQ(c.web_remote, WebRemoteConfig{});
  EXPECT_EQ(c.sandbox.allowed_domains, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(c.sandbox.allowed_paths.empty());
  EXPECT_TRUE(c.sandbox.allowed_loopback_ports.empty());  // a file without them still loads
  EXPECT_EQ(c.conflicts.automation, ConflictAutomation::Full);
  EXPECT_EQ(c.sharing.relay_url, "wss://relay.example.test/ws");
  EXPECT_EQ(c.cloud.deployment_url, default_cloud_deployment_url());
  // TRUE in capitals counts as a boolean, but yes does not, as the next test shows.
  EXPECT_TRUE(c.telemetry_enabled);
  EXPECT_EQ(c.repositories.clone_directory, (home.home() / ".vornelith" / "repos").string());

  // Unknown and misspelt keys are gone from what is written back.
  Json written = codec::encode(c);
  // Key names are case-sensitive, so Escape never reached the escape field. It was skipped as
  // unknown, and saving drops it for good.
  EXPECT_FALSE(written["keybindings"].contains("Escape"));
  EXPECT_FALSE(written["editor"].contains("Linux"));
}

// One fault in any group makes the decoder throw, so the caller gets no half-read document. The
// cases mark the limits of the leniency tested above.
TEST(SettingsDocumentTest, FaultsAnywhereFailTheWholeDocument) {
  testing::HermeticHome home;
  struct Case {
    const char* yaml;
    const char* message;  // prefix of the reader's message
  };
  // Positions are counted from 1: in the first case the key takes 17 columns, the colon and the
  // space two more, and the value starts at column 20. The number cases sit just outside the
  // types: 4294967296 is one more than a u32 holds, and 70000 is above the u16 limit of 65535. An
  // explicit null is refused for a group, although a group left empty takes its defaults. A path
  // starting with a tilde is text, not null.
  const Case cases[] = {
      {"telemetry_enabled: yes\n", "invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {"telemetry_enabled:\n", "invalid type: null, expected a boolean"},
      {"agents: 1\nagents: 2\n", "duplicate field `agents` at line 2 column 1"},
      {"appearance:\n  theme_id: a\n  theme_id: b\n", "duplicate field `theme_id`"},
      {"keybindings:\n  escape: a\n  escape: b\n", "duplicate field `escape`"},
      {"appearance: ~\n", "invalid type: null, expected struct AppearanceConfig"},
      {"appearance: ''\n", "invalid type: string \"\", expected struct AppearanceConfig"},
      {"appearance: [a]\n", "invalid type: sequence, expected struct AppearanceConfig"},
      {"appearance:\n  agent_font: null\n", "invalid type: null, expected struct FontConfig"},
      {"appearance:\n  code_font_size: 12.5\n", "invalid type: floating point `12.5`, expected u32"},
      {"appearance:\n  code_font_size: -1\n", "invalid value: integer `-1`, expected u32"},
      {"appearance:\n  code_font_size: 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"appearance:\n  sidebar_width: wide\n", "invalid type: string \"wide\", expected u32"},
      {"keybindings:\n  up: k\n", "invalid type: string \"k\", expected a sequence"},
      {"keybindings:\n  up: ~\n", "invalid type: null, expected a sequence"},
      {"keybindings:\n  escape: [a]\n", "invalid type: sequence, expected a string"},
      {"keybindings:\n  up: [[a]]\n", "invalid type: sequence, expected a string"},
      {"keybindings: null\n", "invalid type: null, expected struct KeybindingsConfig"},
      {"editor:\n  linux: [a]\n", "invalid type: sequence, expected a string"},
      {"web_remote:\n  port: 70000\n", "invalid value: integer `70000`, expected u16"},
      {"web_remote:\n  port: -1\n", "invalid value: integer `-1`, expected u16"},
      {"web_remote:\n  port: 9800.5\n", "invalid type: floating point `9800.5`, expected u16"},
      {"sandbox:\n  allowed_paths: ~/.x\n", "invalid type: string \"~/.x\", expected a sequence"},
      {"conflicts:\n  automation: Full\n",
       "unknown variant `Full`, expected one of `full`, `suggest-only`, `off`"},
      {"appearance:\n  installed_themes:\n    - {extension_id: a.b, name: B, publisher: a, themes: []}\n",
       "missing field `version`"},
      {"appearance:\n  installed_themes:\n    - {extension_id: a.b, publisher: a, themes: []}\n",
       "missing field `name`"},
      {"appearance:\n  installed_themes:\n    - {extension_id: a.b, name: B, publisher: a, version: '1',\n"
       "       themes: [{id: a.b/x, label: X, theme_type: dark}]}\n",
       "missing field `file_path`"},
      {"~\n", "invalid type: null, expected struct AppConfig"},
      {"- a\n", "invalid type: sequence, expected struct AppConfig"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    std::string error = yaml_error(c.yaml);
    // Matches only the start of the message, so a case can leave out the position that may follow.
    // The YAML text is printed on failure to show which case broke.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.yaml << " gave: " << error;
  }
  // Port 0 is within the range of the type, so the reader accepts it; only negative numbers and
  // those above 65535 are refused.
  EXPECT_EQ(yaml_error("web_remote:\n  port: 0\n"), "(no error)");
}

// JSON already distinguishes its types, so nothing is converted: the number 5 is refused for
// editor.linux here, while the YAML reader turned it into "5".
TEST(SettingsDocumentTest, JsonFromTheInterfaceTakesOnlyJsonTypes) {
  testing::HermeticHome home;
  struct Case {
    const char* json;
    const char* message;
  };
  // The automation value may be written as an object whose single key is the variant's name, but
  // only with null inside it; {"off": 1} is therefore refused for its content and not for its
  // shape. Variant names are case-sensitive, as in YAML.
  const Case cases[] = {
      {R"({"editor": {"linux": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"telemetry_enabled": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"keybindings": {"escape": null}})", "invalid type: null, expected a string"},
      {R"({"keybindings": {"up": ["a", 1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"keybindings": "x"})", "invalid type: string \"x\", expected struct KeybindingsConfig"},
      {R"({"appearance": null})", "invalid type: null, expected struct AppearanceConfig"},
      {R"({"sandbox": {"allowed_paths": null}})", "invalid type: null, expected a sequence"},
      {R"({"conflicts": {"automation": {"off": 1}}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"conflicts": {"automation": "Off"}})", "unknown variant `Off`"},
  };
  for (const auto& c : cases) {
    std::string error = json_error(c.json);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.json << " gave: " << error;
  }

  // Covers what JSON does allow: the object form of a variant with null inside, a key in the wrong
  // case, and null for an optional size.
  AppConfig c = codec::from_json_text<AppConfig>(
      R"({"conflicts": {"automation": {"suggest-only": null}}, "Telemetry_Enabled": false,
          "skills_telemetry_enabled": false, "appearance": {"sidebar_width": null}})");
  EXPECT_EQ(c.conflicts.automation, ConflictAutomation::SuggestOnly);
  // Still true, which is the default: Telemetry_Enabled is an unknown key, and its false is
  // ignored.
  EXPECT_TRUE(c.telemetry_enabled);
  EXPECT_FALSE(c.skills_telemetry_enabled);
  EXPECT_FALSE(c.diagnostic_mode);
  // The object form is accepted when reading, but the value is written back as a plain string.
  EXPECT_EQ(codec::encode(c)["conflicts"]["automation"], "suggest-only");
}

TEST(SettingsDocumentTest, InstalledThemeRecordsRoundTripUnchanged) {
  testing::HermeticHome home;
  // The two records share an extension id on purpose. The first has an empty version, which is
  // allowed, whereas a version left out altogether is refused.
  AppConfig c = from_yaml(
      "appearance:\n"
      "  installed_themes:\n"
      "    - extension_id: a.b\n"
      "      name: B\n"
      "      publisher: a\n"
      "      version: ''\n"
      "      icon_url: https://x\n"
      "      themes: []\n"
      "    - extension_id: a.b\n"
      "      name: B\n"
      "      publisher: a\n"
      "      version: 1.0\n"
      "      themes:\n"
      "        - {id: a.b/Sepia, label: Sepia, theme_type: sepia, file_path: /t/a.b/Sepia.json}\n");
  const auto& list = c.appearance.installed_themes;
  // Records are kept as a list in file order; a repeated extension id neither merges them nor
  // replaces the earlier one.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].themes.empty());
  // The unquoted 1.0 keeps its spelling. Had it gone through a number, it could have come back as
  // 1.
  EXPECT_EQ(list[1].version, "1.0");
  EXPECT_EQ(list[1].themes[0].theme_type, "sepia");
  Json written = codec::encode(c.appearance.installed_themes);
  // icon_url is not part of the record, so it is read past and not written again.
  EXPECT_FALSE(written[0].contains("icon_url"));
  EXPECT_EQ(keys_of(written[1]), (std::vector<std::string>{"extension_id", "name", "publisher", "version", "themes"}));
  EXPECT_EQ(from_yaml(config_to_yaml(c)), c);
}

TEST(SettingsDocumentTest, JsonReadThenYamlWrittenReadsBackTheSameDocument) {
  testing::HermeticHome home;
  AppConfig c;
  // These texts are ones YAML could take for null, a boolean, a number or nothing at all. Each has
  // to come back as the same characters, whatever quoting the writer needs for that.
  c.keybindings.escape = "~";
  c.keybindings.prev_change = "null";
  c.keybindings.next_change = "true";
  c.keybindings.git_push = "1";
  c.keybindings.visual_mode = "";
  // The list is emptied on purpose. It has to be written as an empty list, since leaving the key
  // out would bring the default keys back on reading.
  c.keybindings.up = {};
  c.appearance.preferred_shell = "";
  c.appearance.mono_font = "Fira Code";
  c.appearance.code_line_height = 1.25;
  c.git_viewer.graph_split_percent = 60;
  c.agents["codex"] = {"#fff", "C"};
  c.issue_preferences["p"] = {std::string("In progress")};
  // The repeated name checks that the list keeps its duplicates.
  c.sandbox.env_passthrough = {"A", "A"};
  c.conflicts.automation = ConflictAutomation::Off;
  AppConfig via_json = codec::from_json_text<AppConfig>(codec::to_json_text(c));
  EXPECT_EQ(via_json, c);
  std::string text = config_to_yaml(c);
  // The field was assigned the integer 60, but it holds a floating-point number and is written
  // with its decimal point.
  EXPECT_NE(text.find("graph_split_percent: 60.0"), std::string::npos) << text;
  EXPECT_EQ(from_yaml(text), c);
  // YAML can spell a number that JSON cannot carry; the document refuses it, naming the key.
  c.git_viewer.detail_split_percent = std::numeric_limits<double>::infinity();
  text = config_to_yaml(c);
  ASSERT_NE(text.find("detail_split_percent: .inf"), std::string::npos) << text;
  try {
    from_yaml(text);
    ADD_FAILURE() << "infinity read";
  } catch (const codec::DecodeError& e) {
    // The error carries the dotted path from the top of the document to the field, which tells a
    // user which line of the settings file to mend.
    EXPECT_EQ(e.path, "git_viewer.detail_split_percent");
  }
}

}  // namespace
}  // namespace vornelith::settings
