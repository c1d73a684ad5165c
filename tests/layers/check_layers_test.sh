#!/usr/bin/env bash
# cmake/check_layers.cmake over a copy of the tree's src/, each case with one fault put in.
set -uo pipefail
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
layers=$(sed -n '/^set(VORNELITH_LAYERS$/,/)/p' "$root/src/CMakeLists.txt" | sed '1d;s/)//' | tr -s ' \n' ',' | sed 's/^,//;s/,$//')

# case name | the fault, run in the copy's src/ | text the check must print (empty: it must pass)
run_case() {
  local name=$1 fault=$2 expected=$3
  rm -rf "$scratch/src" && cp -r "$root/src" "$scratch/src"
  (cd "$scratch/src" && eval "$fault")
  local output rc
  output=$(cmake -DSOURCE_DIR="$scratch/src" "-DLAYERS=$layers" -P "$root/cmake/check_layers.cmake" 2>&1)
  rc=$?
  if [ -z "$expected" ]; then
    [ $rc -eq 0 ] || { echo "FAIL $name: the check failed: $output"; failures=$((failures + 1)); }
  elif [ $rc -eq 0 ] || ! grep -qF "$expected" <<<"$output"; then
    echo "FAIL $name: expected a failure saying \"$expected\", got rc $rc: $output"
    failures=$((failures + 1))
  fi
}

run_case "the tree as it is" ":" ""
run_case "a quoted include of an area above" "sed -i '1i #include \"session/session_manager.hpp\"' http/byte_stream.cpp" \
  "src/http/byte_stream.cpp (http) includes session/, an area above it"
run_case "an angle-bracket include of an area above" "sed -i '1i #include <session/session_manager.hpp>' http/byte_stream.cpp" \
  "src/http/byte_stream.cpp (http) includes session/, an area above it"
run_case "an angle-bracket include without a space" "sed -i '1i #include<commands/command_table.hpp>' events/events.hpp" \
  "src/events/events.hpp (events) includes commands/, an area above it"
run_case "includes of the area itself, of one below and of system headers" \
  "sed -i '1i #include <http/client.hpp>\n#include <common/fs.hpp>\n#include <sys/stat.h>\n#include <fmt/format.h>' http/byte_stream.cpp" ""
run_case "a link to an area above" "echo 'target_link_libraries(vornelith_http PRIVATE vornelith_settings)' >>http/CMakeLists.txt" \
  "src/http/CMakeLists.txt (http) links settings, an area above it"
run_case "another area's library linked to something" "echo 'target_link_libraries(vornelith_common INTERFACE vornelith_product)' >>http/CMakeLists.txt" \
  "src/http/CMakeLists.txt (http) links the library of common"

[ $failures -eq 0 ] && echo "check_layers: every case as expected"
exit $((failures > 0))
