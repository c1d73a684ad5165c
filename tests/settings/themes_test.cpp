// Colour themes against a fake registry on 127.0.0.1 and package files made by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "settings/config_file.hpp"
#include "settings/themes.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "zip_archive.hpp"

namespace vornelith::settings {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;
using testing::make_zip;

// Exercises theme search, extension details, installing and loading against a loopback server
// whose answers are plain fixture members. A test sets those members, makes a call, then checks
// the result, the requests the server recorded and the files on disk. Installing downloads
// package_ as a ZIP and writes theme files below the themes directory; load_theme_json reads them
// back and merges in the files they include. The last two tests check merging and comment
// stripping on their own, without server or disk. Failures are compared as display text, with "(no
// error)" standing for a call that succeeded.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.display();
  }
  return "(no error)";
}

// Lists direct children only, files and directories alike. A set makes the unspecified directory
// order irrelevant, and comparing it whole also catches left-over entries. A missing directory
// throws.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Deliberately not strict JSON: it has a line comment, a block comment across two lines and
// trailing commas. The link value contains // inside a string, which must survive the stripping.
const char* kDarkTheme = R"JSON({
  // The main theme; it includes its base.
  "name": "Dark+ (default)",
  "include": "./dark_vs.json",
  "colors": {
    "editor.background": "#1e1e1e", /* block
       comment */
    "link": "https://example.com/a//b",
  },
  "tokenColors": [{"scope": "own"},],
})JSON";
// Sets editor.background again, so a merge in the wrong direction would show. Its include names
// base.json with no directory, although the package stores that file in a subdirectory.
const char* kDarkVs = R"({"colors": {"editor.background": "#000000", "editor.foreground": "#d4d4d4"},
  "include": "base.json", "tokenColors": [{"scope": "vs1"}, {"scope": "vs2"}], "type": "dark"})";
// The end of the include chain. Its name must lose to the one in the main theme.
const char* kBase = R"({"colors": {"base.only": "#111111"}, "semanticHighlighting": true, "name": "Base"})";

class ThemesTest : public ::testing::Test {
 protected:
  // The handler reads reply members that are declared after registry_, so no request may be sent
  // until construction is complete.
  ThemesTest()
      : registry_([this](const HttpExchange& ex) { return route(ex); }) {
    http::ClientConfig config;
    // The fake registry speaks plain HTTP. The exception covers loopback only, so other http
    // addresses are still refused, as the search and readme tests check.
    config.allow_plain_http_to_loopback = true;
    client_ = std::make_unique<http::Client>(config);
  }

  // Replies are built from the members at the time of each request, so a test can change them
  // between two calls. Search is matched by prefix because a query string follows; the other
  // targets must match exactly, and the rest get a 404.
  HttpReply route(const HttpExchange& ex) {
    const std::string& t = ex.target;
    if (t.rfind("/api/-/search", 0) == 0) return {search_status_, {}, search_body_};
    if (t == "/api/pub/ext") return {200, {}, detail_body_};
    if (t == "/manifest.json") return {manifest_status_, {}, manifest_body_};
    // The last byte is not valid UTF-8, which the readme test relies on.
    if (t == "/readme.md") return {200, {}, "# Readme \xff"};
    if (t == "/pkg.vsix") return {200, {}, package_};
    return {404, {}, "not here"};
  }

  std::string url(const std::string& path) const { return registry_.url(path); }
  // Downloads whatever package_ holds at that moment, so it must be set before the call.
  std::vector<InstalledThemeInfo> install(const std::vector<ThemeContribution>& themes,
                                          const std::string& id = "pub.ext") {
    return install_theme_extension(*client_, url("/pkg.vsix"), id, themes);
  }

  testing::HermeticHome home_;
  LoopbackHttpServer registry_;
  std::unique_ptr<http::Client> client_;
  int search_status_ = 200;
  std::string search_body_ = R"({"extensions": []})";
  // An empty object has no files, so a detail request fails until a test fills this in.
  std::string detail_body_ = "{}";
  int manifest_status_ = 200;
  std::string manifest_body_ = "{}";
  std::string package_;
};

TEST_F(ThemesTest, SearchEncodesTheQueryAndMapsTheHits) {
  // Four hits, of which two have a download address. The entries without files or without
  // files.download cannot be installed and are left out of the results.
  search_body_ = R"({"extensions": [
    {"name": "one", "namespace": "pub", "displayName": "One", "description": "d", "downloadCount": 7,
     "version": "1.2.0", "averageRating": 4.5, "reviewCount": 3, "verified": true, "unknown": [1],
     "files": {"download": "https://r/one.vsix", "icon": "https://r/one.png"}},
    {"name": "bare", "namespace": "pub", "files": {"download": "https://r/bare.vsix"}},
    {"name": "nofiles", "namespace": "pub"},
    {"name": "nodownload", "namespace": "pub", "files": {"icon": "https://r/i.png"}}]})";
  testing::LogCapture logs;
  // The base address ends in three slashes and the recorded target still starts with a single one,
  // so trailing slashes are trimmed. The & in the query becomes %26; left as it is, it would end
  // the query parameter early.
  auto results = search_registry_themes(*client_, "dark & blue", url("///"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(registry_.exchanges().at(0).target,
            "/api/-/search?query=dark%20%26%20blue&category=Themes&size=50&sortBy=downloadCount&sortOrder=desc");
  EXPECT_EQ(registry_.exchanges().at(0).header("accept"), "application/json");
  EXPECT_TRUE(logs.contains("Theme search for 'dark & blue': 2 results"));
  EXPECT_EQ(codec::encode(results[0]),
            Json::parse(R"({"extension_id": "pub.one", "name": "one", "namespace": "pub", "description": "d",
                "download_count": 7, "download_url": "https://r/one.vsix", "themes": [], "display_name": "One",
                "icon_url": "https://r/one.png", "average_rating": 4.5, "review_count": 3, "version": "1.2.0",
                "verified": true})"));
  // A hit with only the required fields: the display name falls back to the name, the count to 0,
  // the description to an empty string and verified to false, while the other optional fields
  // become null.
  EXPECT_EQ(codec::encode(results[1]),
            Json::parse(R"({"extension_id": "pub.bare", "name": "bare", "namespace": "pub", "description": "",
                "download_count": 0, "download_url": "https://r/bare.vsix", "themes": [], "display_name": "bare",
                "icon_url": null, "average_rating": null, "review_count": null, "version": null,
                "verified": false})"));

  struct Case {
    int status;
    std::string body;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {200, "{}", "Internal error: Failed to parse search response: missing field `extensions`"},
      {200, R"({"extensions": [{"name": "x"}]})", "Internal error: Failed to parse search response: missing field "
                                                  "`namespace`"},
      {500, "", "Internal error: Registry returned HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    search_status_ = c.status;
    search_body_ = c.body;
    std::string m = message_of([&] { search_registry_themes(*client_, "x", url("")); });
    EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
  }
  // Nothing listens on this port, so the connection itself fails. The message must name the
  // address that was tried.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  std::string m = message_of([&] { search_registry_themes(*client_, "x", closed); });
  EXPECT_EQ(m.rfind("Internal error: Registry search request failed: error sending request for url (" + closed, 0), 0u)
      << m;
  // Only https leaves the program, whatever address the registry setting holds.
  m = message_of([&] { search_registry_themes(*client_, "x", std::string("http://registry.example")); });
  // "builder error" instead of "error sending request" shows that the address was refused while
  // the request was being built, before any connection.
  EXPECT_EQ(m.rfind("Internal error: Registry search request failed: builder error", 0), 0u) << m;
}

TEST_F(ThemesTest, DetailTakesItsThemesFromTheManifest) {
  // The raw string is cut open to insert addresses, because the server's port is known only at run
  // time.
  detail_body_ = R"({"publishedBy": {"loginName": "pubber"}, "license": "MIT", "categories": ["Themes"],
    "files": {"download": ")" + url("/pkg.vsix") + R"(", "manifest": ")" + url("/manifest.json") +
                 R"(", "readme": ")" + url("/readme.md") + R"("}})";
  manifest_body_ = R"({"name": "ext", "contributes": {"themes": [
    {"label": "L", "uiTheme": "vs", "path": "./themes/l.json"},
    {"label": "D", "uiTheme": "vs-dark", "path": "./themes/d.json"},
    {"label": "H", "uiTheme": "hc-black", "path": "./themes/h.json"},
    {"label": "HL", "uiTheme": "hc-light", "path": "./themes/hl.json"},
    {"label": "U", "uiTheme": "HC-BLACK", "path": "./themes/u.json"},
    {"label": "N", "path": "./themes/n.json"},
    {"label": "no path", "uiTheme": "vs"}]}})";
  ExtensionDetail d = get_extension_detail(*client_, "pub", "ext", url("/"));
  EXPECT_EQ(d.extension_id, "pub.ext");
  EXPECT_EQ(d.name, "ext");
  // The detail reply gives no display name, version or publisher display name, so these come from
  // the extension name, the word "unknown" and the login name.
  EXPECT_EQ(d.display_name, "ext");
  EXPECT_EQ(d.version, "unknown");
  EXPECT_EQ(d.publisher_display_name, "pubber");
  EXPECT_EQ(d.license, "MIT");
  EXPECT_EQ(d.readme_url, url("/readme.md"));
  std::vector<std::string> types;
  for (const auto& t : d.themes) types.push_back(t.theme_type);
  // Six of the seven entries remain, since the one without a path is dropped. The match on uiTheme
  // is case-sensitive: "HC-BLACK" is not recognised and becomes dark, as does a missing value.
  EXPECT_EQ(types, (std::vector<std::string>{"light", "dark", "hcDark", "hcLight", "dark", "dark"}));
  EXPECT_EQ(d.themes[0], (ThemeContribution{"L", "light", "./themes/l.json"}));

  // A manifest that cannot be fetched, or that contributes no themes, costs only the theme list;
  // the detail call itself still succeeds.
  manifest_status_ = 404;
  EXPECT_TRUE(get_extension_detail(*client_, "pub", "ext", url("")).themes.empty());
  manifest_status_ = 200;
  manifest_body_ = R"({"name": "ext"})";
  EXPECT_TRUE(get_extension_detail(*client_, "pub", "ext", url("")).themes.empty());

  detail_body_ = R"({"files": {"manifest": ")" + url("/manifest.json") + R"("}})";
  size_t before = registry_.exchanges().size();
  EXPECT_EQ(message_of([&] { get_extension_detail(*client_, "pub", "ext", url("")); }),
            "Internal error: Extension has no download URL");
  // The manifest is requested before the missing download address is reported, so this failing
  // call makes two requests: the detail and the manifest.
  EXPECT_EQ(registry_.exchanges().back().target, "/manifest.json");
  EXPECT_EQ(registry_.exchanges().size(), before + 2);
  detail_body_ = "{}";
  EXPECT_EQ(message_of([&] { get_extension_detail(*client_, "pub", "ext", url("")); }),
            "Internal error: Extension has no files");
  // The server has no route for this extension and answers 404. For the detail request itself,
  // unlike the manifest, that is an error.
  EXPECT_EQ(message_of([&] { get_extension_detail(*client_, "pub", "missing", url("")); }),
            "Internal error: Extension detail returned HTTP 404 Not Found");
}

TEST_F(ThemesTest, ReadmeIsFetchedOnlyFromAllowedAddresses) {
  // The invalid byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, instead of failing the
  // whole readme.
  EXPECT_EQ(fetch_extension_readme(*client_, url("/readme.md")), "# Readme \xEF\xBF\xBD");
  // The scheme is compared exactly, so upper-case HTTPS is refused as well, and so is an address
  // with only one slash.
  for (const std::string bad : {"http://example.com/readme.md", "HTTPS://example.com/readme.md", "https:/"}) {
    EXPECT_EQ(message_of([&] { fetch_extension_readme(*client_, bad); }),
              "Internal error: Only HTTPS URLs are allowed for registry operations");
  }
  EXPECT_EQ(message_of([&] { fetch_extension_readme(*client_, url("/nothing")); }),
            "Internal error: README fetch returned HTTP 404 Not Found");
  // Only /readme.md and /nothing reached the server.
  EXPECT_EQ(registry_.exchanges().size(), 2u);
}

TEST_F(ThemesTest, InstallWritesThemesWithTheirCompanionsAndLoadMergesTheIncludes) {
  // light.json lies at the top of the archive, not below extension/. A theme path is tried with
  // that prefix first and then without it, so the file is still found.
  package_ = make_zip({{"extension/package.json", "{}"},
                       {"extension/themes/dark.json", kDarkTheme},
                       {"extension/themes/dark_vs.json", kDarkVs},
                       {"extension/themes/sub/base.json", kBase},
                       {"extension/themes/notes.md", "not json"},
                       {"extension/other/unrelated.json", "{}"},
                       {"light.json", R"({"name": "Light", "colors": {}})"}});
  testing::LogCapture logs;
  auto installed = install({{"Dark+ (default)", "dark", "./themes/dark.json"},
                            {"Missing", "dark", "./themes/missing.json"},
                            {"Light", "light", "./light.json"}});
  const stdfs::path dir = themes_dir() / "pub.ext";
  // A theme missing from the archive is logged and skipped. The install fails only when no theme
  // at all could be extracted.
  ASSERT_EQ(installed.size(), 2u);
  // The plus sign, the space and both brackets each become a dash, so "Dark+ (default)" turns into
  // "Dark---default-". This stem serves as both the file name and the second half of the id.
  EXPECT_EQ(installed[0], (InstalledThemeInfo{"pub.ext/Dark---default-", "Dark+ (default)", "dark",
                                              (dir / "Dark---default-.json").string()}));
  EXPECT_EQ(installed[1].id, "pub.ext/Light");
  EXPECT_TRUE(logs.contains(
      "Theme file not found in VSIX: Missing (tried extension/themes/missing.json and themes/missing.json)"));
  // JSON files from the themes folder are kept under their own names beside the labelled copies,
  // because includes refer to those names. base.json loses its sub/ directory, which lets the
  // include in dark_vs.json find it. The Markdown file and the JSON from another folder are left
  // out.
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{"Dark---default-.json", "Light.json", "dark.json", "dark_vs.json", "base.json"}));
  // Looks one level above the themes directory, where a work directory left by the install would
  // show.
  EXPECT_EQ(names_in(themes_dir().parent_path()), (std::set<std::string>{"themes"})) << "no work directories left";

  Json theme = load_theme_json("pub.ext/Dark---default-");
  // Each include is resolved while loading and its key removed, so the caller gets one complete
  // document.
  EXPECT_FALSE(theme.contains("include"));
  EXPECT_EQ(theme["name"], "Dark+ (default)");
  EXPECT_EQ(theme["type"], "dark");
  EXPECT_EQ(theme["semanticHighlighting"], true);
  // The theme's own background #1e1e1e wins over the included #000000; the other colours come from
  // the two files further down the chain.
  EXPECT_EQ(theme["colors"], Json::parse(R"({"editor.background": "#1e1e1e", "link": "https://example.com/a//b",
      "editor.foreground": "#d4d4d4", "base.only": "#111111"})"));
  // Token rules are joined instead of replaced, the theme's own first and the included ones after.
  EXPECT_EQ(theme["tokenColors"], Json::parse(R"([{"scope": "own"}, {"scope": "vs1"}, {"scope": "vs2"}])"));
  EXPECT_EQ(theme.dump().find("\"include\""), std::string::npos);
}

TEST_F(ThemesTest, FailedInstallsLeaveNoDirectoryAndAFailedReinstallKeepsTheEarlierOne) {
  const std::vector<ThemeContribution> dark = {{"Dark", "dark", "./themes/dark.json"}};
  package_ = "this is not a zip archive";
  std::string m = message_of([&] { install(dark); });
  EXPECT_EQ(m.rfind("Internal error: VSIX is not a valid ZIP archive: ", 0), 0u) << m;
  EXPECT_FALSE(stdfs::exists(themes_dir() / "pub.ext"));

  // old.json is here only so that the later reinstall can show that it disappears.
  package_ = make_zip({{"extension/themes/dark.json", R"({"name": "v1"})"}, {"extension/themes/old.json", "{}"}});
  install(dark);
  EXPECT_EQ(load_theme_json("pub.ext/Dark")["name"], "v1");

  // Two kinds of failure: a download that is no archive, and a readable archive without the theme.
  // In both, the existing directory must stay untouched until a complete replacement is ready.
  for (const std::string& broken : {std::string("garbage"), make_zip({{"extension/README.md", "x"}})}) {
    package_ = broken;
    EXPECT_NE(message_of([&] { install(dark); }), "(no error)");
    EXPECT_EQ(load_theme_json("pub.ext/Dark")["name"], "v1") << "the earlier install still works";
  }
  package_ = make_zip({{"extension/README.md", "x"}});
  EXPECT_EQ(message_of([&] { install(dark); }),
            "Internal error: No theme files could be extracted from the VSIX archive");

  // A successful reinstall replaces the directory whole.
  package_ = make_zip({{"extension/themes/dark.json", R"({"name": "v2"})"}});
  install(dark);
  EXPECT_EQ(load_theme_json("pub.ext/Dark")["name"], "v2");
  // old.json from the first version is gone, so the new directory takes the place of the old one
  // and is not merged into it.
  EXPECT_EQ(names_in(themes_dir() / "pub.ext"), (std::set<std::string>{"Dark.json", "dark.json"}));
  EXPECT_EQ(names_in(themes_dir().parent_path()), (std::set<std::string>{"themes"}));

  uninstall_theme_extension("pub.ext");
  EXPECT_FALSE(stdfs::exists(themes_dir() / "pub.ext"));
  // Removing an extension that is not installed counts as success, so callers need not check
  // first.
  EXPECT_NO_THROW(uninstall_theme_extension("pub.ext"));
}

// A failed or hostile download: the archive reader is released on every refused attempt (the
// sanitizer build's leak check fails this test otherwise).
TEST_F(ThemesTest, APackageThatIsNotAZipIsRefusedWithoutKeepingItsReader) {
  package_ = "25 bytes of plain text..\n";
  // Pins the length, so that an edit to the text cannot quietly change the case being tested.
  ASSERT_EQ(package_.size(), 25u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string m = message_of([&] { install({{"Dark", "dark", "./themes/dark.json"}}); });
    EXPECT_EQ(m.rfind("Internal error: VSIX is not a valid ZIP archive: ", 0), 0u) << m;
  }
  // The themes directory exists even though every attempt failed, and nothing else is left beside
  // it.
  EXPECT_EQ(names_in(themes_dir().parent_path()), (std::set<std::string>{"themes"}));
}

TEST_F(ThemesTest, HostilePackageEntriesWriteNothingOutsideTheExtensionDirectory) {
  const stdfs::path victim = home_.home() / "victim.json";
  std::ofstream(victim) << "untouched";
  // The second list makes symlink entries, given as name and link target. Both point at a file
  // outside the themes directory, so following one while reading or writing would show in the
  // checks below.
  package_ = make_zip({{"extension/themes/dark.json", "{}"},
                       {"extension/themes/../../../../../../escape.json", "{}"},
                       {"/extension/themes/absolute.json", "{}"}},
                      {{"extension/themes/link.json", victim.string()},
                       {"extension/themes/linked-theme.json", victim.string()}});
  auto installed = install({{"Dark", "dark", "./themes/dark.json"},
                            {"Linked", "dark", "./themes/linked-theme.json"},
                            {"Up", "dark", "../../escape.json"}});
  // Only the ordinary theme installs. The linked one is refused, and the path with .. steps
  // matches no entry.
  ASSERT_EQ(installed.size(), 1u);
  const stdfs::path dir = themes_dir() / "pub.ext";
  // The entry full of .. steps is written as a companion under its last name only, so it lands
  // inside the extension directory as escape.json. The entry with an absolute path and the links
  // are not written at all.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"Dark.json", "dark.json", "escape.json"}));
  for (const auto& entry : stdfs::recursive_directory_iterator(themes_dir()))
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
  EXPECT_EQ(fs::read_file(victim), "untouched");
  EXPECT_EQ(names_in(themes_dir().parent_path()), (std::set<std::string>{"themes"}));
  EXPECT_FALSE(stdfs::exists(home_.home() / "escape.json"));

  // An entry that unpacks beyond its cap fails the install instead of filling memory and disk.
  package_ = make_zip({{"extension/themes/dark.json", std::string((size_t{32} << 20) + 1, ' ')}});
  EXPECT_EQ(message_of([&] { install({{"Dark", "dark", "./themes/dark.json"}}, "pub.big"); }),
            "Internal error: Failed to read VSIX entry extension/themes/dark.json: larger than 33554432 bytes");
  EXPECT_FALSE(stdfs::exists(themes_dir() / "pub.big"));
  EXPECT_EQ(names_in(themes_dir().parent_path()), (std::set<std::string>{"themes"}));
}

TEST_F(ThemesTest, PathComponentsAndAddressesAreCheckedBeforeAnyRequest) {
  package_ = make_zip({{"extension/themes/dark.json", "{}"}});
  install({{"Dark", "dark", "./themes/dark.json"}}, "keep.me");
  // Taken after the valid install; the refused calls below must leave this count unchanged.
  const size_t requests = registry_.exchanges().size();
  // The last name contains a NUL byte and needs the explicit length, since a plain literal would
  // end at "a". Two dots are refused even inside a name such as "a..b".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a..b", std::string("a\0b", 3)}) {
    EXPECT_EQ(message_of([&] { install({{"Dark", "dark", "./themes/dark.json"}}, bad); }),
              "Not found: Invalid path component: " + bad);
    // Uninstalling removes a whole directory, so a name like "." or ".." must be stopped before it
    // becomes a path to the themes directory or its parent.
    EXPECT_EQ(message_of([&] { uninstall_theme_extension(bad); }), "Not found: Invalid path component: " + bad);
  }
  // Both the address and the id are bad here. The address error is the one reported, so that check
  // runs first.
  EXPECT_EQ(message_of([&] {
              install_theme_extension(*client_, "http://example.com/pkg.vsix", "..", {});
            }),
            "Internal error: Only HTTPS URLs are allowed for registry operations");
  EXPECT_EQ(registry_.exchanges().size(), requests);
  // Shows that none of the refused uninstalls touched an installed extension.
  EXPECT_TRUE(stdfs::exists(themes_dir() / "keep.me" / "Dark.json"));

  EXPECT_EQ(theme_file_stem("Dark+ (default)"), "Dark---default-");
  // Letters outside ASCII and the underscore are kept; only the space becomes a dash.
  EXPECT_EQ(theme_file_stem("Ünï_cødé 2"), "Ünï_cødé-2");
  EXPECT_EQ(theme_file_stem(""), "");
}

TEST_F(ThemesTest, LoadingFollowsIncludesInsideTheThemesDirectoryOnly) {
  const stdfs::path root = themes_dir();
  testing::TempDir outside;
  // Writes straight below the themes directory, without an install, so a test can plant files that
  // an install would not produce.
  auto put = [&](const std::string& rel, const std::string& text) {
    stdfs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  // t0 includes t1 ... t5 includes t6: the sixth include is one level too deep.
  for (int i = 0; i <= 6; ++i)
    put("chain/t" + std::to_string(i) + ".json",
        R"({"colors": {"c)" + std::to_string(i) + R"(": )" + std::to_string(i) + R"(}, "include": "t)" +
            std::to_string(i + 1) + R"(.json"})");
  testing::LogCapture logs;
  Json chain = load_theme_json("chain/t0");
  // The files t1 to t5 are five include levels and all merge into t0. The next include is dropped
  // with a log entry that names t5.json as the file asking for it, and the theme still loads
  // without c6.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(chain["colors"]["c" + std::to_string(i)], i);
  EXPECT_FALSE(chain["colors"].contains("c6"));
  EXPECT_TRUE(logs.contains("Failed to resolve theme include 't6.json' from " + (root / "chain/t5.json").string() +
                            ": Internal error: Theme include depth exceeded 5 at "));

  // This file exists and is valid JSON, so only the check on its location can keep it out.
  std::ofstream(outside / "evil.json") << R"({"colors": {"evil": 1}})";
  put("x/escape.json", R"({"include": ")" + (outside / "evil.json").string() + R"(", "name": "E"})");
  put("x/missing.json", R"({"include": "nowhere.json", "name": "M"})");
  put("x/other.json", R"({"include": 5})");
  Json escaped = load_theme_json("x/escape");
  // The refused include is removed from the result instead of failing the load. One that points to
  // a missing file is treated the same way.
  EXPECT_EQ(escaped, Json::parse(R"({"name": "E"})"));
  EXPECT_TRUE(logs.contains("Theme include path escapes themes directory: " + (outside / "evil.json").string()));
  EXPECT_EQ(load_theme_json("x/missing"), Json::parse(R"({"name": "M"})"));
  // An include that is not a string is not taken as a path and stays in the document as ordinary
  // data.
  EXPECT_EQ(load_theme_json("x/other"), Json::parse(R"({"include": 5})"));

  // A parse error in the requested theme itself is thrown, while a failing include is only logged.
  put("x/broken.json", "{\"a\": }");
  EXPECT_EQ(message_of([] { load_theme_json("x/broken"); })
                .rfind("Internal error: Failed to parse theme JSON from " + (root / "x/broken.json").string() + ": ", 0),
            0u);
  EXPECT_EQ(message_of([] { load_theme_json("nothing"); }), "Not found: Invalid theme ID format: nothing");
  // The id is split at its first slash, so the rest, "b/c", counts as one component and is refused
  // for the slash it contains.
  EXPECT_EQ(message_of([] { load_theme_json("a/b/c"); }), "Not found: Invalid path component: b/c");
  EXPECT_EQ(message_of([] { load_theme_json("a/."); }), "Not found: Invalid path component: .");
  EXPECT_EQ(message_of([] { load_theme_json("x/absent"); }),
            "Not found: Theme file not found: " + (root / "x/absent.json").string());
}

TEST(ThemeMergeTest, BaseFillsWhatTheThemeLacks) {
  struct Case {
    const char* theme;
    const char* base;
    const char* merged;
  };
  // Colours merge key by key with the theme winning, and token lists are joined with the base's
  // rules last. When the types do not fit, the theme's value stays. Other keys are filled in only
  // when absent, and an explicit null counts as present. A theme that is not an object is left
  // unchanged.
  const Case cases[] = {
      {R"({"colors": {"a": 1}})", R"({"colors": {"a": 2, "b": 3}})", R"({"colors": {"a": 1, "b": 3}})"},
      {R"({})", R"({"tokenColors": [1, 2]})", R"({"tokenColors": [1, 2]})"},
      {R"({"tokenColors": [0]})", R"({"tokenColors": [1, 2]})", R"({"tokenColors": [0, 1, 2]})"},
      {R"({"tokenColors": [0]})", R"({"tokenColors": []})", R"({"tokenColors": [0]})"},
      {R"({"tokenColors": "x"})", R"({"tokenColors": [1]})", R"({"tokenColors": "x"})"},
      {R"({})", R"({"colors": 5})", R"({"colors": 5})"},
      {R"({"colors": 1})", R"({"colors": {"a": 1}})", R"({"colors": 1})"},
      {R"({"type": null, "name": "T"})", R"({"type": "dark", "name": "B", "semanticTokenColors": {"x": 1}})",
       R"({"type": null, "name": "T", "semanticTokenColors": {"x": 1}})"},
      {R"([1])", R"({"name": "B"})", R"([1])"},
  };
  for (const auto& c : cases) {
    Json theme = Json::parse(c.theme);
    // Changes its first argument in place, so each case parses its own copy.
    merge_theme(theme, Json::parse(c.base));
    EXPECT_EQ(theme, Json::parse(c.merged)) << c.theme << " + " << c.base;
  }
}

TEST(ThemeJsoncTest, CommentsAndTrailingCommasGoButStringsStay) {
  // Comment marks and an escaped quote sit inside strings here; losing track of either would cut
  // text out of a value. One comment also holds a two-byte character.
  const std::string text = "{\n  // line \xC3\xA9\n  \"a\": \"x//y /* z */\", /* multi\n line */ \"b\": [1, 2, ],\n"
                           "  \"c\": \"q\\\"//\",\n}\n";
  std::string stripped = strip_json_comments(text);
  // Line breaks inside comments are kept, so a later parse error still names the right line of the
  // original text.
  EXPECT_EQ(std::count(stripped.begin(), stripped.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(stripped.find("line"), std::string::npos);
  // Comments have to go first, because one may stand between a trailing comma and its closing
  // bracket.
  EXPECT_EQ(Json::parse(strip_trailing_commas(stripped)),
            Json::parse(R"({"a": "x//y /* z */", "b": [1, 2], "c": "q\"//"})"));
  // A comma is dropped only when a closing bracket or brace follows it.
  EXPECT_EQ(strip_trailing_commas("[1,\n"), "[1,\n") << "a comma before the end of the text stays";
  // An unclosed comment runs to the end of the text. Its characters become spaces, so the
  // nine-byte input keeps its length: the digit and eight spaces.
  EXPECT_EQ(strip_json_comments("1 /* open"), "1        ");
}

}  // namespace
}  // namespace vornelith::settings
