#!/usr/bin/env bash
# scripts/setup --tests over a copy of the script with a small local package set in place of the
# agent programs: whichever npm runs it (the tree's own reads no `allowScripts`, nor does Debian
# 12's), the install scripts that run are exactly those of the packages `allowScripts` allows,
# and a second run installs nothing while the install is newer than the lock.
set -uo pipefail
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
# npm's cache, logs and settings of the test's own: none of the user's.
export HOME="$scratch/home" npm_config_cache="$scratch/npm-cache" npm_config_userconfig="$scratch/home/.npmrc"
# Without CI and with a fresh cache npm would ask the registry for a newer npm: no notifier, and
# a registry at a closed local port, so that the test never reaches the network.
export npm_config_update_notifier=false npm_config_registry=http://127.0.0.1:9
mkdir -p "$HOME"
command -v npm >/dev/null && command -v node >/dev/null || { echo "FAIL: npm and node are needed (scripts/setup installs them)"; exit 1; }

export SCRIPT_LOG="$scratch/scripts.log"
: >"$SCRIPT_LOG"
# A package whose every install step (preinstall, install, postinstall) says it ran; `deps` its
# dependencies as "name": "source" pairs.
make_package() {
  local name=$1 deps=${2:-}
  mkdir -p "$scratch/src/$name"
  cat >"$scratch/src/$name/package.json" <<JSON
{
  "name": "$name",
  "version": "1.0.0",
  "dependencies": {$deps},
  "scripts": {
    "preinstall": "echo $name preinstall >> \"\$SCRIPT_LOG\"",
    "install": "echo $name install >> \"\$SCRIPT_LOG\"",
    "postinstall": "echo $name postinstall >> \"\$SCRIPT_LOG\""
  }
}
JSON
  (cd "$scratch/src/$name" && npm pack --silent --pack-destination "$scratch/pkgs" >/dev/null) \
    || { echo "FAIL: npm pack of the fixture's $name failed"; exit 1; }
}
mkdir -p "$scratch/pkgs"
make_package nested   # a dependency of an allowed package: its scripts are not allowed
make_package allowed-one "\"nested\": \"file:$scratch/pkgs/nested-1.0.0.tgz\""
make_package allowed-two
make_package refused      # listed as false
make_package unlisted     # not listed at all

tree="$scratch/tree"
mkdir -p "$tree/scripts" "$tree/grammars/node_modules" "$tree/tests/agent_programs" "$scratch/bin"
cp "$root/scripts/setup" "$tree/scripts/setup"
# The grammars are installed already (their install newer than their lock); every Debian package is.
echo '{}' >"$tree/grammars/package-lock.json"
touch -d '1 hour ago' "$tree/grammars/package-lock.json"
echo '{}' >"$tree/grammars/node_modules/.package-lock.json"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$scratch/bin/dpkg-query"
chmod +x "$scratch/bin/dpkg-query"
agents="$tree/tests/agent_programs"
cat >"$agents/package.json" <<JSON
{
  "name": "fixture-agent-programs",
  "private": true,
  "dependencies": {
    "allowed-one": "file:$scratch/pkgs/allowed-one-1.0.0.tgz",
    "allowed-two": "file:$scratch/pkgs/allowed-two-1.0.0.tgz",
    "refused": "file:$scratch/pkgs/refused-1.0.0.tgz",
    "unlisted": "file:$scratch/pkgs/unlisted-1.0.0.tgz"
  },
  "allowScripts": {
    "allowed-one": true,
    "allowed-two": true,
    "refused": false
  }
}
JSON
# The lock file made beside a copy of package.json: an install in place would count as whole.
lock() {
  rm -rf "$scratch/lock" && mkdir -p "$scratch/lock" && cp "$agents/package.json" "$scratch/lock/"
  (cd "$scratch/lock" && npm install --package-lock-only --ignore-scripts --no-audit --no-fund --silent >/dev/null) \
    || { echo "FAIL: the fixture's lock file could not be made"; exit 1; }
  cp "$scratch/lock/package-lock.json" "$agents/package-lock.json"
}
lock
touch -d '1 minute ago' "$agents/package-lock.json"

run_setup() { (cd "$scratch" && env -u CI PATH="$scratch/bin:$PATH" "$tree/scripts/setup" --tests 2>&1); }

output=$(run_setup)
expected="allowed-one install
allowed-one postinstall
allowed-one preinstall
allowed-two install
allowed-two postinstall
allowed-two preinstall"
ran=$(sort "$SCRIPT_LOG")
[ "$ran" = "$expected" ] || fail "the install scripts that ran: $(echo $ran), not those allowed: $(echo $expected). Setup said: $output"
for p in allowed-one allowed-two refused unlisted nested; do
  [ -f "$agents/node_modules/$p/package.json" ] || [ -f "$agents/node_modules/allowed-one/node_modules/$p/package.json" ] \
    || fail "$p was not installed. Setup said: $output"
done

# Installed and newer than the lock: nothing runs again.
: >"$SCRIPT_LOG"
again=$(run_setup)
grep -q "Installing the agent programs" <<<"$again" && fail "a second run installed again: $again"
[ -s "$SCRIPT_LOG" ] && fail "a second run ran install scripts: $(cat "$SCRIPT_LOG")"

# An allowed step that fails leaves the install to be made again by the next run.
failing=$(cd "$agents/node_modules/allowed-two" && node -e '
const p = require("./package.json"); p.scripts.postinstall = "exit 3"; console.log(JSON.stringify(p));')
rm -rf "$scratch/src/allowed-two" && mkdir -p "$scratch/src/allowed-two"
echo "$failing" >"$scratch/src/allowed-two/package.json"
(cd "$scratch/src/allowed-two" && npm pack --silent --pack-destination "$scratch/pkgs" >/dev/null)
lock
broken=$(run_setup)
grep -q "allowed install steps of the agent programs failed" <<<"$broken" || fail "a failed allowed step was not reported: $broken"
[ -f "$agents/node_modules/.package-lock.json" ] && fail "after a failed allowed step the install counts as whole"

[ $failures -eq 0 ] && echo "scripts/setup ran exactly the allowed install scripts"
exit $((failures > 0))
