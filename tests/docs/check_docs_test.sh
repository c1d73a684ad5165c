#!/usr/bin/env bash
# scripts/check_docs over a copy of the tree's docs and layer list, each case with one fault put in.
set -uo pipefail
root=$1
check="$root/scripts/check_docs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fresh_copy() {
  rm -rf "$scratch/tree" && mkdir -p "$scratch/tree/src"
  cp -r "$root/docs" "$scratch/tree/"
  cp -r "$root/src/." "$scratch/tree/src/"
}

# case name | the fault, run in the copy | text the check must print (empty: it must pass)
run_case() {
  local name=$1 fault=$2 expected=$3
  fresh_copy
  (cd "$scratch/tree" && eval "$fault")
  local output rc
  output=$("$check" "$scratch/tree" 2>&1)
  rc=$?
  if [ -z "$expected" ]; then
    [ $rc -eq 0 ] || { echo "FAIL $name: the check failed: $output"; failures=$((failures + 1)); }
  elif [ $rc -eq 0 ] || ! grep -qF "$expected" <<<"$output"; then
    echo "FAIL $name: expected a failure saying \"$expected\", got rc $rc: $output"
    failures=$((failures + 1))
  fi
}

first=$(ls -d "$root"/src/*/ | head -1 | xargs basename)
run_case "the tree as it is" ":" ""
run_case "a new area without row or page" "mkdir src/newarea" "area newarea is not on the map"
run_case "a new area with a page but no row" "mkdir src/newarea && echo '# x' >docs/areas/newarea.md" \
  "area newarea is not on the map"
run_case "an area's page removed" "rm docs/areas/$first.md" "area $first has no page"
run_case "two layers swapped in the list" \
  "sed -i '0,/set(VORNELITH_LAYERS/{n;s/^\(\s*\)\([a-z_]*\) \([a-z_]*\)/\1\3 \2/}' src/CMakeLists.txt" \
  "differs from VORNELITH_LAYERS"
run_case "a page over 8 KB" "head -c 8193 /dev/zero | tr '\\\\0' x >>docs/areas/$first.md" "more than 8 KB"
run_case "the map over 15 KB" "head -c 15400 /dev/zero | tr '\\\\0' x >>docs/ARCHITECTURE.md" "more than 15 KB"
run_case "an area that links one more area than its row says" \
  "echo 'target_link_libraries(vornelith_events INTERFACE vornelith_db)' >>src/events/CMakeLists.txt" \
  "the map says events uses"
run_case "a source file the drawing names, renamed" \
  "mv src/workspace/checkpoints.cpp src/workspace/checkpoint_commit.cpp" "names src/workspace/checkpoints.cpp"
run_case "a function the drawing names, renamed" \
  "sed -i 's/desktop_dispatch/window_dispatch/g' src/shell/*.cpp src/shell/*.hpp" "names shell::desktop_dispatch"
run_case "a link to a page that is not there" "echo '[gone](areas/gone.md)' >>docs/ARCHITECTURE.md" \
  "links to areas/gone.md"

[ $failures -eq 0 ] && echo "check_docs: every case as expected"
exit $((failures > 0))
