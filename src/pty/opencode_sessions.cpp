#include "pty/opencode_sessions.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/command_resolution.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/subprocess.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vornelith::pty::opencode {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// ["a", "b"]: quoted and escaped, so that arguments with commas or quotes stay readable.
std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : utf8::to_valid(args[i])) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// Removes the import file's directory however the import ends.
struct TempDir {
  std::filesystem::path path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string installed_version(const Runner& runner) {
  try {
    ProcessOutput r = run({"--version"}, std::nullopt, runner);
    if (r.success()) {
      std::string v = trim(utf8::to_valid(r.out));
      if (!v.empty()) return v;
    }
  } catch (const OpenCodeError&) {
  }
  return "0.0.0";
}

}  // namespace

ProcessOutput run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                  const Runner& runner, const std::vector<std::filesystem::path>& readable,
                  std::chrono::seconds limit) {
  std::optional<std::string> program;
  if (!runner.program.empty()) program = runner.program;
  else program = agents::resolve_command("opencode");
  if (!program) throw OpenCodeError("OpenCode binary not found");
  const Confiner& confine = runner.confine;

  ProcessOptions o;
  o.argv.push_back(*program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.timeout = limit;
  ProcessResult r;
  std::shared_ptr<void> held;
  TempDir empty;
  try {
    if (confine) {
      // A confined run without a directory of its own works in a fresh empty one of ours, so no
      // project's plugins load in it.
      if (!o.cwd) o.cwd = empty.path = fs::make_private_temp_dir(paths::run_temp_dir(), "vornelith-opencode-run-");
      held = confine(o, readable);
    }
    r = run_process(o);
  } catch (const std::exception& e) {
    throw OpenCodeError(fmt::format("run opencode {}: {}", debug_list(args), e.what()));
  }
  if (r.timed_out) {
    throw OpenCodeError(fmt::format("run opencode {}: no exit within {} s", debug_list(args), limit.count()));
  }
  return ProcessOutput{r.exit_code, std::move(r.out), std::move(r.err)};
}

bool session_exists(const std::string& session_id, const Runner& runner) {
  try {
    ProcessOutput r = run({"export", session_id}, std::nullopt, runner);
    return r.success() && !r.out.empty() && r.out.front() == '{';
  } catch (const std::exception&) {
    return false;
  }
}

std::string random_session_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string id = "ses_";
  for (int i = 0; i < 26; ++i) id += kAlphabet[pick(rng)];
  return id;
}

std::string generate_session_id(const Runner& runner) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string id = random_session_id();
    if (!session_exists(id, runner)) return id;
  }
  return random_session_id();
}

void import_session(std::string_view document, const std::filesystem::path& cwd, const Runner& runner) {
  // The file lies in a fresh private directory of our data directory: in the shared /tmp a
  // sandboxed agent could swap it before opencode reads it.
  std::filesystem::path dir;
  try {
    dir = fs::make_private_temp_dir(paths::run_temp_dir(), "vornelith-opencode-");
  } catch (const fs::FsError& e) {
    throw OpenCodeError(fmt::format("create temp import file: {}", e.what()));
  }
  TempDir temp{dir};
  std::string name = (dir / "session.json").string();

  {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    bool ok = f != nullptr;
    int err = ok ? 0 : errno;
    if (ok && !document.empty() && std::fwrite(document.data(), 1, document.size(), f) != document.size()) {
      ok = false;
      err = errno;
    }
    if (f && std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) throw OpenCodeError(fmt::format("write temp import file: {}", std::generic_category().message(err)));
  }

  if (!utf8::is_valid(name)) throw OpenCodeError("temp import path is not valid UTF-8");
  ProcessOutput r = run({"import", name}, cwd, runner, {dir});
  if (!r.success()) throw OpenCodeError("opencode import failed: " + trim(utf8::to_valid(r.err)));
}

std::string seed_document(const std::string& session_id, const std::filesystem::path& cwd,
                          const std::string& version, int64_t now_millis) {
  using Json = nlohmann::ordered_json;
  Json summary = Json::object();
  summary["additions"] = 0;
  summary["deletions"] = 0;
  summary["files"] = 0;
  Json time = Json::object();
  time["created"] = now_millis;
  time["updated"] = now_millis;
  Json info = Json::object();
  info["id"] = session_id;
  info["slug"] = "vornelith";
  info["projectID"] = "global";
  info["directory"] = utf8::to_valid(cwd.string());
  info["title"] = "";
  info["version"] = version;
  info["summary"] = std::move(summary);
  info["time"] = std::move(time);
  Json doc = Json::object();
  doc["info"] = std::move(info);
  doc["messages"] = Json::array();
  try {
    return doc.dump();
  } catch (const std::exception& e) {
    throw OpenCodeError(fmt::format("serialize seed session: {}", e.what()));
  }
}

void seed_empty_session(const std::string& session_id, const std::filesystem::path& cwd,
                        const Runner& runner) {
  if (session_exists(session_id, runner)) return;
  int64_t now = unix_millis_now();
  std::string version = installed_version(runner);
  import_session(seed_document(session_id, cwd, version, now), cwd, runner);
}

}  // namespace vornelith::pty::opencode
