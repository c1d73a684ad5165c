/*
 * Nested plain structs hold the settings, with defaults as member initialisers, and each struct's
 * static fields() pairs key texts with member pointers and flags. The generic codec walks these
 * lists to encode or decode a record, so the structs carry no reading or writing code of their
 * own. AppConfig, the last struct, joins the sections by value, and config_file.cpp turns the
 * whole into YAML and back. ConflictAutomation is an enum without fields(), so it gets a name
 * table and a codec specialisation after the structs. A new setting needs a member, a default and
 * an entry in fields().
 */
#pragma once
// The user settings document AppConfig and its sections, as kept in config.yaml and exchanged
// with the interface as JSON. Every record declares its keys once, in written order; absent keys
// take the defaults below. The settings layer stores values only: it bounds, checks and resolves
// nothing.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::settings {

// AppearanceConfig takes its defaults from the functions below and not from these constants, so a
// change here reaches a new document only through what those functions return.
inline constexpr std::string_view kDefaultThemeId = "vornelith-dark";
inline constexpr std::string_view kDefaultThemeRegistryUrl = "https://open-vsx.org";
inline constexpr std::string_view kDefaultTrayIconStyle = "color";

// Called from default member initialisers, so they run again for each record built without a value
// for that member. An exception from one of them would come out of a plain AppConfig{}, which
// load_config also uses when there is no file.
std::string default_theme_id();
std::string default_theme_registry_url();
std::string default_tray_icon_style();
// <home>/.vornelith/repos, with "~" in place of the home directory when there is none. Not created.
std::string default_clone_directory();
// The build's sharing relay (CMake cache variable VORNELITH_SHARING_RELAY_URL, empty by default)
// and cloud backend deployment (VORNELITH_CONVEX_URL).
std::string default_sharing_relay_url();
std::string default_cloud_deployment_url();

// ----- appearance ------------------------------------------------------------------------------

struct FontConfig {
  // Member order matters here: move_legacy_code_font fills this record with positional braces.
  // Swapping font_size and font_weight, both uint32_t, would still compile and would exchange the
  // two values.
  std::string font;
  // move_legacy_code_font repeats 12, 400 and 1.5 as literals to recognise a record that nobody
  // has set. With a default of 13 here alone, a fresh record would look customised and the old
  // code font would not be moved into it.
  uint32_t font_size = 12;
  uint32_t font_weight = 400;
  double line_height = 1.5;

  static constexpr std::string_view kRecordName = "FontConfig";
  // A member missing from this list would still take part in operator== but would have no key, so
  // its value would be lost between a save and the next load.
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    return codec::field_list(field("font", &FontConfig::font, kDefault),
                           field("font_size", &FontConfig::font_size, kDefault),
                           field("font_weight", &FontConfig::font_weight, kDefault),
                           field("line_height", &FontConfig::line_height, kDefault));
  }
  // Compares line_height exactly, without tolerance; a NaN there would make a record unequal even
  // to its own copy.
  bool operator==(const FontConfig&) const = default;
};

// One colour theme of an installed extension; every key is required.
struct InstalledThemeConfig {
  std::string id;
  std::string label;
  std::string theme_type;
  std::string file_path;

  static constexpr std::string_view kRecordName = "InstalledThemeConfig";
  static constexpr auto fields() {
    using codec::field;
    // Passing no flags is what makes these keys required, in contrast to kDefault in the other
    // records. An absent label is therefore not quietly read as an empty string.
    return codec::field_list(field("id", &InstalledThemeConfig::id), field("label", &InstalledThemeConfig::label),
                           field("theme_type", &InstalledThemeConfig::theme_type),
                           field("file_path", &InstalledThemeConfig::file_path));
  }
  bool operator==(const InstalledThemeConfig&) const = default;
};

// One installed colour-theme extension; every key is required.
struct InstalledThemeExtensionConfig {
  std::string extension_id;
  std::string name;
  std::string publisher;
  std::string version;
  std::vector<InstalledThemeConfig> themes;

  static constexpr std::string_view kRecordName = "InstalledThemeExtensionConfig";
  static constexpr auto fields() {
    using codec::field;
    using T = InstalledThemeExtensionConfig;
    // The themes key must be present even for an extension without themes, where it holds an empty
    // list. The list of extensions in AppearanceConfig is the optional part; an entry inside it
    // has to be complete.
    return codec::field_list(field("extension_id", &T::extension_id), field("name", &T::name),
                           field("publisher", &T::publisher), field("version", &T::version),
                           field("themes", &T::themes));
  }
  bool operator==(const InstalledThemeExtensionConfig&) const = default;
};

struct AppearanceConfig {
  // This and the three code_ values are the older single code font. They stay declared so that
  // files still carrying them can be read; loading copies them into the font records below that
  // are still at their defaults, then resets these four.
  std::string mono_font;
  uint32_t code_font_size = 12;
  uint32_t code_font_weight = 400;
  double code_line_height = 1.5;
  FontConfig agent_font;
  FontConfig terminal_font;
  FontConfig diff_font;
  // In the optional sizes an unset value differs from 0: unset leaves the key out of the written
  // document, while 0 is a stored size like any other. Code that reads them has to supply its own
  // size for the unset case.
  std::optional<uint32_t> sidebar_width;
  std::optional<uint32_t> changes_tree_width;
  std::optional<uint32_t> pr_file_tree_width;
  std::optional<uint32_t> pr_checklist_width;
  std::optional<uint32_t> pr_thread_detail_height;
  std::optional<uint32_t> pr_description_height;
  std::optional<uint32_t> pr_thread_bar_width;
  std::optional<uint32_t> issue_detail_width;
  std::optional<uint32_t> excavator_sidebar_width;
  std::optional<uint32_t> sharing_sidebar_width;
  std::optional<uint32_t> shell_panel_height;
  std::optional<std::string> preferred_shell;
  std::optional<uint32_t> window_gap;
  bool wm_status_bar = true;
  bool tray_enabled = true;
  std::string tray_icon_style = default_tray_icon_style();
  bool close_to_tray = false;
  bool show_minimize_button = false;
  bool show_maximize_button = false;
  std::string theme_id = default_theme_id();
  std::string theme_registry_url = default_theme_registry_url();
  std::vector<InstalledThemeExtensionConfig> installed_themes;

  static constexpr std::string_view kRecordName = "AppearanceConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault, codec::kSkipNone;
    using T = AppearanceConfig;
    // The two flags cover opposite directions and belong together. kSkipNone omits an unset value
    // when writing, and kDefault accepts the missing key when reading, so an unset sidebar_width
    // comes back unset.
    constexpr unsigned kUnset = kDefault | kSkipNone;  // left out while unset
    return codec::field_list(
        field("mono_font", &T::mono_font, kDefault), field("code_font_size", &T::code_font_size, kDefault),
        field("code_font_weight", &T::code_font_weight, kDefault),
        field("code_line_height", &T::code_line_height, kDefault), field("agent_font", &T::agent_font, kDefault),
        field("terminal_font", &T::terminal_font, kDefault), field("diff_font", &T::diff_font, kDefault),
        field("sidebar_width", &T::sidebar_width, kUnset),
        field("changes_tree_width", &T::changes_tree_width, kUnset),
        field("pr_file_tree_width", &T::pr_file_tree_width, kUnset),
        field("pr_checklist_width", &T::pr_checklist_width, kUnset),
        field("pr_thread_detail_height", &T::pr_thread_detail_height, kUnset),
        field("pr_description_height", &T::pr_description_height, kUnset),
        field("pr_thread_bar_width", &T::pr_thread_bar_width, kUnset),
        field("issue_detail_width", &T::issue_detail_width, kUnset),
        field("excavator_sidebar_width", &T::excavator_sidebar_width, kUnset),
        field("sharing_sidebar_width", &T::sharing_sidebar_width, kUnset),
        field("shell_panel_height", &T::shell_panel_height, kUnset),
        field("preferred_shell", &T::preferred_shell, kUnset), field("window_gap", &T::window_gap, kUnset),
        field("wm_status_bar", &T::wm_status_bar, kDefault), field("tray_enabled", &T::tray_enabled, kDefault),
        field("tray_icon_style", &T::tray_icon_style, kDefault), field("close_to_tray", &T::close_to_tray, kDefault),
        field("show_minimize_button", &T::show_minimize_button, kDefault),
        field("show_maximize_button", &T::show_maximize_button, kDefault),
        field("theme_id", &T::theme_id, kDefault), field("theme_registry_url", &T::theme_registry_url, kDefault),
        field("installed_themes", &T::installed_themes, kDefault));
  }
  bool operator==(const AppearanceConfig&) const = default;
};

// ----- keybindings -----------------------------------------------------------------------------

// Key texts as the interface binds them; nothing here interprets or validates them.
struct KeybindingsConfig {
  // The one binding with an empty default; code that needs a modifier has to handle the empty
  // text.
  std::string modifier_key;
  std::string prev_change = ",";
  std::string next_change = ".";
  std::string visual_mode = "v";
  std::string escape = "Escape";
  // The movement keys and yank are lists because several keys may trigger one action: up answers
  // to both the arrow key and "k".
  std::vector<std::string> up = {"ArrowUp", "k"};
  std::vector<std::string> down = {"ArrowDown", "j"};
  std::vector<std::string> left = {"ArrowLeft", "h"};
  std::vector<std::string> right = {"ArrowRight", "l"};
  // The first entry is a single space, the text of the space bar. Trimming key texts would turn it
  // into an empty string and lose the binding.
  std::vector<std::string> yank = {" ", "y"};
  std::string chat_scroll_up = "k";
  std::string chat_scroll_down = "j";
  std::string new_session = "s";
  // Defaults may repeat between fields: "k" also stands in up, chat_scroll_up and wm_dir_up. A
  // uniqueness check over the whole record would refuse its own defaults.
  std::string new_checkpoint = "k";
  std::string inject_context = "i";
  std::string wm_new_shell = "`";
  // One backslash once the C++ escape is resolved.
  std::string wm_cycle_layout = "\\";
  std::string wm_focus_prev = "[";
  std::string wm_focus_next = "]";
  std::string wm_swap_master = "Enter";
  std::string wm_scroll_left = "h";
  std::string wm_scroll_right = "l";
  // This and the next two hold modifier names joined by "+", kept as plain text. Nothing in this
  // record ties the word "mod" to modifier_key.
  std::string wm_focus_mod = "mod";
  std::string wm_resize_mod = "mod+shift";
  std::string wm_swap_mod = "mod+alt";
  std::string wm_dir_left = "h";
  std::string wm_dir_right = "l";
  std::string wm_dir_up = "k";
  std::string wm_dir_down = "j";
  std::string git_push = "p";
  std::string git_integrate = "m";
  std::string git_update = "u";

  static constexpr std::string_view kRecordName = "KeybindingsConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    using T = KeybindingsConfig;
    // The key text and the member pointer of an entry must be kept in step by hand. Pairing "up"
    // with &T::down would compile, since both are lists of strings, and would silently cross the
    // two bindings.
    return codec::field_list(
        field("modifier_key", &T::modifier_key, kDefault), field("prev_change", &T::prev_change, kDefault),
        field("next_change", &T::next_change, kDefault), field("visual_mode", &T::visual_mode, kDefault),
        field("escape", &T::escape, kDefault), field("up", &T::up, kDefault), field("down", &T::down, kDefault),
        field("left", &T::left, kDefault), field("right", &T::right, kDefault), field("yank", &T::yank, kDefault),
        field("chat_scroll_up", &T::chat_scroll_up, kDefault),
        field("chat_scroll_down", &T::chat_scroll_down, kDefault),
        field("new_session", &T::new_session, kDefault), field("new_checkpoint", &T::new_checkpoint, kDefault),
        field("inject_context", &T::inject_context, kDefault), field("wm_new_shell", &T::wm_new_shell, kDefault),
        field("wm_cycle_layout", &T::wm_cycle_layout, kDefault),
        field("wm_focus_prev", &T::wm_focus_prev, kDefault), field("wm_focus_next", &T::wm_focus_next, kDefault),
        field("wm_swap_master", &T::wm_swap_master, kDefault),
        field("wm_scroll_left", &T::wm_scroll_left, kDefault),
        field("wm_scroll_right", &T::wm_scroll_right, kDefault), field("wm_focus_mod", &T::wm_focus_mod, kDefault),
        field("wm_resize_mod", &T::wm_resize_mod, kDefault), field("wm_swap_mod", &T::wm_swap_mod, kDefault),
        field("wm_dir_left", &T::wm_dir_left, kDefault), field("wm_dir_right", &T::wm_dir_right, kDefault),
        field("wm_dir_up", &T::wm_dir_up, kDefault), field("wm_dir_down", &T::wm_dir_down, kDefault),
        field("git_push", &T::git_push, kDefault), field("git_integrate", &T::git_integrate, kDefault),
        field("git_update", &T::git_update, kDefault));
  }
  bool operator==(const KeybindingsConfig&) const = default;
};

// ----- workspace sections ----------------------------------------------------------------------

struct AgentDisplayConfig {
  // Both texts start empty, and no length is enforced, so display_letter can hold more than one
  // character. The records are the values of the agents map in AppConfig.
  std::string color;
  std::string display_letter;

  static constexpr std::string_view kRecordName = "AgentDisplayConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    return codec::field_list(field("color", &AgentDisplayConfig::color, kDefault),
                           field("display_letter", &AgentDisplayConfig::display_letter, kDefault));
  }
  bool operator==(const AgentDisplayConfig&) const = default;
};

struct RepositoriesConfig {
  // Computed afresh for every new or read record that lacks it.
  std::string clone_directory = default_clone_directory();

  static constexpr std::string_view kRecordName = "RepositoriesConfig";
  static constexpr auto fields() {
    // The default is worked out only while the key is absent. Once a path has been written under
    // the key, that path is used, even if the home directory has changed since.
    return codec::field_list(codec::field("clone_directory", &RepositoriesConfig::clone_directory, codec::kDefault));
  }
  bool operator==(const RepositoriesConfig&) const = default;
};

struct GitViewerConfig {
  // Two independent shares, not parts of one whole: 45 and 30 do not add up to 100, and changing
  // one does not adjust the other. Values outside 0 to 100 are stored as given.
  double graph_split_percent = 45.0;
  double detail_split_percent = 30.0;

  static constexpr std::string_view kRecordName = "GitViewerConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    return codec::field_list(field("graph_split_percent", &GitViewerConfig::graph_split_percent, kDefault),
                           field("detail_split_percent", &GitViewerConfig::detail_split_percent, kDefault));
  }
  bool operator==(const GitViewerConfig&) const = default;
};

struct NotificationsConfig {
  // Independent of the two flags below: switching it off leaves them as they are, so the earlier
  // choice is still there when it is switched on again. Code that notifies has to combine the
  // flags itself.
  bool enabled = true;
  bool on_task_complete = true;
  bool on_permission_needed = true;

  static constexpr std::string_view kRecordName = "NotificationsConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    using T = NotificationsConfig;
    return codec::field_list(field("enabled", &T::enabled, kDefault),
                           field("on_task_complete", &T::on_task_complete, kDefault),
                           field("on_permission_needed", &T::on_permission_needed, kDefault));
  }
  bool operator==(const NotificationsConfig&) const = default;
};

// The program chosen per operating system; the terminal, merge tool and editor sections share it.
template <class Tag>
struct OsProgramConfig {
  std::string macos;
  // GCC and Clang on Linux predefine linux as a macro with the value 1 when GNU extensions are on
  // (-std=gnu++20). This member then fails to compile unless the build uses the strict standard
  // mode or the macro is undefined first.
  std::string linux;
  std::string windows;

  // Tag supplies nothing but this name and is not stored. It also makes each instantiation a type
  // of its own, so a TerminalConfig cannot be assigned to an EditorConfig by mistake although
  // their members match.
  static constexpr std::string_view kRecordName = Tag::kName;
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    return codec::field_list(field("macos", &OsProgramConfig::macos, kDefault),
                           field("linux", &OsProgramConfig::linux, kDefault),
                           field("windows", &OsProgramConfig::windows, kDefault));
  }
  bool operator==(const OsProgramConfig&) const = default;
};
// A further section of this shape needs just another tag with a kName and an alias; the members,
// the keys and the comparison come from the template.
struct TerminalTag {
  static constexpr std::string_view kName = "TerminalConfig";
};
struct MergeToolTag {
  static constexpr std::string_view kName = "MergeToolConfig";
};
struct EditorTag {
  static constexpr std::string_view kName = "EditorConfig";
};
using TerminalConfig = OsProgramConfig<TerminalTag>;
using MergeToolConfig = OsProgramConfig<MergeToolTag>;
using EditorConfig = OsProgramConfig<EditorTag>;

struct IssuePreferences {
  // While unset, its key is left out, so the whole record can be written without a single key and
  // still reads back equal.
  std::optional<std::string> selected_status_group;

  static constexpr std::string_view kRecordName = "IssuePreferences";
  static constexpr auto fields() {
    return codec::field_list(codec::field("selected_status_group", &IssuePreferences::selected_status_group,
                                        codec::kDefault | codec::kSkipNone));
  }
  bool operator==(const IssuePreferences&) const = default;
};

// ----- web remote, sandbox, conflicts ----------------------------------------------------------

struct WebRemoteConfig {
  bool enabled = false;
  // The type limits it to 0 through 65535. Port 0 is not refused here, so code that opens the port
  // has to decide what it means.
  uint16_t port = 9800;
  std::string username;
  // The plain password in memory; the settings file holds it protected (config_file.cpp).
  std::string password;

  static constexpr std::string_view kRecordName = "WebRemoteConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    using T = WebRemoteConfig;
    // To this list the password is a text like the others, so the generic encoding carries it as
    // it stands in memory. The protected form is put in by config_to_yaml, so a writer of the
    // settings file has to go through that function.
    return codec::field_list(field("enabled", &T::enabled, kDefault), field("port", &T::port, kDefault),
                           field("username", &T::username, kDefault), field("password", &T::password, kDefault));
  }
  bool operator==(const WebRemoteConfig&) const = default;
};

struct SandboxConfig {
  // Loading drops entries of this list and the next that match the legacy tables in
  // config_file.cpp, whoever added them. "~/.ssh" disappears at the next load, while
  // "~/.ssh/config" stays.
  std::vector<std::string> allowed_paths;
  std::vector<std::string> allowed_domains;
  // Ports of the host's loopback a sandboxed agent may reach, directly and through its proxy,
  // beside the tool server's and its session's development server's.
  std::vector<uint16_t> allowed_loopback_ports;
  std::vector<std::string> env_passthrough;

  static constexpr std::string_view kRecordName = "SandboxConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    using T = SandboxConfig;
    return codec::field_list(field("allowed_paths", &T::allowed_paths, kDefault),
                           field("allowed_domains", &T::allowed_domains, kDefault),
                           field("allowed_loopback_ports", &T::allowed_loopback_ports, kDefault),
                           field("env_passthrough", &T::env_passthrough, kDefault));
  }
  bool operator==(const SandboxConfig&) const = default;
};

// A new enumerator also needs an entry in kEnumNames below, which holds the text it is written as.
enum class ConflictAutomation { Full, SuggestOnly, Off };

struct ConflictsConfig {
  // A file without this key, or without the whole section, means full automation and not Off.
  ConflictAutomation automation = ConflictAutomation::Full;

  static constexpr std::string_view kRecordName = "ConflictsConfig";
  static constexpr auto fields() {
    return codec::field_list(codec::field("automation", &ConflictsConfig::automation, codec::kDefault));
  }
  bool operator==(const ConflictsConfig&) const = default;
};

// ----- outside services ------------------------------------------------------------------------

// Where the program reaches the services it does not run itself, for a user who runs their own.
// Read at start-up.
struct SharingConfig {
  // A file without the key follows the build that reads it, while a stored URL takes precedence
  // over the build's default.
  std::string relay_url = default_sharing_relay_url();

  static constexpr std::string_view kRecordName = "SharingConfig";
  static constexpr auto fields() {
    // A plain std::tuple, where the sections above call field_list; code that walks fields() has
    // to accept both.
    return std::make_tuple(codec::field("relay_url", &SharingConfig::relay_url, codec::kDefault));
  }
  bool operator==(const SharingConfig&) const = default;
};

struct CloudConfig {
  std::string deployment_url = default_cloud_deployment_url();

  static constexpr std::string_view kRecordName = "CloudConfig";
  static constexpr auto fields() {
    return std::make_tuple(codec::field("deployment_url", &CloudConfig::deployment_url, codec::kDefault));
  }
  bool operator==(const CloudConfig&) const = default;
};

// ----- the document ----------------------------------------------------------------------------

struct AppConfig {
  // The sections are held by value, so copying AppConfig gives an independent snapshot: later
  // changes to the original do not show in the copy.
  AppearanceConfig appearance;
  KeybindingsConfig keybindings;
  // std::map iterates in key order, so the order in which agents were added is not kept.
  std::map<std::string, AgentDisplayConfig> agents;
  RepositoriesConfig repositories;
  // This default also applies to an existing file that lacks the key, which then reads as enabled.
  // The same holds for skills_telemetry_enabled, a separate switch that this one does not govern.
  bool telemetry_enabled = true;
  bool diagnostic_mode = false;
  GitViewerConfig git_viewer;
  NotificationsConfig notifications;
  WebRemoteConfig web_remote;
  TerminalConfig terminal;
  MergeToolConfig merge_tool;
  EditorConfig editor;
  bool skills_telemetry_enabled = true;
  std::map<std::string, IssuePreferences> issue_preferences;
  SandboxConfig sandbox;
  ConflictsConfig conflicts;
  SharingConfig sharing;
  CloudConfig cloud;

  static constexpr std::string_view kRecordName = "AppConfig";
  static constexpr auto fields() {
    using codec::field, codec::kDefault, codec::kSkipEmpty;
    using T = AppConfig;
    // issue_preferences alone carries kSkipEmpty, which leaves out its key while the map is empty.
    // It needs kDefault as well, or a document saved with an empty map would lack a required key
    // when read again.
    return codec::field_list(
        field("appearance", &T::appearance, kDefault), field("keybindings", &T::keybindings, kDefault),
        field("agents", &T::agents, kDefault), field("repositories", &T::repositories, kDefault),
        field("telemetry_enabled", &T::telemetry_enabled, kDefault),
        field("diagnostic_mode", &T::diagnostic_mode, kDefault), field("git_viewer", &T::git_viewer, kDefault),
        field("notifications", &T::notifications, kDefault), field("web_remote", &T::web_remote, kDefault),
        field("terminal", &T::terminal, kDefault), field("merge_tool", &T::merge_tool, kDefault),
        field("editor", &T::editor, kDefault),
        field("skills_telemetry_enabled", &T::skills_telemetry_enabled, kDefault),
        field("issue_preferences", &T::issue_preferences, kDefault | kSkipEmpty),
        field("sandbox", &T::sandbox, kDefault), field("conflicts", &T::conflicts, kDefault),
        field("sharing", &T::sharing, kDefault), field("cloud", &T::cloud, kDefault));
  }
  // Compares the sections recursively. If a new section type had no operator== of its own, this
  // one would become deleted and comparisons of AppConfig would stop compiling.
  bool operator==(const AppConfig&) const = default;
};

}  // namespace vornelith::settings

namespace vornelith::codec {

// The size is written out and must grow with the enum. A 4 with three entries would compile, but
// the spare element would pair Full with an empty name. Both specialisations must come before any
// code that makes the compiler instantiate the codec for this enum.
template <>
inline constexpr std::array<std::pair<settings::ConflictAutomation, std::string_view>, 3>
    kEnumNames<settings::ConflictAutomation> = {{{settings::ConflictAutomation::Full, "full"},
                                                 {settings::ConflictAutomation::SuggestOnly, "suggest-only"},
                                                 {settings::ConflictAutomation::Off, "off"}}};

// Written as its text; read from its text or, from JSON, from an object holding exactly one key
// that names the value, with null as that key's value ({"full": null}).
template <>
struct Codec<settings::ConflictAutomation> {
  // The name is copied into a std::string, so the JSON value owns its text.
  static Json encode(settings::ConflictAutomation v) { return std::string(enum_name(v)); }
  static settings::ConflictAutomation decode(const Json& v);
  static std::string expected() { return "enum ConflictAutomation"; }
};

}  // namespace vornelith::codec
