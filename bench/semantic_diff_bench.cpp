// Diffs a generated 5,000-line TypeScript file against a copy with 30 scattered edits (renamed
// identifiers, a moved function, inserted and deleted statements) with compute_semantic_diff,
// beside tree-sitter parsing both versions alone; `x_parse` is the diff's time over the parses'
// (target: within 1.5x), their medians over paired rounds (each round diffs the pair and parses
// both versions back to back, taking turns at going first, so that a busy machine's swings of
// load slow both alike; `--rounds=N`, 21 by default).
// The benchmark fails when that diff fell back from the syntax trees. Then a table of inputs that
// would take the diff seconds without its time budgets (identical lines, reversed functions, one
// huge line, deep nesting, a 5 MB minified file, lines against their reverse), each diffed three
// times: the median time (target: within 1 s each), the mode and fallback reason it answered with,
// and a check that its rows give back both texts.
//
//   build/bin/vornelith_semantic_diff_bench [--benchmark_filter=...] [--rounds=N] [--only=TEXT]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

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

double g_diff_seconds = 0;

void BM_ParseBothVersions(benchmark::State& state) {
  const Versions& v = versions();
  for (auto _ : state) {
    auto a = sd::SyntaxTree::parse("typescript", v.old_text);
    auto b = sd::SyntaxTree::parse("typescript", v.new_text);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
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
    semantic = d.diff_mode == sd::DiffMode::kSemantic && !d.fallback_reason;
    benchmark::DoNotOptimize(d);
  }
  if (!semantic) {
    state.SkipWithError("the diff fell back from the syntax trees: not the path this benchmark times");
    return;
  }
  double per = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (v.old_text.size() + v.new_text.size())));
  state.counters["operations"] = static_cast<double>(operations);
  state.counters["moves"] = static_cast<double>(moves);
  state.counters["semantic"] = semantic ? 1 : 0;
  g_diff_seconds = per;
}

// The diff beside the parses in paired rounds; false when a diff fell back from the syntax trees.
// The results are released before each run, untimed, as the loops above release them after.
bool print_x_parse(int rounds) {
  const Versions& v = versions();
  bool semantic = true;
  sd::SemanticFileDiff d;
  std::optional<sd::SyntaxTree> a, b;
  const vornelith::bench::Medians m = vornelith::bench::paired_medians(
      {.work = [&] { d = sd::compute_semantic_diff("src/generated.ts", v.old_text, v.new_text); },
       .prepare = [&] { d = {}; },
       .check = [&] { semantic = semantic && d.diff_mode == sd::DiffMode::kSemantic && !d.fallback_reason; }},
      {.work =
           [&] {
             a = sd::SyntaxTree::parse("typescript", v.old_text);
             b = sd::SyntaxTree::parse("typescript", v.new_text);
           },
       .prepare =
           [&] {
             a.reset();
             b.reset();
           }},
      rounds);
  std::printf("\nx_parse, medians of %d paired rounds:\n", rounds);
  vornelith::bench::print_ratio("syntax-aware diff", m.ours, "parsing both", m.base, "1.5x");
  if (!semantic) std::printf("the diff fell back from the syntax trees: not the path this benchmark times\n");
  return semantic;
}

// ----- inputs that would take seconds without the budgets -------------------------------------

struct Pathological {
  const char* name;
  const char* path;
  std::function<std::pair<std::string, std::string>()> make;
};

std::string repeat_lines(const std::string& line, int n) {
  std::string out;
  out.reserve(line.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

std::string small_function(int k) {
  const std::string n = std::to_string(k);
  return "function f" + n + "(a: number): number {\n  const b = a * " + n + ";\n  return b + 1;\n}\n";
}

const std::vector<Pathological>& pathological_inputs() {
  static const std::vector<Pathological> inputs = {
      {"40,000 identical lines", "src/same.ts",
       [] {
         std::string old_text = repeat_lines("x = x + 1;\n", 40'000);
         std::string new_text = old_text;
         new_text.insert(new_text.size() / 2 - (new_text.size() / 2) % 11, "y = 2;\n");
         return std::pair{old_text, new_text};
       }},
      {"10,000 reversed functions", "src/reversed.ts",
       [] {
         std::string old_text, new_text;
         for (int k = 0; k < 10'000; ++k) old_text += small_function(k);
         for (int k = 10'000; k-- > 0;) new_text += small_function(k);
         return std::pair{old_text, new_text};
       }},
      {"one 2 MB line", "src/line.ts",
       [] {
         std::string old_text;
         for (int k = 0; old_text.size() < (2u << 20); ++k) old_text += "v" + std::to_string(k) + " = " + std::to_string(k) + "; ";
         std::string new_text;
         for (int k = 0; new_text.size() < (2u << 20); ++k)
           new_text += "v" + std::to_string(k) + " = " + std::to_string(k % 7 == 0 ? k + 1 : k) + "; ";
         return std::pair{old_text + "\n", new_text + "\n"};
       }},
      {"nesting 30,000 deep", "src/deep.json",
       [] {
         std::string old_text = std::string(30'000, '[') + "1" + std::string(30'000, ']') + "\n";
         std::string new_text = std::string(30'000, '[') + "2" + std::string(30'000, ']') + "\n";
         return std::pair{old_text, new_text};
       }},
      {"5 MB minified file", "dist/app.min.js",
       [] {
         std::string old_text, new_text;
         for (int k = 0; old_text.size() < (5u << 20); ++k) {
           const std::string n = std::to_string(k);
           old_text += "function a" + n + "(b,c){var d=b+c*" + n + ";return d>" + n + "?d:b}";
           new_text += "function a" + n + "(b,c){var d=b+c*" + std::to_string(k % 50 == 0 ? k + 3 : k) + ";return d>" + n +
                       "?d:b}";
         }
         return std::pair{old_text, new_text};
       }},
      {"13,000 lines and their reverse", "notes/lines.txt",
       [] {
         std::string old_text, new_text;
         for (int k = 0; k < 13'000; ++k) old_text += "line " + std::to_string(k) + " of the notes\n";
         for (int k = 13'000; k-- > 0;) new_text += "line " + std::to_string(k) + " of the notes\n";
         return std::pair{old_text, new_text};
       }},
  };
  return inputs;
}

// The rows' texts, one side's lines joined, give back that side's text (line terminators aside).
bool rows_cover(const sd::SemanticFileDiff& d, const std::string& old_text, const std::string& new_text) {
  auto side = [&](bool old_side) {
    std::string out;
    for (const auto& row : d.aligned_lines) {
      const auto& line = old_side ? row.old_line : row.new_line;
      if (line) out += line->content + "\n";
    }
    return out;
  };
  auto strip = [](const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') out += c;
    return out;
  };
  return strip(side(true)) == strip(old_text) && strip(side(false)) == strip(new_text);
}

// `only`: run the inputs whose name holds it (all when empty).
int run_pathological_table(const std::string& only) {
  std::printf("\n%-32s %10s  %-9s %-28s %s\n", "input", "median ms", "mode", "fallback reason", "rows");
  int over = 0;
  for (const Pathological& input : pathological_inputs()) {
    if (!only.empty() && std::string(input.name).find(only) == std::string::npos) continue;
    const auto texts = input.make();
    const auto& old_text = texts.first;
    const auto& new_text = texts.second;
    std::vector<double> times;
    sd::SemanticFileDiff d;
    for (int round = 0; round < 3; ++round) {
      times.push_back(vornelith::bench::milliseconds_of([&] { d = sd::compute_semantic_diff(input.path, old_text, new_text); }));
    }
    const double ms = vornelith::bench::median(times);
    const bool rows_ok = rows_cover(d, old_text, new_text);
    if (ms > 1000 || !rows_ok) ++over;
    std::printf("%-32s %10.1f  %-9s %-28s %s\n", input.name, ms,
                d.diff_mode == sd::DiffMode::kSemantic ? "semantic" : "token",
                d.fallback_reason ? d.fallback_reason->c_str() : "-", rows_ok ? "give back both texts" : "WRONG");
    std::fflush(stdout);
  }
  std::printf("%s (target: each within 1000 ms, rows giving back both texts)\n",
              over == 0 ? "all within the target" : "SOME OVER THE TARGET");
  return over == 0 ? 0 : 1;
}

}  // namespace

BENCHMARK(BM_ParseBothVersions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeSemanticDiff)->Unit(benchmark::kMillisecond);

// --only=TEXT runs only the table's inputs whose name holds TEXT; --rounds=N sets the paired rounds.
int main(int argc, char** argv) {
  std::string only;
  int rounds = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--only=", 0) == 0) {
      only = arg.substr(7);
    } else if (arg.rfind("--rounds=", 0) == 0 && std::atoi(arg.c_str() + 9) > 0) {
      rounds = std::atoi(arg.c_str() + 9);
    } else {
      continue;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The diff's benchmark ran (and did not fall back): its ratio to the parses.
  const bool semantic = g_diff_seconds <= 0 || print_x_parse(rounds);
  const int table = run_pathological_table(only);
  return semantic ? table : 1;
}
