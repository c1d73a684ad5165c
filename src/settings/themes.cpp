/*
 * Installs colour themes from extension packages and reads them back as merged JSON. An install
 * downloads the package into memory, lists its entries, unpacks the needed ones into a staging
 * directory and swaps that directory into place by rename, with g_swap_mutex serialising the swaps
 * and removals. Loading splits a theme id into directory and file stem, strips comments and
 * trailing commas, parses, and folds in included files recursively. The two halves meet in the id
 * and file layout: theme_file_stem decides both, so a change there stops installed ids from being
 * found.
 */
#include "settings/themes.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "settings/config_file.hpp"

namespace vornelith::settings {

namespace stdfs = std::filesystem;
using codec::Json;

namespace {

auto logger() { return log::get("vornelith::settings::themes"); }

// A package is downloaded into memory; its members are decompressed into memory as well.
constexpr size_t kVsixDownloadCap = size_t{64} << 20;
// This caps one unpacked member and the next constant caps their sum. Eight members of exactly 32
// MiB fill the 256 MiB and still pass; one more byte fails.
constexpr size_t kVsixEntryCap = size_t{32} << 20;
constexpr size_t kVsixTotalCap = size_t{256} << 20;

// Swaps of extension directories (install, uninstall) one at a time.
std::mutex g_swap_mutex;

std::string path_text(const stdfs::path& p) { return utf8::to_valid(p.string()); }

// ----- reading the package ---------------------------------------------------------------------

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReadPtr = std::unique_ptr<archive, ArchiveReadFree>;

// Walks a zip in memory from front to back. libarchive reads from the caller's buffer, so `bytes`
// must outlive the reader, and read_data belongs to the entry that next() returned last.
class ZipReader {
 public:
  // The handle has its owner before anything can throw: a package that is not a zip leaks nothing.
  explicit ZipReader(std::string_view bytes) : a_(archive_read_new()) {
    archive_read_support_format_zip(a_.get());
    if (archive_read_open_memory(a_.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
      throw Error::internal(std::string("VSIX is not a valid ZIP archive: ") + error());
  }

  // The next entry, or nullptr at the end; throws `on_error(message)` on a damaged archive.
  archive_entry* next(int index, bool first) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_.get(), &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // libarchive's failure codes are negative, and those below ARCHIVE_WARN mean the header could
    // not be read. A mere warning still yields a usable entry and is let through.
    if (r < ARCHIVE_WARN) {
      // Damage at the very first header is reported as not being a ZIP at all; later damage names
      // the entry's index.
      if (first) throw Error::internal(std::string("VSIX is not a valid ZIP archive: ") + error());
      throw Error::internal(fmt::format("Failed to read VSIX entry {}: {}", index, error()));
    }
    return entry;
  }

  std::string read_data(const std::string& name, size_t cap) {
    std::string out;
    char buf[65536];
    while (true) {
      la_ssize_t n = archive_read_data(a_.get(), buf, sizeof buf);
      if (n < 0) throw Error::internal("Failed to read VSIX entry " + name + ": " + error());
      if (n == 0) return out;
      // Checked before appending, so `out` never grows past the cap. Data of exactly `cap` bytes
      // passes. The size is counted while unpacking and does not rely on what the archive
      // declares.
      if (out.size() + static_cast<size_t>(n) > cap)
        throw Error::internal(fmt::format("Failed to read VSIX entry {}: larger than {} bytes", name, cap));
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string error() const {
    // libarchive returns null when it has recorded no message, and a std::string must not be built
    // from null.
    const char* e = archive_error_string(a_.get());
    return e ? e : "unknown archive error";
  }
  ArchiveReadPtr a_;
};

struct ZipEntry {
  std::string name;
  bool regular = false;
};

// First of two passes over the package. Every entry gets a slot, directories too, so that a
// position in this list is the same index that read_entries counts.
std::vector<ZipEntry> list_entries(std::string_view bytes) {
  ZipReader zip(bytes);
  std::vector<ZipEntry> entries;
  for (int i = 0;; ++i) {
    archive_entry* e = zip.next(i, i == 0);
    if (!e) break;
    // Falls back to the raw name if there is no UTF-8 form, and to an empty name if there is
    // neither, so the slot is kept in any case.
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    entries.push_back({name ? name : "", archive_entry_filetype(e) == AE_IFREG});
  }
  return entries;
}

// The contents of the wanted entries (by index), each read once.
std::map<size_t, std::string> read_entries(std::string_view bytes, const std::set<size_t>& wanted) {
  std::map<size_t, std::string> out;
  // rbegin() below needs a non-empty set.
  if (wanted.empty()) return out;
  ZipReader zip(bytes);
  size_t total = 0;
  // Stops at the highest wanted index: for {2, 5} it walks entries 0 to 5, unpacks 2 and 5, and
  // leaves the rest of the archive unread.
  for (size_t i = 0; i <= *wanted.rbegin(); ++i) {
    archive_entry* e = zip.next(static_cast<int>(i), i == 0);
    if (!e) break;
    if (!wanted.count(i)) continue;
    const char* name = archive_entry_pathname(e);
    std::string data = zip.read_data(name ? name : "", kVsixEntryCap);
    total += data.size();
    if (total > kVsixTotalCap)
      throw Error::internal(fmt::format("Failed to read VSIX entry {}: the package unpacks to more than {} bytes",
                                        name ? name : "", kVsixTotalCap));
    out.emplace(i, std::move(data));
  }
  return out;
}

// Replaces an existing file of the same name. `what` is the start of the error message and must
// end in a space, since the path follows it directly.
void write_file(const stdfs::path& path, std::string_view data, const char* what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    // A stream can fail without setting errno; EIO then keeps the message from reading as success.
    std::error_code ec(errno ? errno : EIO, std::generic_category());
    throw Error::internal(std::string(what) + path_text(path) + ": " + ec.message());
  }
}

// "./themes/dark.json" becomes "themes/dark.json". Searching backwards from position 0 can match
// only at the start, so it works as a prefix test.
std::string strip_dot_slash(const std::string& path) { return path.rfind("./", 0) == 0 ? path.substr(2) : path; }

// ----- directories -----------------------------------------------------------------------------

void remove_tree_quietly(const stdfs::path& dir) {
  // The error-code form does not throw, so a failed clean-up is logged and the error that led to
  // it still reaches the caller.
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  if (ec) logger()->warn("Could not remove {}: {}", path_text(dir), ec.message());
}

// A fresh private directory beside the themes directory, on the same file system, so that a
// rename puts it in place at once.
stdfs::path make_work_dir(const stdfs::path& themes, std::string_view purpose) {
  // Eight random bytes in the name keep simultaneous installs apart.
  stdfs::path dir = themes.parent_path() / fmt::format(".theme-{}-{}", purpose, hex_encode(random_bytes(8)));
  std::error_code ec;
  // create_directory returns false without an error if the directory is already there. That is a
  // failure here, since the directory must be new, so an error code is supplied for the message.
  if (!stdfs::create_directory(dir, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    throw Error::internal("Failed to create themes directory " + path_text(dir) + ": " + ec.message());
  }
  stdfs::permissions(dir, stdfs::perms::owner_all, ec);
  return dir;
}

// ----- lenient theme JSON ----------------------------------------------------------------------

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Copies JSON strings unchanged and hands each position outside them to `on_outside`, which
// appends what it wants to keep and returns the next position. That position must be greater than
// the one it was given, or the loop does not end.
template <class OnOutside>
std::string walk_outside_strings(std::string_view text, OnOutside on_outside) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    i = on_outside(text, i, out);
  }
  return out;
}

}  // namespace

std::string strip_json_comments(std::string_view text) {
  // Each character of a comment becomes one space, newlines stay: positions do not move.
  auto blank = [](char c, std::string& out) {
    // Continuation bytes add nothing, so a two-byte "é" becomes one space. Line and column numbers
    // in later parse errors thus match the original file.
    if (c == '\n') out += '\n';
    else if (!is_continuation_byte(c)) out += ' ';
  };
  return walk_outside_strings(text, [&](std::string_view t, size_t i, std::string& out) {
    if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      // Stops on the newline without consuming it; the next step copies it.
      for (; i < t.size() && t[i] != '\n'; ++i) blank(t[i], out);
      return i;
    }
    if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      out += "  ";
      for (i += 2; i < t.size(); ++i) {
        if (t[i] == '*' && i + 1 < t.size() && t[i + 1] == '/') {
          out += "  ";
          return i + 2;
        }
        blank(t[i], out);
      }
      // A block comment that is never closed blanks the rest of the text.
      return i;
    }
    out += t[i];
    return i + 1;
  });
}

// Turns [1, 2, ] into [1, 2 ]. It looks past white space but not past comments, so
// strip_json_comments has to run first; otherwise a comment between the comma and the bracket
// would keep the comma. Only one comma goes: [1,,] becomes [1,], which still fails to parse.
std::string strip_trailing_commas(std::string_view text) {
  return walk_outside_strings(text, [](std::string_view t, size_t i, std::string& out) {
    if (t[i] == ',') {
      size_t j = i + 1;
      while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\n' || t[j] == '\f' || t[j] == '\r')) ++j;
      if (j < t.size() && (t[j] == ']' || t[j] == '}')) return i + 1;  // dropped
    }
    out += t[i];
    return i + 1;
  });
}

// Guards each piece of an id that becomes part of a path. Two dots are refused anywhere, so "a..b"
// fails as well. The explicit length 3 matters: without it the string view would end before the
// NUL, and NUL would not be checked.
void validate_path_component(std::string_view text) {
  bool bad = text.empty() || text == "." || text.find("..") != std::string_view::npos ||
             text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) throw Error::not_found("Invalid path component: " + std::string(text));
}

// Keeps letters, numbers and underscores of any script and puts one "-" for each other character:
// "Dark+ (v2)" becomes "Dark---v2-". Dots and slashes are replaced too, so the stem of a non-empty
// label passes validate_path_component when the theme is loaded.
std::string theme_file_stem(std::string_view label) {
  std::string out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(label.data());
  const auto n = static_cast<int32_t>(label.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Advances i by a whole character and sets c negative for malformed bytes, which then become
    // "-" like other unwanted characters.
    U8_NEXT(s, i, n, c);
    bool numeric = c >= 0 && (u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                              u_charType(c) == U_OTHER_NUMBER);
    bool keep = c == '_' || (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric));
    if (keep) out.append(label.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else out += '-';
  }
  return out;
}

// Writes the packaged theme files and their companions into `dir`, which must exist. Themes whose
// file is missing are logged and left out; the call fails if none remains, which includes an empty
// `themes` list.
std::vector<InstalledThemeInfo> extract_themes_from_vsix(std::string_view archive, const stdfs::path& dir,
                                                         const std::string& extension_id,
                                                         const std::vector<ThemeContribution>& themes) {
  std::vector<ZipEntry> entries = list_entries(archive);

  // Directories of the contributed themes, inside the package's "extension/" folder.
  std::vector<std::string> prefixes;
  // "./themes/dark.json" gives the prefix "extension/themes/". A theme at the top level has no
  // slash and adds no prefix, so it brings no companions along.
  for (const auto& theme : themes) {
    std::string path = strip_dot_slash(theme.path);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) prefixes.push_back("extension/" + path.substr(0, slash) + "/");
  }
  auto is_companion = [&](const std::string& name) {
    // The size test comes first because size() - 5 would wrap around for a shorter name.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return false;
    for (const auto& p : prefixes)
      if (name.rfind(p, 0) == 0) return true;
    return false;
  };
  auto find_entry = [&](const std::string& name) -> std::optional<size_t> {
    // If a name occurs more than once in the archive, the first regular entry wins.
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].regular && entries[i].name == name) return i;
    return std::nullopt;
  };

  // Being a set, it holds an entry once even if that entry is both a companion and a theme, or if
  // several themes use the same file.
  std::set<size_t> wanted;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].regular && is_companion(entries[i].name)) wanted.insert(i);
  // Runs parallel to `themes`: a missing file still pushes an empty slot, so index k means the
  // same theme in both lists.
  std::vector<std::optional<size_t>> theme_entries;
  for (const auto& theme : themes) {
    std::string path = strip_dot_slash(theme.path);
    std::optional<size_t> at = find_entry("extension/" + path);
    if (!at) at = find_entry(path);
    if (at) wanted.insert(*at);
    else
      logger()->warn("Theme file not found in VSIX: {} (tried extension/{} and {})", theme.label, path, path);
    theme_entries.push_back(at);
  }
  std::map<size_t, std::string> data = read_entries(archive, wanted);

  // Companion files first, flattened into the one directory, so includes resolve beside themes.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].regular || !is_companion(entries[i].name)) continue;
    // Each companion name contains a slash, because every prefix does.
    // "extension/themes/base/common.json" is written as "common.json".
    std::string file = entries[i].name.substr(entries[i].name.rfind('/') + 1);
    write_file(dir / file, data.at(i), "Failed to write ");
  }

  // Themes are written after the companions, so where a companion has the same file name, the
  // theme's content is what stays.
  std::vector<InstalledThemeInfo> installed;
  for (size_t k = 0; k < themes.size(); ++k) {
    if (!theme_entries[k]) continue;
    const ThemeContribution& theme = themes[k];
    std::string stem = theme_file_stem(theme.label);
    stdfs::path target = dir / (stem + ".json");
    write_file(target, data.at(*theme_entries[k]), "Failed to write theme file ");
    // The id is the extension id, a slash and the stem, which is what load_theme_json splits
    // again. The path still points into `dir`; install_theme_extension rewrites it after the move.
    installed.push_back({extension_id + "/" + stem, theme.label, theme.theme_type, path_text(target)});
  }
  if (installed.empty()) throw Error::internal("No theme files could be extracted from the VSIX archive");
  return installed;
}

// Downloads, unpacks into staging and only then touches the installed copy, so a failure before
// the swap leaves an earlier installation in place. Only the swap holds the lock; slow downloads
// do not block other installs.
std::vector<InstalledThemeInfo> install_theme_extension(const http::Client& client, const std::string& download_url,
                                                        const std::string& extension_id,
                                                        const std::vector<ThemeContribution>& themes) {
  if (!is_allowed_registry_url(client, download_url))
    throw Error::internal("Only HTTPS URLs are allowed for registry operations");
  // The id becomes a directory name below the themes directory, so it is checked before any path
  // is built from it.
  validate_path_component(extension_id);

  http::Request request;
  request.url = download_url;
  request.max_response_bytes = kVsixDownloadCap;
  http::Response response;
  try {
    response = client.send(request);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Body) throw Error::internal(std::string("Failed to read VSIX body: ") + e.what());
    throw Error::internal(std::string("Failed to download VSIX: ") + e.what());
  }
  if (!response.ok()) throw Error::internal("VSIX download returned HTTP " + response.status_text());

  const stdfs::path root = themes_dir();
  try {
    fs::create_private_dirs(root);
  } catch (const fs::FsError& e) {
    throw Error::internal("Failed to create themes directory " + path_text(root) + ": " + e.code.message());
  }
  const stdfs::path target = root / extension_id;
  stdfs::path staging = make_work_dir(root, "install");
  std::vector<InstalledThemeInfo> installed;
  try {
    installed = extract_themes_from_vsix(response.body, staging, extension_id, themes);
  } catch (...) {
    // Staging is removed for any kind of exception, and the bare throw passes the original one on.
    remove_tree_quietly(staging);
    throw;
  }

  {
    std::lock_guard lock(g_swap_mutex);
    std::error_code ec;
    std::optional<stdfs::path> previous;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and is moved aside.
    if (stdfs::exists(stdfs::symlink_status(target, ec))) {
      // The old directory is moved out of the way because a directory cannot be renamed onto one
      // that is not empty. Its temporary name lies beside the themes directory, like staging.
      previous = root.parent_path() / fmt::format(".theme-old-{}", hex_encode(random_bytes(8)));
      stdfs::rename(target, *previous, ec);
      if (ec) {
        remove_tree_quietly(staging);
        throw Error::internal("Failed to replace theme directory " + path_text(target) + ": " + ec.message());
      }
    }
    stdfs::rename(staging, target, ec);
    if (ec) {
      // Restoring uses its own error code, so `ec` still holds the reason the swap failed when the
      // message is built.
      std::error_code restore;
      if (previous) stdfs::rename(*previous, target, restore);
      remove_tree_quietly(staging);
      throw Error::internal("Failed to create themes directory " + path_text(target) + ": " + ec.message());
    }
    // Deleted only once the new version is in place. A failure here is just logged, as the install
    // itself has succeeded.
    if (previous) remove_tree_quietly(*previous);
  }
  // The recorded paths name the staging directory, which no longer exists under that name; the
  // file name is kept and joined to the final directory.
  for (auto& info : installed) info.file_path = path_text(target / stdfs::path(info.file_path).filename());
  return installed;
}

// Removing an extension that is not installed succeeds without doing anything. Taking the swap
// lock keeps the removal from falling between the two renames of an install.
void uninstall_theme_extension(const std::string& extension_id) {
  validate_path_component(extension_id);
  const stdfs::path target = themes_dir() / extension_id;
  std::lock_guard lock(g_swap_mutex);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(target, ec))) return;
  stdfs::remove_all(target, ec);
  if (ec) throw Error::internal("Failed to remove theme directory " + path_text(target) + ": " + ec.message());
}

// Fills gaps in `theme` from `base`; where both have a value, the theme's own stays. Colours {a:
// 1} over base {a: 2, b: 3} give {a: 1, b: 3}. Token rules are joined instead, the base's after
// the theme's. A theme that is not an object is left alone.
void merge_theme(Json& theme, const Json& base) {
  if (!theme.is_object()) return;
  if (base.is_object() && base.contains("colors")) {
    const Json& from = base["colors"];
    if (!theme.contains("colors")) {
      theme["colors"] = from;
    } else if (theme["colors"].is_object() && from.is_object()) {
      Json& into = theme["colors"];
      for (auto it = from.begin(); it != from.end(); ++it)
        if (!into.contains(it.key())) into[it.key()] = it.value();
    }
  }
  // An empty base list is skipped, so the theme does not gain a tokenColors key it did not have.
  if (base.is_object() && base.contains("tokenColors") && base["tokenColors"].is_array() &&
      !base["tokenColors"].empty()) {
    if (!theme.contains("tokenColors")) theme["tokenColors"] = Json::array();
    if (theme["tokenColors"].is_array())
      for (const auto& rule : base["tokenColors"]) theme["tokenColors"].push_back(rule);
  }
  // These are taken whole and only if the theme lacks them. Other keys of the base are not carried
  // over.
  for (const char* key : {"semanticHighlighting", "semanticTokenColors", "type", "name"})
    if (base.is_object() && base.contains(key) && !theme.contains(key)) theme[key] = base[key];
}

// Reads one theme file and merges what it includes, directly or through further includes. Trouble
// with this file itself throws; trouble with an include costs only the included part. The starting
// call passes depth 0.
Json load_and_resolve_theme_with_base(const stdfs::path& file, int depth, const stdfs::path& themes_dir) {
  // Ends include cycles, such as a file that includes itself. The error is caught one level up,
  // where the include is logged and skipped, so the outermost theme still loads.
  if (depth > kMaxThemeIncludeDepth)
    throw Error::internal(fmt::format("Theme include depth exceeded {} at {}", kMaxThemeIncludeDepth, path_text(file)));
  std::error_code ec;
  (void)stdfs::status(file, ec);
  // Checked apart from reading, so a missing file is reported as not found and an unreadable one
  // as internal.
  if (ec) throw Error::not_found("Theme file not found: " + path_text(file));
  std::string text;
  try {
    text = fs::read_file(file);
  } catch (const fs::FsError& e) {
    throw Error::internal("Failed to read theme file " + path_text(file) + ": " + e.code.message());
  }
  if (!utf8::is_valid(text))
    throw Error::internal("Failed to read theme file " + path_text(file) + ": stream did not contain valid UTF-8");

  Json doc;
  try {
    // Comments go before commas, as strip_trailing_commas requires. A key given twice keeps its
    // last value.
    doc = std::move(*codec::parse_json(strip_trailing_commas(strip_json_comments(text)),
                                       {.last_duplicate_wins = true})
                         .root);
  } catch (const codec::DecodeError& e) {
    throw Error::internal("Failed to parse theme JSON from " + path_text(file) + ": " + e.what());
  }

  if (doc.is_object() && doc.contains("include") && doc["include"].is_string()) {
    const std::string include = doc["include"].get<std::string>();
    // Taken out here so that no return path below leaves the key in the result.
    doc.erase("include");
    stdfs::path dir = file.parent_path().empty() ? stdfs::path(".") : file.parent_path();
    std::error_code c1, c2;
    // canonical resolves links and ".." and needs the file to exist. Both sides must be resolved
    // for the comparison below to be about real locations.
    stdfs::path candidate = stdfs::canonical(dir / include, c1);
    stdfs::path root = stdfs::canonical(themes_dir, c2);
    // An include that does not exist is passed over without a log entry, and the theme is returned
    // on its own.
    if (c1 || c2) return doc;
    // Compares whole path components. With root /t/themes, the file /t/themes/a/b.json is inside,
    // while /t/themes-old/b.json is not, though a comparison of plain text prefixes would accept
    // it.
    auto [root_end, _] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    if (root_end != root.end()) {
      logger()->warn("Theme include path escapes themes directory: {} (resolved to {})", include,
                     path_text(candidate));
      return doc;
    }
    try {
      Json base = load_and_resolve_theme_with_base(candidate, depth + 1, themes_dir);
      merge_theme(doc, base);
    } catch (const Error& e) {
      logger()->warn("Failed to resolve theme include '{}' from {}: {}", include, path_text(file), e.what());
    }
  }
  return doc;
}

// Splits at the first slash: "acme.night/Dark" reads Dark.json in the directory acme.night. A
// further slash stays in the stem and is refused by validate_path_component. Both parts are
// checked before the path is built.
Json load_theme_json(const std::string& theme_id) {
  const stdfs::path themes = themes_dir();
  size_t slash = theme_id.find('/');
  if (slash == std::string::npos) throw Error::not_found("Invalid theme ID format: " + theme_id);
  std::string extension = theme_id.substr(0, slash);
  std::string stem = theme_id.substr(slash + 1);
  validate_path_component(extension);
  validate_path_component(stem);
  return load_and_resolve_theme_with_base(themes / extension / (stem + ".json"), 0, themes);
}

}  // namespace vornelith::settings
