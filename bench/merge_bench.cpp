// Merges a generated 5,000-line TypeScript file through merge_file_bytes: once with disjoint
// edits on both sides (the syntax layer runs, the line merge is clean), once with one conflicting
// region besides; beside tree-sitter parsing the three versions alone, and prints the ratios
// (target: within 1.5x each).
// The runs are repeated and interleaved by default, so that a busy machine slows all of them alike.
// A merge that fell back to the line path fails its benchmark (no ratio is printed for it).
//
//   build/bin/vornelith_merge_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "semantic_diff/syntax_tree.hpp"
#include "semantic_merge/file_merge.hpp"
#include "fixture.hpp"

namespace {

namespace sd = vornelith::semantic_diff;
namespace sm = vornelith::semantic_merge;

constexpr int kFunctions = 385;  // 13 lines each, with the header about 5,000 lines

enum class Edit { None, Rename, Insert, Delete, Conflict };

std::string function_text(int k, Edit edit, const char* conflict = "") {
  std::string n = std::to_string(k);
  std::string total = edit == Edit::Rename ? "sum" + n : "total" + n;
  std::string out;
  out += "export function computeTotal" + n + "(items: Item[], rate: number): number {\n";
  out += "  let " + total + " = 0;\n";
  if (edit == Edit::Insert) out += "  console.debug(\"checkpoint\", " + n + ");\n";
  out += "  for (const item of items) {\n";
  out += "    if (item.price > " + n + ") {\n";
  out += "      " + total + " += item.price * rate;\n";
  out += "    } else {\n";
  out += "      " + total + " -= item.discount ?? 0;\n";
  out += "    }\n";
  out += "  }\n";
  out += "  const label = `total-${" + total + "}`;\n";
  if (edit == Edit::Conflict) out += std::string("  console.log(label, ") + conflict + ");\n";
  else if (edit != Edit::Delete) out += "  console.log(label, items.length);\n";
  out += "  return " + total + ";\n";
  out += "}\n\n";
  return out;
}

const std::string kHeader = "interface Item {\n  price: number;\n  discount?: number;\n  name: string;\n}\n\n";

struct Versions {
  std::string base, ours, theirs;
};

// Ours edits every 20th function from the 3rd, theirs every 20th from the 13th: the edits never
// touch. With `conflict`, both sides also change the same line of function 200 differently.
Versions make_versions(bool conflict) {
  Versions v{kHeader, kHeader, kHeader};
  const Edit cycle[] = {Edit::Rename, Edit::Insert, Edit::Delete};
  for (int k = 0; k < kFunctions; ++k) {
    Edit ours = k % 20 == 3 ? cycle[(k / 20) % 3] : Edit::None;
    Edit theirs = k % 20 == 13 ? cycle[(k / 20 + 1) % 3] : Edit::None;
    v.base += function_text(k, Edit::None);
    if (conflict && k == 200) {
      v.ours += function_text(k, Edit::Conflict, "items.length + 1");
      v.theirs += function_text(k, Edit::Conflict, "items.length * 2");
      continue;
    }
    v.ours += function_text(k, ours);
    v.theirs += function_text(k, theirs);
  }
  return v;
}

const Versions& clean_versions() {
  static const Versions v = make_versions(false);
  return v;
}
const Versions& conflict_versions() {
  static const Versions v = make_versions(true);
  return v;
}

void BM_ParseThreeVersions(benchmark::State& state) {
  const Versions& v = clean_versions();
  for (auto _ : state) {
    auto a = sd::SyntaxTree::parse("typescript", v.base);
    auto b = sd::SyntaxTree::parse("typescript", v.ours);
    auto c = sd::SyntaxTree::parse("typescript", v.theirs);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
}

void merge(benchmark::State& state, const Versions& v, bool expect_clean) {
  sm::FileMerge m;
  for (auto _ : state) {
    m = sm::merge_file_bytes("src/generated.ts", v.base, v.ours, v.theirs);
    benchmark::DoNotOptimize(m);
  }
  if (m.clean != expect_clean || !m.three_way) {
    state.SkipWithError(("unexpected outcome: " + m.description).c_str());
    return;
  }
  // A merge that fell back to the line path is not the work this benchmark times.
  if (m.three_way->engine != sm::MergeEngine::Semantic) {
    state.SkipWithError("the merge fell back to the line path: not the syntax-aware merge this benchmark times");
    return;
  }
  state.counters["hunks"] = static_cast<double>(m.three_way->hunks.size());
  state.counters["semantic"] = m.three_way->engine == sm::MergeEngine::Semantic ? 1 : 0;
}

void BM_MergeDisjointEdits(benchmark::State& state) { merge(state, clean_versions(), true); }
void BM_MergeWithOneConflict(benchmark::State& state) { merge(state, conflict_versions(), false); }

BENCHMARK(BM_ParseThreeVersions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeDisjointEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeWithOneConflict)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vornelith::bench::run_benchmarks(
      argc, argv,
      {.default_flags = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"},
       .ratios = {{"BM_MergeDisjointEdits", "disjoint edits", "BM_ParseThreeVersions", "parsing three versions", "1.5x"},
                  {"BM_MergeWithOneConflict", "one conflict", "BM_ParseThreeVersions", "parsing three versions",
                   "1.5x"}}});
}
