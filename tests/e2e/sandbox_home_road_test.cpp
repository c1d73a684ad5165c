// The home a sandboxed agent of the started program sees, in both sandbox modes: a home that holds
// a stand-in credential in each place a developer's machine keeps one, and shell start-up files,
// of which an agent of each of the four agent types reads nothing; while its toolchains still
// work offline from what the home holds (cargo from ~/.cargo/registry with a ~/.cargo/config.toml
// present, go from ~/go/pkg/mod, pip into a virtual environment, npm from the session's own cache)
// and its git reads the user's configuration, included files and excludes file, without the
// credential helper. Images pasted into a session that is not sandboxed are that session's alone.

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
std::optional<std::string> run_agent(Device& device, const Session& session, const stdfs::path& script,
                                     const std::string& agent_type, const std::string& marker) {
  auto& remote = device.remote();
  remote.call("pty_spawn", {{"session_id", session.id},
                            {"command", script.string()},
                            {"args", Json::array()},
                            {"cwd", session.worktree.string()},
                            {"cols", 200},
                            {"rows", 50},
                            {"agent_type", agent_type},
                            {"sandboxed", true},
                            {"worktree_path", session.worktree.string()}});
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
  dir.write("device/gitconf/extra", "[e2e]\n\tmarker = from-include\n");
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
               "echo GIT-BEGIN; git status --porcelain 2>&1; git config e2e.marker;"
               " git config credential.helper || echo no-helper; echo GIT-END\n"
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
  for (const char* greeting : {"cargo-greeting", "go-greeting", "python-greeting", "npm-greeting"})
    EXPECT_NE(screen->find(greeting), std::string::npos) << greeting << " missing: " << *screen;

  // What is open in the home is listed (cargo's registry and configuration now there), and none
  // of the stand-ins is.
  Json open_now = device.remote().call("get_sandbox_status")["home_open"];
  for (const char* rel : {".cargo/registry", ".cargo/config.toml", ".cargo/bin"})
    EXPECT_NE(std::find(open_now.begin(), open_now.end(), Json((home / rel).string())), open_now.end())
        << rel << " not in " << open_now.dump();
  ASSERT_TRUE(status.contains("home_open")) << status.dump();
  status["home_open"].insert(status["home_open"].end(), open_now.begin(), open_now.end());
  for (const auto& open : status["home_open"])
    for (const auto& place : kStandIns)
      EXPECT_FALSE((home / place).string().starts_with(open.get<std::string>())) << open << " opens " << place;
  device.stop();
}

// A paste into a session that is not sandboxed goes to that session's own directory, which no
// sandboxed agent of another session reads (the shared /tmp would give it to every agent without
// the namespaces); a sandboxed session's own paste stays readable to its agent; a session's
// pastes go with it.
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
  const stdfs::path script = dir / "agent/paste.sh";
  write_script(script, "cat '" + others.string() + "' >/dev/null 2>&1 && echo OTHERS-READ\n"
                       "cat '" + own.string() + "' >/dev/null 2>&1 && echo OWN-READ\n"
                       "echo PASTE-DONE\n");
  auto screen = run_agent(device, boxed, script, "claude-code", "PASTE-DONE");
  ASSERT_TRUE(screen) << device.log();
  EXPECT_EQ(screen->find("OTHERS-READ"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("OWN-READ"), std::string::npos) << *screen;

  remote.call("delete_session", {{"session_id", plain.id}, {"delete_remote_branch", false}});
  remote.call("permanently_delete_session", {{"session_id", plain.id}, {"delete_remote_branch", false}});
  EXPECT_FALSE(stdfs::exists(others.parent_path()));
  EXPECT_TRUE(stdfs::exists(own));
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, SandboxHomeRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
