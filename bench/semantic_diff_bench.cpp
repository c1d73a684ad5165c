// Diffs a generated 5,000-line TypeScript file against a copy with 30 scattered edits (renamed
// identifiers, a moved function, inserted and deleted statements) with compute_semantic_diff,
// beside tree-sitter parsing both versions alone; `x_parse` is the diff's time over the parses'.
//
//   build/bin/vornelith_semantic_diff_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace {

namespace sd = vornelith::semantic_diff;

constexpr int kFunctions = 400;

// One function of 12 lines and a blank line; `variant` edits it.
enum class Edit { None, Rename, Insert, Delete };

std::string function_text(int k, Edit edit) {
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
  if (edit != Edit::Delete) out += "  console.log(label, items.length);\n";
  out += "  return " + total + ";\n";
  out += "}\n\n";
  return out;
}

std::string header() {
  return "interface Item {\n  price: number;\n  discount?: number;\n  name: string;\n}\n\n";
}

// The old file (400 functions, 5,206 lines), and the new one: 29 functions spread over the file
// get, in turn, a renamed local, an inserted statement or a deleted one, and function 37 moves to
// just before function 371.
struct Versions {
  std::string old_text, new_text;
  Versions() {
    old_text = header();
    new_text = header();
    std::vector<Edit> edits(kFunctions, Edit::None);
    const Edit cycle[] = {Edit::Rename, Edit::Insert, Edit::Delete};
    for (int e = 0; e < 29; ++e) edits[(e * 13 + 5) % kFunctions] = cycle[e % 3];
    for (int k = 0; k < kFunctions; ++k) {
      old_text += function_text(k, Edit::None);
      if (k == 37) continue;
      if (k == 371) new_text += function_text(37, edits[37]);
      new_text += function_text(k, edits[k]);
    }
  }
};

const Versions& versions() {
  static const Versions v;
  return v;
}

double g_parse_seconds = 0;

void BM_ParseBothVersions(benchmark::State& state) {
  const Versions& v = versions();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto a = sd::SyntaxTree::parse("typescript", v.old_text);
    auto b = sd::SyntaxTree::parse("typescript", v.new_text);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_parse_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (v.old_text.size() + v.new_text.size())));
}

void BM_ComputeSemanticDiff(benchmark::State& state) {
  const Versions& v = versions();
  double total = 0;
  size_t operations = 0, moves = 0;
  bool semantic = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    sd::SemanticFileDiff d = sd::compute_semantic_diff("src/generated.ts", v.old_text, v.new_text);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    operations = d.operations.size();
    moves = d.moves.size();
    semantic = d.diff_mode == sd::DiffMode::kSemantic;
    benchmark::DoNotOptimize(d);
  }
  double per = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (v.old_text.size() + v.new_text.size())));
  state.counters["operations"] = static_cast<double>(operations);
  state.counters["moves"] = static_cast<double>(moves);
  state.counters["semantic"] = semantic ? 1 : 0;
  if (g_parse_seconds > 0) state.counters["x_parse"] = per / g_parse_seconds;
}

}  // namespace

BENCHMARK(BM_ParseBothVersions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeSemanticDiff)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
