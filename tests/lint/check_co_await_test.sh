#!/usr/bin/env bash
# scripts/check_co_await over small trees of one file each: what g++ 12 destroys twice inside a
# co_await expression is caught, what it does not (the value named first, the brackets of a
# comment, a text, a subscript or an empty brace) passes, and the tree as it is passes.
set -uo pipefail
root=$1
check="$root/scripts/check_co_await"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# case name | expected (fail or pass) | the file's code
run_case() {
  local name=$1 expected=$2 code=$3
  rm -rf "$scratch/tree" && mkdir -p "$scratch/tree/src"
  printf '%s\n' "$code" >"$scratch/tree/src/case.cpp"
  local output rc
  output=$("$check" "$scratch/tree" 2>&1)
  rc=$?
  if [ "$expected" = fail ] && { [ $rc -eq 0 ] || ! grep -qF "src/case.cpp" <<<"$output"; }; then
    echo "FAIL $name: not caught (rc $rc): $output"
    failures=$((failures + 1))
  elif [ "$expected" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL $name: refused: $output"
    failures=$((failures + 1))
  fi
}

run_case "a capturing lambda" fail 'auto f() -> A { co_await run_via([lane](Job j) { lane->post(j); }, std::move(job)); }'
run_case "a lambda over lines" fail 'auto f() -> A {
  auto r = co_await run(app,
                        [app, id]() mutable { return work(app, id); });
}'
run_case "an aggregate" fail 'auto f() -> A { co_await send(Message{.body = text, .to = who}); }'
run_case "a braced argument" fail 'auto f() -> A { co_return co_await send(s, {text, who}); }'
run_case "the value named first" pass 'auto f() -> A {
  auto handing = run_via([lane](Job j) { lane->post(j); }, std::move(job));
  co_await std::move(handing);
}'
run_case "a comment and a text" pass 'auto f() -> A {
  // co_await g([x] { return x; });
  co_await write(s, "[x](y) {z}"); /* co_await h(T{1}); */
}'
run_case "a subscript and an empty brace" pass 'auto f() -> A { co_await handlers[i](s); co_await pump({}); if (!co_await ok(s)) { co_return; } }'

"$check" "$root" || { echo "FAIL the tree as it is"; failures=$((failures + 1)); }
[ $failures -eq 0 ] && echo "all cases as expected"
exit $((failures > 0))
