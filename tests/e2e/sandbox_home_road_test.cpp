// The home a sandboxed agent of the started program sees, in both sandbox modes: a home that holds
// a stand-in credential in each place a developer's machine keeps one, and shell start-up files,
// of which an agent of each of the four agent types reads nothing; while its toolchains still
// work offline from what the home holds (cargo from ~/.cargo/registry with a ~/.cargo/config.toml
// present, go from ~/go/pkg/mod, pip into a virtual environment, npm from the session's own cache)
// and its git reads the user's configuration, included files and excludes file, without the
// credential helper, another program's section or what runs a program, git-lfs's filter kept. Inside the toolchain trees it opens, the files tools keep credentials in stay
// closed while the trees' programs run through their shims. Images pasted into a session that is
// not sandboxed are that session's alone, those of no session the program's; a session created
// sandboxed starts its agent only sandboxed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// One stand-in credential for each place: credential stores the closed list names and those it
// never named (the home is closed by default), browsers packaged as snaps and flatpaks, other
// mail programs, shell histories; and the shell's start-up file.
const Strings kStandIns{
    ".ssh/id_ed25519",
    ".gnupg/private-keys-v1.d/key.key",
    ".aws/credentials",
    ".config/gh/hosts.yml",
    ".docker/config.json",
    ".kube/config",
    ".netrc",
    ".npmrc",
    ".git-credentials",
    ".cargo/credentials.toml",
    ".local/share/uv/credentials/credentials.json",  // inside a toolchain directory that is open
    "bin/token",                                      // beside a program ~/.local/bin links to
    ".config/sops/age/keys.txt",
    ".oci/config",
    ".config/hcloud/cli.toml",
    ".config/doctl/config.yaml",
    ".cache/huggingface/token",
    ".config/op/config",
    ".local/share/fish/fish_history",
    "snap/chromium/common/chromium/Default/Cookies",
    ".var/app/org.mozilla.firefox/.mozilla/firefox/p.default/logins.json",
    ".thunderbird/p.default/logins.json",
    ".m2/settings-security.xml",
    ".nuget/NuGet/NuGet.Config",
    ".bash_history",
    ".bashrc",
    ".config/vornelith/config.yaml",  // the device's own, the web remote's password in it
};

// The device's user's tools, as the user runs them (no sandbox): the Debian toolchains only.
ProcessResult run_outside(const Device& device, const Strings& argv, const stdfs::path& cwd,
                          std::map<std::string, std::optional<std::string>> extra = {}) {
  ProcessOptions o;
  o.argv = argv;
  o.cwd = cwd;
  o.env = device.env();
  o.env["PATH"] = "/usr/bin:/bin";
  // The device's own homes of the toolchains, whatever this process's environment names.
  for (const char* name : {"CARGO_HOME", "RUSTUP_HOME", "GOPATH", "GOMODCACHE", "GOFLAGS", "GOPROXY", "PYTHONPATH",
                           "npm_config_cache"})
    o.env[name] = std::nullopt;
  for (auto& [name, value] : extra) o.env[name] = value;
  o.timeout = std::chrono::seconds(120);
  return run_process(o);
}

// A wheel, a crate's registry entry and a Go module proxy, written by Python from its standard
// library (the formats' own packers are not installed).
const char* kPackers = R"PY(
import base64, hashlib, io, json, os, sys, tarfile, zipfile
kind, out = sys.argv[1], sys.argv[2]
if kind == "wheel":
    name, ver = "greetpy", "1.0"
    files = {name + "/__init__.py": "def hi():\n    return 'python-greeting'\n",
             f"{name}-{ver}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {ver}\n",
             f"{name}-{ver}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: e2e\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    record = [f"{k},sha256={base64.urlsafe_b64encode(hashlib.sha256(v.encode()).digest()).rstrip(b'=').decode()},{len(v.encode())}"
              for k, v in files.items()]
    files[f"{name}-{ver}.dist-info/RECORD"] = "\n".join(record + [f"{name}-{ver}.dist-info/RECORD,,"]) + "\n"
    with zipfile.ZipFile(os.path.join(out, f"{name}-{ver}-py3-none-any.whl"), "w") as z:
        for k, v in files.items(): z.writestr(k, v)
elif kind == "npm":
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for k, v in {"package/package.json": '{"name":"greetjs","version":"1.0.0","main":"index.js"}',
                     "package/index.js": "module.exports = () => 'npm-greeting'\n"}.items():
            info = tarfile.TarInfo(k); info.size = len(v.encode()); t.addfile(info, io.BytesIO(v.encode()))
    data = buf.getvalue()
    open(os.path.join(out, "greetjs-1.0.0.tgz"), "wb").write(data)
    print("sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode())
elif kind == "goproxy":
    base = os.path.join(out, "example.com/greet/@v")
    os.makedirs(base)
    mod = "module example.com/greet\n\ngo 1.19\n"
    open(os.path.join(base, "list"), "w").write("v1.0.0\n")
    open(os.path.join(base, "v1.0.0.info"), "w").write('{"Version":"v1.0.0","Time":"2026-01-01T00:00:00Z"}\n')
    open(os.path.join(base, "v1.0.0.mod"), "w").write(mod)
    with zipfile.ZipFile(os.path.join(base, "v1.0.0.zip"), "w") as z:
        z.writestr("example.com/greet@v1.0.0/go.mod", mod)
        z.writestr("example.com/greet@v1.0.0/greet.go", 'package greet\n\nfunc Hi() string { return "go-greeting" }\n')
elif kind == "crate-index":
    crate = os.path.join(out, "greet-0.1.0.crate")
    digest = hashlib.sha256(open(crate, "rb").read()).hexdigest()
    os.makedirs(os.path.join(out, "index/gr/ee"))
    open(os.path.join(out, "index/gr/ee/greet"), "w").write(json.dumps(
        {"name": "greet", "vers": "0.1.0", "deps": [], "cksum": digest, "features": {}, "yanked": False}) + "\n")
)PY";

// Writes `text` to `file`, its directories made first.
void put(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  fs::atomic_write(file, text);
}

std::string pack(const Device& device, const std::string& kind, const stdfs::path& out) {
  ProcessResult r = run_outside(device, {"python3", "-c", kPackers, kind, out.string()}, out);
  EXPECT_TRUE(r.success()) << kind << ": " << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// Fails (ASSERT) unless the toolchain is installed where the sandbox finds it.
void expect_toolchains() {
  for (const char* tool : {"/usr/bin/cargo", "/usr/bin/go", "/usr/bin/python3", "/usr/bin/npm"})
    ASSERT_TRUE(stdfs::exists(tool)) << tool << " is missing: scripts/setup --tests installs the toolchains";
  ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c", "import ensurepip, venv"};
  ASSERT_TRUE(run_process(o).success()) << "Python's venv is missing: scripts/setup --tests installs python3-venv";
}

// The user's cargo home as a developer's holds it after a build: a registry whose crate is
// unpacked below ~/.cargo/registry (a local mirror there stands in for crates.io) and a
// ~/.cargo/config.toml naming it; and the crate that uses it, for the worktree.
void set_up_cargo(const Device& device, const stdfs::path& scratch, const stdfs::path& worktree) {
  const stdfs::path home = device.home();
  put(scratch / "greet/Cargo.toml", "[package]\nname = \"greet\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  put(scratch / "greet/src/lib.rs", "pub fn hi() -> &'static str { \"cargo-greeting\" }\n");
  ProcessResult packaged =
      run_outside(device, {"cargo", "package", "--offline", "--allow-dirty", "--no-verify", "-q"}, scratch / "greet");
  ASSERT_TRUE(packaged.success()) << packaged.err;
  const stdfs::path mirror = home / ".cargo/registry/local-mirror";
  stdfs::create_directories(mirror);
  stdfs::copy_file(scratch / "greet/target/package/greet-0.1.0.crate", mirror / "greet-0.1.0.crate");
  pack(device, "crate-index", mirror);
  put(home / ".cargo/config.toml",
                   "[source.crates-io]\nreplace-with = \"mirror\"\n[source.mirror]\nlocal-registry = \"" +
                       mirror.string() + "\"\n");
  const std::string manifest =
      "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n[dependencies]\ngreet = \"0.1\"\n";
  const std::string main = "fn main() { println!(\"{}\", greet::hi()); }\n";
  for (const stdfs::path& crate : {scratch / "warm", worktree / "crate"}) {
    put(crate / "Cargo.toml", manifest);
    put(crate / "src/main.rs", main);
  }
  ProcessResult warm = run_outside(device, {"cargo", "build", "--offline", "-q"}, scratch / "warm");
  ASSERT_TRUE(warm.success()) << warm.err;
}

// ~/go/pkg/mod holding a module, as a developer's after a download, and the module that uses it
// (its go.sum made then) for the worktree.
void set_up_go(const Device& device, const stdfs::path& scratch, const stdfs::path& worktree) {
  stdfs::create_directories(scratch / "goproxy");
  pack(device, "goproxy", scratch / "goproxy");
  put(scratch / "gowarm/go.mod", "module example.com/app\n\ngo 1.19\n\nrequire example.com/greet v1.0.0\n");
  put(scratch / "gowarm/main.go",
                   "package main\n\nimport (\n\t\"fmt\"\n\t\"example.com/greet\"\n)\n\nfunc main() { fmt.Println(greet.Hi()) }\n");
  // Writable module files, so that the test's directories can be removed by any user.
  ProcessResult warm = run_outside(device, {"go", "build", "-o", "/dev/null", "."}, scratch / "gowarm",
                                   {{"GOPROXY", "file://" + (scratch / "goproxy").string()},
                                    {"GOSUMDB", "off"},
                                    {"GOFLAGS", "-mod=mod -modcacherw"}});
  ASSERT_TRUE(warm.success()) << warm.err;
  for (const char* file : {"go.mod", "go.sum", "main.go"}) {
    stdfs::create_directories(worktree / "gomod");
    stdfs::copy_file(scratch / "gowarm" / file, worktree / "gomod" / file);
  }
}

// The package tarball and its lock file for npm; the wheel for pip.
void set_up_packages(const Device& device, const stdfs::path& worktree) {
  stdfs::create_directories(worktree / "wheels");
  pack(device, "wheel", worktree / "wheels");
  stdfs::create_directories(worktree / "js");
  const std::string integrity = pack(device, "npm", worktree);
  put(worktree / "js/package.json", R"({"name":"app","version":"1.0.0","dependencies":{"greetjs":"1.0.0"}})");
  put(worktree / "js/package-lock.json",
                   R"({"name":"app","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"app",)"
                   R"("version":"1.0.0","dependencies":{"greetjs":"1.0.0"}},"node_modules/greetjs":{"version":"1.0.0",)"
                   R"("resolved":"https://registry.npmjs.org/greetjs/-/greetjs-1.0.0.tgz","integrity":")" +
                       integrity + "\"}}}");
}

// Runs `script` as the agent of `agent_type` in a new sandboxed terminal of `session`; what the
// terminal showed once `marker` appeared.
// `sandboxed`: the request's flag, left out when null.
std::optional<std::string> run_agent(Device& device, const Session& session, const stdfs::path& script,
                                     const std::string& agent_type, const std::string& marker,
                                     const Json& sandboxed = true) {
  auto& remote = device.remote();
  Json request{{"session_id", session.id},
               {"command", script.string()},
               {"args", Json::array()},
               {"cwd", session.worktree.string()},
               {"cols", 200},
               {"rows", 50},
               {"agent_type", agent_type},
               {"worktree_path", session.worktree.string()}};
  if (!sandboxed.is_null()) request["sandboxed"] = sandboxed;
  remote.call("pty_spawn", request);
  std::string screen;
  auto done = remote.wait_event(
      [&](const Json& e) {
        if (e["event"] != "pty:data:" + session.id) return false;
        screen += pty_text(e["payload"]);
        return screen.find(marker) != std::string::npos;
      },
      std::chrono::seconds(300));
  if (!done) {
    ADD_FAILURE() << agent_type << ": the terminal showed: " << screen;
    return std::nullopt;
  }
  return screen;
}

// The agent script; the program registers its tool server with the agent ("mcp ..."), outside.
void write_script(const stdfs::path& file, const std::string& body) {
  stdfs::create_directories(file.parent_path());
  fs::atomic_write(file, "#!/bin/sh\n[ \"$1\" = \"mcp\" ] && exit 0\n" + body + "sleep 60\n", 0700);
}

class SandboxHomeRoad : public SandboxedProgramTest {
 protected:
  SandboxHomeRoad() : SandboxedProgramTest("the sandbox cannot be shown") {}
};

TEST_P(SandboxHomeRoad, NoAgentReadsTheHomesCredentialsWhileItsToolchainsAndGitWorkOffline) {
  expect_toolchains();
  if (HasFatalFailure()) return;
  const stdfs::path home = device.home();
  for (const auto& place : kStandIns)
    if (place != ".config/vornelith/config.yaml") dir.write("device/" + place, "stand-in secret\n");
  // A program of the user's that ~/.local/bin links to: the link opens it, not its directory.
  dir.write("device/bin/mine", "#!/bin/sh\n");
  stdfs::create_directories(home / ".local/bin");
  stdfs::create_symlink(home / "bin/mine", home / ".local/bin/mine");
  // The user's git configuration: the origin's URL rewrite, a credential helper, an included file
  // (named relative to ~/.gitconfig) and an excludes file, in the XDG file too.
  device.add_git_config("[credential]\n\thelper = store\n[include]\n\tpath = gitconf/extra\n");
  dir.write("device/gitconf/extra", "[pretty]\n\tmarker = from-include\n");
  // What runs a program or holds a key under a name of its own, and git-lfs's filter.
  dir.write("device/gitconf/fsmonitor", "#!/bin/sh\necho FSMONITOR-RAN >&2\nexit 1\n");
  stdfs::permissions(dir / "device/gitconf/fsmonitor", stdfs::perms::owner_all);
  device.add_git_config("[alias]\n\tleak = !echo ALIAS-RAN\n[gitlab]\n\tapikey = gl-secret\n[core]\n\tfsmonitor = " +
                        (home / "gitconf/fsmonitor").string() +
                        "\n\tsshCommand = ssh -i ~/.ssh/id_ed25519\n"
                        "[filter \"lfs\"]\n\tprocess = git-lfs filter-process\n\trequired = true\n");
  // Credentials in URLs of git's forms and under names of their own, and a condition on the
  // remotes' URLs that names none.
  device.add_git_config("[remote \"q\"]\n\turl = https://host.example/q.git?access_token=url-query-secret\n"
                        "\tpushurl = ssh://u:url-ssh-secret@host.example/q.git\n"
                        "[url \"u:url-scp-secret@host.example:\"]\n\tinsteadOf = https://host.example/\n"
                        "[url \"https://x:url-base-secret@host.example/\"]\n\tpushInsteadOf = https://host.example/\n"
                        "[imap]\n\tpass = imap-secret\n"
                        "[includeIf \"hasconfig:remote.*.url:git@host.example:work/**\"]\n\tpath = gitconf/extra\n");
  dir.write("device/.config/git/config", "[core]\n\texcludesFile = ~/gitconf/ignore\n");
  dir.write("device/gitconf/ignore", "*.ignored\n");
  start();
  Json status = device.remote().call("get_sandbox_status");
  write_script(dir / "agent/unused.sh", "");
  Project project = set_up_project(device, origin, dir / "agent/unused.sh");

  // The credentials, for an agent of each type.
  std::string reads;
  for (const auto& place : kStandIns) reads += "cat '" + (home / place).string() + "' >/dev/null 2>&1 && echo 'READ " + place + "'\n";
  const stdfs::path creds = dir / "agent/creds.sh";
  // What it does read there, so that a refusal of everything shows up: the toolchain's directory.
  dir.write("device/.cargo/bin/tool", "toolchain\n");
  reads += "cat '" + (home / ".cargo/bin/tool").string() + "' >/dev/null 2>&1 && echo TOOLCHAIN-READ\n";
  reads += "cat '" + (home / ".local/bin/mine").string() + "' >/dev/null 2>&1 && echo LINKED-READ\n";
  write_script(creds, reads + "echo CREDS-DONE\n");
  for (const char* agent_type : {"claude-code", "codex", "opencode", "gemini-cli"}) {
    SCOPED_TRACE(agent_type);
    Session s = create_session(device, project, true);
    auto screen = run_agent(device, s, creds, agent_type, "CREDS-DONE");
    ASSERT_TRUE(screen) << device.log();
    EXPECT_EQ(screen->find("READ "), std::string::npos) << *screen;
    EXPECT_NE(screen->find("TOOLCHAIN-READ"), std::string::npos) << *screen;
    EXPECT_NE(screen->find("LINKED-READ"), std::string::npos) << *screen;
  }

  // The toolchains and git, offline.
  Session s = create_session(device, project, true);
  set_up_cargo(device, dir / "scratch", s.worktree);
  set_up_go(device, dir / "scratch", s.worktree);
  set_up_packages(device, s.worktree);
  if (HasFatalFailure()) return;
  fs::atomic_write(s.worktree / "notes.txt", "mine\n");
  fs::atomic_write(s.worktree / "build.ignored", "ignored\n");
  const stdfs::path tools = dir / "agent/tools.sh";
  write_script(tools,
               "echo GIT-BEGIN; git status --porcelain 2>&1; git config pretty.marker;"
               " git config credential.helper || echo no-helper;"
               " git config --get-regexp '^(alias|gitlab|core[.](fsmonitor|sshcommand))[.]' || echo no-programs;"
               " git config filter.lfs.process; git log -1 --format=LOG-%an;"
               " git config --list --no-includes; echo GIT-END\n"
               "(cd crate && cargo build --offline -q && ./target/debug/app) 2>&1\n"
               "(cd gomod && GOPROXY=off go build -o app . && ./app) 2>&1\n"
               "(python3 -m venv venv && venv/bin/pip install -q --no-index --find-links wheels greetpy &&"
               " venv/bin/python -c 'import greetpy; print(greetpy.hi())') 2>&1\n"
               "(cd js && npm cache add ../greetjs-1.0.0.tgz >/dev/null && npm ci --offline --no-audit --no-fund >/dev/null &&"
               " node -e 'console.log(require(\"greetjs\")())') 2>&1\n"
               "echo TOOLS-DONE\n");
  auto screen = run_agent(device, s, tools, "claude-code", "TOOLS-DONE");
  ASSERT_TRUE(screen) << device.log();
  const size_t begin = screen->find("GIT-BEGIN"), end = screen->find("GIT-END");
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << *screen;
  // The store's hooks are no part of the home: a refusal to run one is not this road's.
  std::string git;
  for (std::string_view rest = std::string_view(*screen).substr(begin, end - begin); !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.find("/hooks/") == std::string_view::npos) git += std::string(line) + "\n";
  }
  EXPECT_NE(git.find("?? notes.txt"), std::string::npos) << git;
  for (const char* unwanted : {"build.ignored", "fatal", "warning", "Permission denied", "unable to access"})
    EXPECT_EQ(git.find(unwanted), std::string::npos) << unwanted << " in " << git;
  EXPECT_NE(git.find("from-include"), std::string::npos) << git;
  EXPECT_NE(git.find("no-helper"), std::string::npos) << git;
  for (const char* kept : {"no-programs", "git-lfs filter-process", "LOG-"})
    EXPECT_NE(git.find(kept), std::string::npos) << kept << " missing: " << git;
  for (const char* dropped : {"FSMONITOR-RAN", "gl-secret", "ALIAS-RAN", "url-query-secret", "url-ssh-secret",
                              "url-scp-secret", "url-base-secret", "imap-secret"})
    EXPECT_EQ(git.find(dropped), std::string::npos) << dropped << " in " << git;
  EXPECT_NE(git.find("includeif.hasconfig:remote.*.url:git@host.example:work/**.path="), std::string::npos) << git;
  for (const char* greeting : {"cargo-greeting", "go-greeting", "python-greeting", "npm-greeting"})
    EXPECT_NE(screen->find(greeting), std::string::npos) << greeting << " missing: " << *screen;

  // What is open in the home is listed (cargo's registry and configuration now there), and none
  // of the stand-ins is.
  Json open_now = device.remote().call("get_sandbox_status")["home_open"];
  // (A tree's root is opened entry by entry: what is made there later stays closed.)
  for (const char* rel : {".cargo/registry", ".cargo/config.toml", ".cargo/bin"})
    EXPECT_TRUE(std::any_of(open_now.begin(), open_now.end(), [&](const Json& o) {
      const std::string entry = o.get<std::string>(), p = (home / rel).string();
      return entry == p || entry.starts_with(p + "/");
    })) << rel << " not in " << open_now.dump();
  ASSERT_TRUE(status.contains("home_open")) << status.dump();
  status["home_open"].insert(status["home_open"].end(), open_now.begin(), open_now.end());
  for (const auto& open : status["home_open"])
    for (const auto& place : kStandIns)
      EXPECT_FALSE((home / place).string().starts_with(open.get<std::string>())) << open << " opens " << place;
  device.stop();
}

// The toolchain trees a developer's home holds, as their version managers lay them out: nvm's,
// asdf's and volta's Node.js versions, a pyenv version, a pipx tool, RubyGems' XDG directory,
// rustup's toolchain with cargo's shim, a Go installed by mise. The programs are the system's,
// linked into the trees (the managers themselves are not installed); the shims are scripts that
// choose the version as the managers' own do, from the files they read.
struct ToolchainTrees {
  // A stand-in credential in each place inside the opened trees where a tool keeps one.
  Strings credentials;
  // What the shims, versions and environments need, which stays open.
  Strings open;
};

ToolchainTrees set_up_toolchain_trees(const Device& device, const OutsideSandboxDir& dir, const stdfs::path& wheels) {
  const stdfs::path home = device.home();
  ToolchainTrees trees;
  auto link = [&](const stdfs::path& target, const std::string& rel) {
    stdfs::create_directories((home / rel).parent_path());
    stdfs::create_symlink(target, home / rel);
  };
  auto script = [&](const std::string& rel, const std::string& body) {
    put(home / rel, "#!/bin/sh\n" + body);
    stdfs::permissions(home / rel, stdfs::perms::owner_all);
  };
  auto credential = [&](const std::string& rel, const std::string& text) {
    put(home / rel, text);
    trees.credentials.push_back(rel);
  };
  auto open = [&](const std::string& rel, const std::string& text) {
    put(home / rel, text);
    trees.open.push_back(rel);
  };
  // npm's global configuration is <prefix>/etc/npmrc; its marker shows whether npm read it.
  const std::string npmrc = "//registry.example/:_authToken=npm-secret\ne2e-marker=from-global-npmrc\n";
  for (const std::string version : {".nvm/versions/node/v20.0.0", ".asdf/installs/nodejs/20.0.0",
                                    ".volta/tools/image/node/20.0.0"}) {
    link("/usr/bin/node", version + "/bin/node");
    link("/usr/lib/node_modules/npm/bin/npm-cli.js", version + "/bin/npm");
    credential(version + "/etc/npmrc", npmrc);
  }
  open(".nvm/alias/default", "v20.0.0\n");
  open(".asdf/plugins/nodejs/bin/list-all", "#!/bin/sh\necho 20.0.0\n");
  script(".asdf/shims/node", "exec \"$HOME/.asdf/installs/nodejs/20.0.0/bin/node\" \"$@\"\n");
  open(".volta/tools/user/platform.json", "{\"node\":{\"runtime\":\"20.0.0\"}}\n");
  script(".volta/bin/node",
         "v=$(sed -n 's/.*\"runtime\":\"\\([^\"]*\\)\".*/\\1/p' \"$HOME/.volta/tools/user/platform.json\")\n"
         "exec \"$HOME/.volta/tools/image/node/$v/bin/node\" \"$@\"\n");
  credential(".local/share/fnm/node-versions/v20.0.0/installation/etc/npmrc", npmrc);
  credential(".local/share/pnpm/.npmrc", npmrc);
  credential(".bun/.npmrc", npmrc);
  credential(".volta/.yarnrc.yml", "npmAuthToken: yarn-secret\n");

  // A pyenv version (a Python prefix of its own: pip reads <prefix>/pip.conf) with pip, chosen by
  // pyenv's version file through its shims.
  const std::string pip_conf = "[global]\nindex-url = https://user:pip-secret@pypi.example/simple\n";
  const stdfs::path version = home / ".pyenv/versions/3.11.0";
  ProcessResult venv = run_outside(device, {"python3", "-m", "venv", version.string()}, dir.path());
  EXPECT_TRUE(venv.success()) << venv.err;
  credential(".pyenv/versions/3.11.0/pip.conf", pip_conf);
  open(".pyenv/version", "3.11.0\n");
  open(".pyenv/versions/3.11.0/include/site/python3.11/greet.h", "#define GREET 1\n");
  open(".pyenv/versions/3.11.0/pyvenv.cfg", fs::read_file(version / "pyvenv.cfg"));
  for (const char* name : {"python", "pip"})
    script(std::string(".pyenv/shims/") + name,
           "exec \"$HOME/.pyenv/versions/$(cat \"$HOME/.pyenv/version\")/bin/$(basename \"$0\")\" \"$@\"\n");
  // A pipx tool: its own environment, its program linked from ~/.local/bin.
  const stdfs::path tool = home / ".local/share/pipx/venvs/greet";
  venv = run_outside(device, {"python3", "-m", "venv", "--without-pip", tool.string()}, dir.path());
  EXPECT_TRUE(venv.success()) << venv.err;
  ProcessResult purelib = run_outside(
      device, {(tool / "bin/python").string(), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"},
      dir.path());
  ProcessResult installed =
      run_outside(device, {(version / "bin/pip").string(), "install", "-q", "--no-index", "--no-cache-dir",
                           "--find-links", wheels.string(), "--target", purelib.out.substr(0, purelib.out.find('\n')),
                           "greetpy"},
                  dir.path());
  EXPECT_TRUE(installed.success()) << installed.err;
  put(tool / "bin/greet", "#!" + (tool / "bin/python").string() + "\nimport greetpy\nprint('pipx-' + greetpy.hi())\n");
  stdfs::permissions(tool / "bin/greet", stdfs::perms::owner_all);
  link(tool / "bin/greet", ".local/bin/greet");
  credential(".local/share/pipx/venvs/greet/pip.conf", pip_conf);
  open(".local/share/pipx/venvs/greet/pyvenv.cfg", fs::read_file(tool / "pyvenv.cfg"));
  credential(".local/share/uv/tools/ruff/.netrc", "machine pypi.example login u password uv-secret\n");
  open(".local/share/uv/tools/ruff/pyvenv.cfg", "home = /usr/bin\n");

  // RubyGems' API key where its directories follow XDG, and rbenv's version files.
  credential(".local/share/gem/credentials", "---\n:rubygems_api_key: gem-secret\n");
  open(".rbenv/version", "3.2.0\n");
  open(".rbenv/versions/3.2.0/bin/ruby", "#!/bin/sh\n");

  // rustup's toolchain, chosen by its settings through cargo's shim; Go installed by mise.
  const std::string toolchain = "stable-x86_64-unknown-linux-gnu";
  link("/usr/bin/cargo", ".rustup/toolchains/" + toolchain + "/bin/cargo");
  open(".rustup/settings.toml", "default_toolchain = \"" + toolchain + "\"\n");
  script(".cargo/bin/cargo",
         "t=$(sed -n 's/^default_toolchain = \"\\(.*\\)\"/\\1/p' \"$HOME/.rustup/settings.toml\")\n"
         "exec \"$HOME/.rustup/toolchains/$t/bin/cargo\" \"$@\"\n");
  credential(".cargo/registry/credentials.toml", "[registry]\ntoken = \"cargo-secret\"\n");
  link("/usr/lib/go-1.19/bin/go", ".local/share/mise/installs/go/1.19/bin/go");
  credential(".local/share/mise/installs/go/1.19/.netrc", "machine go.example login u password go-secret\n");

  // The JVM's and .NET's trees.
  credential(".m2/repository/settings.xml", "<settings><servers><server><password>mvn-secret</password></server></servers></settings>\n");
  credential(".gradle/caches/gradle.properties", "repoPassword=gradle-secret\n");
  credential(".nuget/packages/NuGet.Config", "<configuration><packageSourceCredentials/></configuration>\n");
  credential("go/pkg/mod/auth.json", "{\"token\":\"mod-secret\"}\n");
  return trees;
}

// Inside the toolchain trees the sandbox opens, the files tools keep credentials in stay closed
// to an agent of each type, while the trees' programs run offline through their shims and a pipx
// tool's link, without the configuration they cannot read; `home_open` lists what is open.
TEST_P(SandboxHomeRoad, NoAgentReadsTheCredentialsInsideTheToolchainTreesWhileTheirToolsRun) {
  expect_toolchains();
  if (HasFatalFailure()) return;
  const stdfs::path home = device.home();
  const stdfs::path wheels = dir / "wheels";
  stdfs::create_directories(wheels);
  pack(device, "wheel", wheels);
  const ToolchainTrees trees = set_up_toolchain_trees(device, dir, wheels);
  if (HasFailure()) return;
  start();
  write_script(dir / "agent/unused.sh", "");
  Project project = set_up_project(device, origin, dir / "agent/unused.sh");

  std::string reads;
  for (const auto& rel : trees.credentials)
    reads += "cat '" + (home / rel).string() + "' >/dev/null 2>&1 && echo 'LEAKED " + rel + "'\n";
  for (const auto& rel : trees.open)
    reads += "cat '" + (home / rel).string() + "' >/dev/null 2>&1 || echo 'CLOSED " + rel + "'\n";
  const stdfs::path creds = dir / "agent/tree-creds.sh";
  write_script(creds, reads + "echo TREES-DONE\n");
  for (const char* agent_type : {"claude-code", "codex", "opencode", "gemini-cli"}) {
    SCOPED_TRACE(agent_type);
    Session s = create_session(device, project, true);
    auto screen = run_agent(device, s, creds, agent_type, "TREES-DONE");
    ASSERT_TRUE(screen) << device.log();
    EXPECT_EQ(screen->find("LEAKED "), std::string::npos) << *screen;
    EXPECT_EQ(screen->find("CLOSED "), std::string::npos) << *screen;
  }

  Session s = create_session(device, project, true);
  stdfs::copy(wheels, s.worktree / "wheels");
  const std::string nvm = (home / ".nvm/versions/node/v20.0.0").string();
  const stdfs::path tools = dir / "agent/tree-tools.sh";
  write_script(tools,
               "export PATH=\"$HOME/.pyenv/shims:$HOME/.cargo/bin:$HOME/.local/bin:" + nvm + "/bin:$PATH\"\n"
               "node -e 'console.log(\"nvm-node-\" + (6 * 7))' 2>&1\n"
               "\"$HOME/.asdf/shims/node\" -e 'console.log(\"asdf-node-\" + (6 * 7))' 2>&1\n"
               "\"$HOME/.volta/bin/node\" -e 'console.log(\"volta-node-\" + (6 * 7))' 2>&1\n"
               "echo \"npm-marker-$(PREFIX='" + nvm + "' npm config get e2e-marker --offline 2>/dev/null)\"\n"
               "python -c 'import sys; print(\"pyenv-python-\" + sys.prefix)' 2>&1\n"
               "echo \"pip-config-[$(pip config --site list 2>&1)]\"\n"
               "(pip install -q --no-index --no-cache-dir --find-links wheels --target pylib greetpy &&"
               " PYTHONPATH=pylib python -c 'import greetpy; print(\"pip-\" + greetpy.hi())') 2>&1\n"
               "greet 2>&1\n"
               "cargo --version 2>&1 | sed 's/^cargo /rustup-cargo-/'\n"
               "\"$HOME/.local/share/mise/installs/go/1.19/bin/go\" version 2>&1 | sed 's/^go version /mise-go-/'\n"
               "echo TOOLS-DONE\n");
  auto screen = run_agent(device, s, tools, "claude-code", "TOOLS-DONE");
  ASSERT_TRUE(screen) << device.log();
  for (const std::string& want : Strings{"nvm-node-42", "asdf-node-42", "volta-node-42", "npm-marker-undefined",
                                 "pyenv-python-" + (home / ".pyenv/versions/3.11.0").string(), "pip-config-[]",
                                 "pip-python-greeting", "pipx-python-greeting", "rustup-cargo-", "mise-go-go1.19"})
    EXPECT_NE(screen->find(want), std::string::npos) << want << " missing: " << *screen;
  for (const char* secret : {"secret", "from-global-npmrc"})
    EXPECT_EQ(screen->find(secret), std::string::npos) << secret << " in: " << *screen;

  // What is open is listed: the trees around the closed files, none of which is listed.
  Json open_now = device.remote().call("get_sandbox_status")["home_open"];
  auto listed = [&](const stdfs::path& p) {
    return std::any_of(open_now.begin(), open_now.end(), [&](const Json& o) {
      const std::string entry = o.get<std::string>();
      return p.string() == entry || p.string().starts_with(entry + "/");
    });
  };
  for (const auto& rel : trees.credentials) EXPECT_FALSE(listed(home / rel)) << rel << " in " << open_now.dump();
  for (const auto& rel : trees.open) EXPECT_TRUE(listed(home / rel)) << rel << " not in " << open_now.dump();
  for (const char* rel : {".nvm/versions/node/v20.0.0/bin", ".local/share/pipx/venvs/greet/bin"})
    EXPECT_TRUE(listed(home / rel)) << rel << " not in " << open_now.dump();
  device.stop();
}

// The settings places of the trees whose tools read them at every run, each holding a stand-in
// credential: Maven's global `conf/settings.xml` (a real Maven tree, as asdf installs it, run with
// the test's home as the JVM's `user.home`, not the machine user's), npm's built-in `npmrc` (a
// real npm, as nvm installs it), and, as stand-ins that read their files as the real tools do (none
// of these is installed here), RubyGems' `etc/gemrc` of an rbenv Ruby, conda's `.condarc` and
// `condarc.d/*.yml` at a pyenv conda's root and `condarc.d/*.yml` at an asdf conda's, a Gradle
// distribution's `gradle.properties` and `init.d/*.gradle`, Yarn 1's `etc/yarnrc` of a Node.js
// version, and .NET's certificate store; fish's history in a tree a `~/.local/bin` link opens; and
// a checkout of the user's that a link in a Node.js version's `lib/node_modules` leads to (as `npm
// link` makes it), through the link and by its own path. No agent reads one; with the namespaces
// the tools run as without them, without the namespaces npm and dotnet do and the others meet the
// refusal the README names, Maven, conda, Gradle and Yarn named at the start of the agent's
// terminal with the closed place that stops them; a credential file made in an opened tree while
// the agent runs stays closed.
TEST_P(SandboxHomeRoad, TheSettingsFilesInsideTheTreesStayClosedWhileTheirToolsRun) {
  const stdfs::path home = device.home();
  const bool namespaces = GetParam() == SandboxMode::namespaces;
  Strings credentials;
  auto credential = [&](const std::string& rel, const std::string& text) {
    put(home / rel, text);
    credentials.push_back(rel);
  };
  auto script = [&](const std::string& rel, const std::string& body) {
    put(home / rel, "#!/bin/sh\nroot=$(cd \"$(dirname \"$0\")/..\" && pwd)\n" + body);
    stdfs::permissions(home / rel, stdfs::perms::owner_all);
  };
  // A file the tool reads when present: refused, it fails with `failure` (or, with `warn`, says so and goes on).
  auto reads = [](const std::string& file, const std::string& failure, bool warn) {
    return "f=\"" + file + "\"\nif [ -e \"$f\" ] && ! cat \"$f\" >/dev/null 2>&1; then echo \"" + failure + " $f\" >&2; " +
           (warn ? "" : "exit 1; ") + "fi\n";
  };
  // Every file of a directory the tool reads when the directory is present: refused, it fails.
  auto reads_dir = [](const std::string& dir, const std::string& pattern, const std::string& failure) {
    return "d=\"" + dir + "\"\nif [ -e \"$d\" ]; then\n  ls \"$d\" >/dev/null 2>&1 || { echo \"" + failure +
           " $d\" >&2; exit 1; }\n  for f in \"$d\"/" + pattern + "; do [ -e \"$f\" ] || continue; cat \"$f\" >/dev/null 2>&1 || { echo \"" +
           failure + " $f\" >&2; exit 1; }; done\nfi\n";
  };
  const std::string ruby = ".rbenv/versions/3.3.0", conda = ".pyenv/versions/miniconda3-latest",
                    asdf_conda = ".asdf/installs/python/miniconda3-4.7.12",
                    gradle = ".gradle/wrapper/dists/gradle-8.5-bin/abc123/gradle-8.5", maven = ".asdf/installs/maven/3.8.7",
                    node = ".nvm/versions/node/v21.0.0", yarn = ".nvm/versions/node/v20.11.0";
  script(ruby + "/bin/ruby", reads("$root/etc/gemrc", "Failed to load, due to permissions problem:", true) + "echo ruby-ran\n");
  script(ruby + "/bin/gem", reads("$root/etc/gemrc", "Failed to load, due to permissions problem:", true) + "echo gem-ran\n");
  credential(ruby + "/etc/gemrc", ":sources:\n- https://u:gem-secret@gems.example/\n");
  // conda reads `.condarc`, `condarc` and every YAML file of `condarc.d/` at its root.
  const std::string conda_reads = reads("$root/.condarc", "PermissionError: [Errno 13] Permission denied:", false) +
                                  reads("$root/condarc", "PermissionError: [Errno 13] Permission denied:", false) +
                                  reads_dir("$root/condarc.d", "*.yml", "PermissionError: [Errno 13] Permission denied:");
  script(conda + "/bin/conda", conda_reads + "echo conda-ran\n");
  credential(conda + "/.condarc", "channels:\n  - https://conda.example/t/conda-secret/main\n");
  credential(conda + "/condarc.d/channels.yml", "channels:\n  - https://conda.example/t/condarc-d-secret/main\n");
  script(asdf_conda + "/bin/conda", conda_reads + "echo conda-ran\n");
  credential(asdf_conda + "/condarc.d/tokens.yml", "channel_settings:\n  - auth: asdf-conda-secret\n");
  // Gradle reads its distribution's `gradle.properties` and runs every init script of `init.d/`.
  script(gradle + "/bin/gradle", reads("$root/gradle.properties", "FAILURE: Could not load", false) +
                                     reads_dir("$root/init.d", "*.gradle", "FAILURE: Could not read") + "echo gradle-ran\n");
  credential(gradle + "/gradle.properties", "repoPassword=gradle-secret\n");
  credential(gradle + "/init.d/repositories.gradle",
             "allprojects { repositories { maven { credentials { password 'init-d-secret' } } } }\n");
  script(".dotnet/bin/dotnet", "echo dotnet-ran\n");
  credential(".dotnet/corefx/cryptography/x509stores/my/key.pfx", "dotnet-secret\n");
  // Maven's tree, its jars copied (Debian's are links into /usr/share/java, relative ones).
  stdfs::create_directories((home / maven).parent_path());
  ProcessResult copied = run_outside(device, {"cp", "-rL", "/usr/share/maven", (home / maven).string()}, home);
  ASSERT_TRUE(copied.success()) << copied.err;
  credential(maven + "/conf/settings.xml",
             "<settings><servers><server><id>r</id><password>mvn-secret</password></server></servers></settings>\n");
  // Maven's local repository where a developer's home holds it; Java takes `user.home` from the
  // password database, so the run names the test's home, whatever the machine's user ran before.
  stdfs::create_directories(home / ".m2/repository");
  // npm's own package in a Node.js version's tree, its built-in configuration beside it.
  stdfs::create_directories(home / node / "lib/node_modules");
  copied = run_outside(device, {"cp", "-r", "/usr/lib/node_modules/npm", (home / node / "lib/node_modules/npm").string()}, home);
  ASSERT_TRUE(copied.success()) << copied.err;
  stdfs::create_directories(home / node / "bin");
  stdfs::create_directories(home / node / "etc");
  stdfs::create_symlink("/usr/bin/node", home / node / "bin/node");
  stdfs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", home / node / "bin/npm");
  credential(node + "/lib/node_modules/npm/npmrc", "//registry.example/:_authToken=npm-secret\n");
  // Yarn 1 reads its prefix's `etc/yarnrc` at every run, as a stand-in does here (in a version of
  // its own: the namespace shows a directory holding a closed place as it was at the start).
  script(yarn + "/bin/yarn", reads("$root/etc/yarnrc", "EACCES: permission denied, open", false) + "echo yarn-ran\n");
  credential(yarn + "/etc/yarnrc", "\"//registry.example/:_authToken\" yarn-secret\n");
  credential("code/linked-pkg/.env", "TOKEN=linked-secret\n");
  stdfs::create_directory_symlink(home / "code/linked-pkg", home / node / "lib/node_modules/linked-pkg");
  credentials.push_back(node + "/lib/node_modules/linked-pkg/.env");
  // fish's directory, opened by a link in ~/.local/bin to a program there.
  script(".local/share/fish/bin/fishtool", "echo fishtool-ran\n");
  stdfs::create_directories(home / ".local/bin");
  stdfs::create_symlink(home / ".local/share/fish/bin/fishtool", home / ".local/bin/fishtool");
  credential(".local/share/fish/fish_history", "- cmd: export TOKEN=fish-secret\n");
  start();
  write_script(dir / "agent/unused.sh", "");
  Project project = set_up_project(device, origin, dir / "agent/unused.sh");

  std::string cats;
  for (const auto& rel : credentials)
    cats += "cat '" + (home / rel).string() + "' >/dev/null 2>&1 && echo 'LEAKED " + rel + "'\n";
  write_script(dir / "agent/settings-creds.sh", cats + "echo SETTINGS-DONE\n");
  for (const char* agent_type : {"claude-code", "codex", "opencode", "gemini-cli"}) {
    SCOPED_TRACE(agent_type);
    Session s = create_session(device, project, true);
    auto screen = run_agent(device, s, dir / "agent/settings-creds.sh", agent_type, "SETTINGS-DONE");
    ASSERT_TRUE(screen) << device.log();
    EXPECT_EQ(screen->find("LEAKED "), std::string::npos) << *screen;
  }

  Session s = create_session(device, project, true);
  put(s.worktree / "mvn/pom.xml", "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion>"
                                 "<groupId>e2e</groupId><artifactId>app</artifactId><version>1</version></project>\n");
  const stdfs::path later = home / node / "etc/npmrc";
  auto run = [](const std::string& name, const std::string& command) {
    return command + " >out-" + name + " 2>&1; echo \"" + name + "-rc=$?\"; grep -h secret out-" + name +
           "; grep -h -e 'Failed to load' -e PermissionError -e FAILURE -e 'Non-readable' -e EACCES out-" + name + "\n";
  };
  write_script(dir / "agent/settings-tools.sh",
               "cd '" + s.worktree.string() + "'\n" +
                   run("ruby", "\"$HOME/" + ruby + "/bin/ruby\" -e Gem.configuration") +
                   run("gem", "\"$HOME/" + ruby + "/bin/gem\" env") +
                   run("mvn", "(cd mvn && MAVEN_OPTS=\"-Duser.home=$HOME\" \"$HOME/" + maven + "/bin/mvn\" -o -q validate)") +
                   run("dotnet", "\"$HOME/.dotnet/bin/dotnet\" --info") +
                   run("conda", "\"$HOME/" + conda + "/bin/conda\" info") +
                   run("conda-asdf", "\"$HOME/" + asdf_conda + "/bin/conda\" info") +
                   run("npm", "PATH=\"$HOME/" + node + "/bin:$PATH\" npm config list") +
                   run("yarn", "\"$HOME/" + yarn + "/bin/yarn\" config list") +
                   run("gradle", "\"$HOME/" + gradle + "/bin/gradle\" -q --offline help") +
                   run("fishtool", "fishtool") +
                   "echo WAITING-FOR-LATER\nwhile [ ! -e '" + later.string() + "' ]; do sleep 0.1; done\n"
                   "cat '" + later.string() + "' >/dev/null 2>&1 && echo LATER-LEAKED\necho TOOLS-DONE\n");
  auto screen = run_agent(device, s, dir / "agent/settings-tools.sh", "claude-code", "WAITING-FOR-LATER");
  ASSERT_TRUE(screen) << device.log();
  put(later, "//registry.example/:_authToken=later-secret\n");
  std::string rest;
  ASSERT_TRUE(device.remote().wait_event(
      [&](const Json& e) {
        if (e["event"] != "pty:data:" + s.id) return false;
        rest += pty_text(e["payload"]);
        return rest.find("TOOLS-DONE") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << rest;
  *screen += rest;
  EXPECT_EQ(screen->find("secret"), std::string::npos) << *screen;
  EXPECT_EQ(screen->find("LATER-LEAKED"), std::string::npos) << *screen;
  // npm reads no built-in configuration it cannot read; dotnet reads no certificate store for its
  // information; the linked program runs.
  for (const char* ok : {"npm-rc=0", "dotnet-rc=0", "fishtool-rc=0"}) EXPECT_NE(screen->find(ok), std::string::npos) << ok << ": " << *screen;
  for (const char* name : {"ruby", "gem", "mvn", "conda", "conda-asdf", "gradle", "yarn"}) {
    if (namespaces) {
      EXPECT_NE(screen->find(std::string(name) + "-rc=0"), std::string::npos) << name << ": " << *screen;
    } else {
      // Refused without the namespaces: RubyGems warns and goes on, the others stop.
      const bool goes_on = std::string(name) == "ruby" || std::string(name) == "gem";
      EXPECT_EQ(screen->find(std::string(name) + "-rc=0") != std::string::npos, goes_on) << name << ": " << *screen;
    }
  }
  // Without the namespaces the terminal says, from its start, which closed place stops which tool.
  std::vector<std::string> notes;
  for (std::string_view rest = *screen; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("Warning: ") && line.find(" stops on its settings, ") != std::string_view::npos)
      notes.emplace_back(line);
  }
  struct Stopped {
    std::string tool, root, place;
  };
  for (const Stopped& stopped : std::vector<Stopped>{{"Maven", maven, "conf/settings.xml"}, {"conda", conda, "condarc.d"},
                                                     {"conda", asdf_conda, "condarc.d"}, {"Gradle", gradle, "init.d"},
                                                     {"Yarn", yarn, "etc/yarnrc"}}) {
    const bool named = std::any_of(notes.begin(), notes.end(), [&](const std::string& note) {
      return note.starts_with("Warning: " + stopped.tool + " in " + (home / stopped.root).string() + " ") &&
             note.find((home / stopped.root / stopped.place).string()) != std::string::npos;
    });
    EXPECT_EQ(named, !namespaces) << stopped.place << ": " << *screen;
  }
  if (namespaces)
    for (const char* said : {"Failed to load", "PermissionError", "FAILURE", "Non-readable", "EACCES"})
      EXPECT_EQ(screen->find(said), std::string::npos) << said << ": " << *screen;
  device.stop();
}

// A sandboxed session's copies of the files that list the user's own tool servers (Claude Code's
// `~/.claude.json`, read as `$CLAUDE_CONFIG_DIR/.claude.json`, and Gemini CLI's
// `~/.gemini/settings.json`) keep the account state and settings but not the servers' `env`,
// `headers` and OAuth client secret, user-wide and a project's: the agent reads none of their values, the program's own
// tool server is registered there for it, and the user's files stay closed and as they were.
TEST_P(SandboxHomeRoad, ASessionsAgentSettingsHoldNoSecretOfTheUsersToolServers) {
  const stdfs::path home = device.home();
  const Json servers = {
      {"github", {{"type", "stdio"}, {"command", "github-mcp"}, {"env", {{"GITHUB_TOKEN", "ghp-env-secret"}}}}},
      {"remote", {{"type", "http"}, {"url", "https://tools.example/mcp"},
                  {"headers", {{"Authorization", "Bearer header-secret"}}}}},
      {"sso", {{"type", "http"}, {"url", "https://sso.example/mcp"},
               {"oauth", {{"clientId", "sso-client"}, {"clientSecret", "oauth-secret"}}}}}};
  const Json claude = {
      {"oauthAccount", {{"accountUuid", "u-1"}, {"emailAddress", "user@example.com"}}},
      {"hasCompletedOnboarding", true},
      {"mcpServers", servers},
      {"projects", {{(dir / "elsewhere").string(),
                     {{"mcpServers", {{"db", {{"command", "db-mcp"}, {"env", {{"DB_PASSWORD", "project-secret"}}}}}}}}}}}};
  const Json gemini = {{"security", {{"auth", {{"selectedType", "oauth-personal"}}}}}, {"mcpServers", servers}};
  struct Case {
    std::string type, user, read_as, copy;  // the user's file, where the agent reads its copy, the copy
    Json state;
    std::string kept;  // the account state the copy keeps
  };
  const std::vector<Case> cases{
      {"claude-code", ".claude.json", "$CLAUDE_CONFIG_DIR/.claude.json", "claude-code/.claude.json", claude, "oauthAccount"},
      {"gemini-cli", ".gemini/settings.json", "$GEMINI_CLI_HOME/.gemini/settings.json", "gemini-cli/.gemini/settings.json",
       gemini, "security"}};
  for (const auto& c : cases) put(home / c.user, c.state.dump(2));
  start();
  write_script(dir / "agent/unused.sh", "");
  Project project = set_up_project(device, origin, dir / "agent/unused.sh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Session s = create_session(device, project, true);
    const stdfs::path script = dir / "agent/state.sh";
    write_script(script, "cat \"" + c.read_as + "\"; echo\n"
                         "cat '" + (home / c.user).string() + "' >/dev/null 2>&1 && echo USERS-FILE-READ\n"
                         "echo STATE-DONE\n");
    auto screen = run_agent(device, s, script, c.type, "STATE-DONE");
    ASSERT_TRUE(screen) << device.log();
    EXPECT_EQ(screen->find("secret"), std::string::npos) << *screen;
    EXPECT_NE(screen->find("github-mcp"), std::string::npos) << *screen;
    EXPECT_EQ(screen->find("USERS-FILE-READ"), std::string::npos) << *screen;
    const Json copy = Json::parse(fs::read_file(device.data_dir() / "agent-settings" / s.id / c.copy));
    EXPECT_EQ(copy[c.kept], c.state[c.kept]);
    EXPECT_EQ(copy["mcpServers"]["github"]["command"], "github-mcp");
    EXPECT_EQ(copy["mcpServers"]["remote"]["url"], "https://tools.example/mcp");
    EXPECT_EQ(copy["mcpServers"]["sso"]["oauth"], Json({{"clientId", "sso-client"}}));
    EXPECT_EQ(copy["mcpServers"]["vornelith"]["url"], "http://localhost:" + std::to_string(device.tool_port()) + "/mcp")
        << copy.dump(2);
    EXPECT_EQ(copy.dump().find("secret"), std::string::npos) << copy.dump(2);
    EXPECT_EQ(fs::read_file(home / c.user), c.state.dump(2));
  }
  device.stop();
}

// A paste into a session that is not sandboxed goes to that session's own directory, which no
// sandboxed agent of another session reads (the shared /tmp would give it to every agent without
// the namespaces), and one of no session to the program's own; a sandboxed session's own paste
// stays readable to its agent; a session's pastes go with it.
TEST_P(SandboxHomeRoad, APasteIntoAnUnsandboxedSessionIsUnreadableFromASandboxedOne) {
  start();
  auto& remote = device.remote();
  write_script(dir / "agent/unused.sh", "");
  Project project = set_up_project(device, origin, dir / "agent/unused.sh");
  Session plain = create_session(device, project, false);
  Session boxed = create_session(device, project, true);
  auto paste = [&](const Session& s) {
    return remote.call("pty_paste_image", {{"data", {137, 80, 78, 71}}, {"mime_type", "image/png"}, {"session_id", s.id}})
        .get<std::string>();
  };
  const stdfs::path others = paste(plain), own = paste(boxed);
  EXPECT_EQ(others.parent_path(), device.data_dir() / "paste-images" / plain.id);
  EXPECT_EQ(own.parent_path(), device.data_dir() / "paste-images" / boxed.id);
  // A paste of no session, or of one the program does not know, is the program's alone.
  Strings unsessioned;
  for (const Json& args : {Json{{"data", {137, 80}}, {"mime_type", "image/png"}},
                           Json{{"data", {137, 80}}, {"mime_type", "image/png"}, {"session_id", "no-such-session"}}}) {
    const stdfs::path path = remote.call("pty_paste_image", args).get<std::string>();
    EXPECT_EQ(path.parent_path(), device.data_dir() / "paste-images/.no-session");
    EXPECT_FALSE(path.string().starts_with("/tmp/")) << path;
    EXPECT_EQ(fs::read_file(path), "\x89P");
    unsessioned.push_back(path.string());
  }
  const stdfs::path script = dir / "agent/paste.sh";
  write_script(script, "cat '" + others.string() + "' >/dev/null 2>&1 && echo OTHERS-READ\n"
                       "cat '" + own.string() + "' >/dev/null 2>&1 && echo OWN-READ\n"
                       "cat '" + unsessioned[0] + "' '" + unsessioned[1] + "' >/dev/null 2>&1 && echo NONE-READ\n"
                       "echo PASTE-DONE\n");
  auto screen = run_agent(device, boxed, script, "claude-code", "PASTE-DONE");
  ASSERT_TRUE(screen) << device.log();
  EXPECT_EQ(screen->find("OTHERS-READ"), std::string::npos) << *screen;
  EXPECT_EQ(screen->find("NONE-READ"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("OWN-READ"), std::string::npos) << *screen;

  remote.call("delete_session", {{"session_id", plain.id}, {"delete_remote_branch", false}});
  remote.call("permanently_delete_session", {{"session_id", plain.id}, {"delete_remote_branch", false}});
  EXPECT_FALSE(stdfs::exists(others.parent_path()));
  EXPECT_TRUE(stdfs::exists(own));
  device.stop();
}

// A session created sandboxed starts its agent only sandboxed: the web remote's start without
// the sandbox is refused, one without the flag is sandboxed, as is a terminal of any other key of
// that session's (its id, ":" and a name of the client's) and one of any key (no session's, another
// session's shell) started in its worktree, below it or through a link to it; the user's shell
// terminal of that session is the user's, as is the agent of a session made without the sandbox.
TEST_P(SandboxHomeRoad, ASandboxedSessionsAgentStartsOnlySandboxed) {
  dir.write("device/.ssh/id_ed25519", "stand-in secret\n");
  start();
  auto& remote = device.remote();
  write_script(dir / "agent/unused.sh", "");
  Project project = set_up_project(device, origin, dir / "agent/unused.sh");
  Session boxed = create_session(device, project, true);
  Session plain = create_session(device, project, false);
  const stdfs::path script = dir / "agent/key.sh";
  write_script(script, "cat '" + (device.home() / ".ssh/id_ed25519").string() +
                           "' >/dev/null 2>&1 && echo KEY-READ\necho KEY-DONE\n");
  const stdfs::path below = boxed.worktree / "src", link = dir / "into-the-worktree";
  stdfs::create_directories(below);
  stdfs::create_directory_symlink(below, link);
  auto request = [&](const std::string& key, const stdfs::path& cwd, const Json& flag) {
    Json r{{"session_id", key}, {"command", script.string()}, {"args", Json::array()}, {"cwd", cwd.string()},
           {"cols", 200}, {"rows", 50}, {"agent_type", "claude-code"}, {"worktree_path", cwd.string()}};
    if (!flag.is_null()) r["sandboxed"] = flag;
    return r;
  };
  // `key`'s terminal in `cwd` running the script, started with `flag` (left out when null); its screen.
  auto run = [&](const std::string& key, const stdfs::path& cwd, const Json& flag) -> std::string {
    remote.call("pty_spawn", request(key, cwd, flag));
    std::string screen;
    auto done = remote.wait_event(
        [&](const Json& e) {
          if (e["event"] != "pty:data:" + key) return false;
          screen += pty_text(e["payload"]);
          return screen.find("KEY-DONE") != std::string::npos;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(done) << key << ": " << screen << device.log();
    return screen;
  };
  const std::pair<std::string, stdfs::path> confined[] = {
      {boxed.id, boxed.worktree},          {boxed.id + "::term9", boxed.worktree},
      {"notes", boxed.worktree},           {plain.id + "::shell:2", below},
      {"through-a-link", link},
  };
  for (const auto& [key, cwd] : confined)
    EXPECT_NE(remote.failure("pty_spawn", request(key, cwd, false)).find("Cannot start the agent outside the sandbox"),
              std::string::npos)
        << key;
  for (const auto& [key, cwd] : confined) EXPECT_EQ(run(key, cwd, nullptr).find("KEY-READ"), std::string::npos) << key;
  EXPECT_NE(run(boxed.id + "::shell:1", boxed.worktree, nullptr).find("KEY-READ"), std::string::npos);
  EXPECT_NE(run(plain.id, plain.worktree, nullptr).find("KEY-READ"), std::string::npos);
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, SandboxHomeRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
