/*
 * Turns a file path into a language id, and an id into its tree-sitter grammar or version text,
 * all from one constant table with a row per language. A path goes through extension_of, and
 * detect_language looks the result up among the rows' extensions. The id found there is the key
 * for the grammar and version lookups, which share find_language. No lookup keeps state. A new
 * language needs its entry point declared, a row added and the array's count raised together.
 */
#include "semantic_diff/languages.hpp"

#include <array>

extern "C" {
// These are defined by the grammars' generated parsers with C linkage, so each name must match its
// parser's symbol exactly; a wrong one shows only when linking. The forward declaration of
// TSLanguage is enough here, as only pointers to it are passed on.
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_c();
// Headers ending in "h" do not reach this grammar: the table lists that extension under c alone.
const TSLanguage* tree_sitter_cpp();
// The symbol is spelled c_sharp while the id is csharp, so an entry point's name cannot be built
// from its id.
const TSLanguage* tree_sitter_c_sharp();
// Also serves "scss" files, whose extension stands in the same row and which therefore report the
// id css.
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_dart();
const TSLanguage* tree_sitter_elixir();
const TSLanguage* tree_sitter_fsharp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_haskell();
const TSLanguage* tree_sitter_hcl();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_julia();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_lua();
const TSLanguage* tree_sitter_markdown();
const TSLanguage* tree_sitter_nix();
const TSLanguage* tree_sitter_ocaml();
const TSLanguage* tree_sitter_perl();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_r();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_scala();
const TSLanguage* tree_sitter_solidity();
const TSLanguage* tree_sitter_swift();
const TSLanguage* tree_sitter_toml();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_xml();
const TSLanguage* tree_sitter_yaml();
const TSLanguage* tree_sitter_zig();
}

namespace vornelith::semantic_diff {
namespace {

// One row of the table. Its texts are views of string literals, so whatever the lookups return
// stays valid for the whole run.
struct Language {
  // Must be unique: find_language stops at the first match, so a second row with the same id could
  // not be reached by id.
  std::string_view id;
  // Written without the dot. The cpp row fills all six places, so a seventh extension in a row
  // needs a wider array. No extension stands in two rows, which keeps the order of the rows
  // irrelevant to detection.
  std::array<std::string_view, 6> extensions;  // unused places empty: never matched
  // Called without a null check, so every row has to set it. An array count larger than the number
  // of rows would add blank rows with an empty id and a null entry.
  const TSLanguage* (*entry)();
  // Handed out as plain text; nothing here parses or compares it.
  std::string_view version;
};

// The version texts are the table's own and stay as they are; the npm release compiled for each
// (grammars/package.json) and its ABI follow in the comment.
const std::array<Language, 36> kLanguages{{
    {"bash", {"sh", "zsh", "bash"}, tree_sitter_bash, "0.25"},                      // tree-sitter-bash 0.25.1, ABI 15
    {"c", {"c", "h"}, tree_sitter_c, "0.24"},                                       // tree-sitter-c 0.24.1, ABI 15
    {"cpp", {"cc", "cpp", "cxx", "hh", "hpp", "hxx"}, tree_sitter_cpp, "0.23"},     // tree-sitter-cpp 0.23.4, ABI 14
    {"csharp", {"cs"}, tree_sitter_c_sharp, "0.23"},                                // tree-sitter-c-sharp 0.23.5, ABI 15
    {"css", {"css", "scss"}, tree_sitter_css, "0.25"},                              // tree-sitter-css 0.25.0, ABI 15
    {"dart", {"dart"}, tree_sitter_dart, "0.2"},                                    // tree-sitter-dart 1.0.0 (its only release), ABI 14
    {"elixir", {"ex", "exs"}, tree_sitter_elixir, "0.3"},                           // tree-sitter-elixir 0.3.5, ABI 14
    {"fsharp", {"fs", "fsi", "fsx"}, tree_sitter_fsharp, "0.3"},                    // tree-sitter-fsharp 0.3.12 (fsharp/), ABI 15
    {"go", {"go"}, tree_sitter_go, "0.25"},                                         // tree-sitter-go 0.25.0, ABI 15
    {"haskell", {"hs"}, tree_sitter_haskell, "0.23"},                               // tree-sitter-haskell 0.23.1, ABI 14
    {"hcl", {"hcl", "tf", "tfvars"}, tree_sitter_hcl, "1.1"},                       // @tree-sitter-grammars/tree-sitter-hcl 1.2.0 (its only release), ABI 15
    {"html", {"htm", "html"}, tree_sitter_html, "0.23"},                            // tree-sitter-html 0.23.2, ABI 14
    {"java", {"java"}, tree_sitter_java, "0.23"},                                   // tree-sitter-java 0.23.5, ABI 14
    {"javascript", {"js", "cjs", "jsx", "mjs"}, tree_sitter_javascript, "0.25"},    // tree-sitter-javascript 0.25.0, ABI 15
    {"json", {"json"}, tree_sitter_json, "0.24"},                                   // tree-sitter-json 0.24.8, ABI 14
    {"julia", {"jl"}, tree_sitter_julia, "0.23"},                                   // tree-sitter-julia 0.23.1, ABI 14
    {"kotlin", {"kt", "kts"}, tree_sitter_kotlin, "1.1"},                           // @tree-sitter-grammars/tree-sitter-kotlin 1.1.0, ABI 14
    {"lua", {"lua"}, tree_sitter_lua, "0.5"},                                       // @tree-sitter-grammars/tree-sitter-lua 0.4.1 (the newest), ABI 15
    {"markdown", {"md", "markdown"}, tree_sitter_markdown, "0.5"},                  // @tree-sitter-grammars/tree-sitter-markdown 0.3.2 (the newest; block grammar), ABI 14
    {"nix", {"nix"}, tree_sitter_nix, "0.3"},                                       // tree-sitter-nix 0.0.2 (its only release), ABI 13
    {"ocaml", {"ml", "mli"}, tree_sitter_ocaml, "0.24"},                            // tree-sitter-ocaml 0.24.2 (grammars/ocaml/), ABI 14
    {"perl", {"pl", "pm", "t"}, tree_sitter_perl, "1.1"},                           // tree-sitter-perl 1.1.0, ABI 15
    {"php", {"php", "phar", "phtml"}, tree_sitter_php, "0.24"},                     // tree-sitter-php 0.24.2 (php/), ABI 15
    {"python", {"py", "pyi"}, tree_sitter_python, "0.25"},                          // tree-sitter-python 0.25.0, ABI 15
    {"r", {"r"}, tree_sitter_r, "1.2"},                                             // @eagleoutice/tree-sitter-r 1.1.2 (its only release), ABI 14
    {"ruby", {"rb"}, tree_sitter_ruby, "0.23"},                                     // tree-sitter-ruby 0.23.1, ABI 14
    {"rust", {"rs"}, tree_sitter_rust, "0.24"},                                     // tree-sitter-rust 0.24.0, ABI 15
    {"scala", {"sc", "scala"}, tree_sitter_scala, "0.26"},                          // tree-sitter-scala 0.24.0 (the newest), ABI 14
    {"solidity", {"sol"}, tree_sitter_solidity, "1.2"},                             // tree-sitter-solidity 1.2.13, ABI 15
    {"swift", {"swift"}, tree_sitter_swift, "0.7"},                                 // tree-sitter-swift 0.7.1, ABI 14
    {"toml", {"toml"}, tree_sitter_toml, "0.7"},                                    // @tree-sitter-grammars/tree-sitter-toml 0.7.0, ABI 14
    {"tsx", {"tsx"}, tree_sitter_tsx, "0.23"},                                      // tree-sitter-typescript 0.23.2 (tsx/), ABI 14
    {"typescript", {"ts", "cts", "mts"}, tree_sitter_typescript, "0.23"},           // tree-sitter-typescript 0.23.2 (typescript/), ABI 14
    {"xml", {"xml", "svg", "xsd", "xsl", "xslt"}, tree_sitter_xml, "0.7"},          // @tree-sitter-grammars/tree-sitter-xml 0.7.0 (xml/), ABI 14
    {"yaml", {"yaml", "yml"}, tree_sitter_yaml, "0.7"},                             // @tree-sitter-grammars/tree-sitter-yaml 0.7.1, ABI 14
    {"zig", {"zig"}, tree_sitter_zig, "1.1"},                                       // @tree-sitter-grammars/tree-sitter-zig 1.1.2, ABI 14
}};

// Scans for an exact id. The pointer leads into the static table, so it may be kept but is not the
// caller's to free.
const Language* find_language(std::string_view id) {
  for (const Language& language : kLanguages) {
    if (language.id == id) return &language;
  }
  return nullptr;
}

}  // namespace

// Only narrows the view, without copying, so the result points into the caller's path and lasts no
// longer than that text. For "src/app.test.ts" the name is "app.test.ts", its last dot is at 8 and
// the result is "ts".
std::optional<std::string_view> extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Cutting at the slash first keeps dots in directory names from counting: "v1.2/Makefile" has no
  // extension. Only "/" separates components.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." is at 1, so the test for a leading dot below would let it through with an
  // empty extension.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A path of slashes alone has become an empty name and ends here too. ".eslintrc.json" passes,
  // as its last dot is not the leading one, and gives "json".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // When the name ends in a dot, dot + 1 equals its length, which substr accepts and answers with
  // an empty view.
  return name.substr(dot + 1);
}

// The result is the table's id and not a piece of the path, so it outlives the path.
std::optional<std::string_view> detect_language(std::string_view path) {
  const std::optional<std::string_view> extension = extension_of(path);
  // An empty extension has to stop here: that of "notes." would equal the first unused place in
  // the table and come out as bash. The longest extension listed, "markdown", has 8 characters, so
  // longer ones cannot match; listing a longer one means raising this limit.
  if (!extension || extension->empty() || extension->size() > 8) return std::nullopt;
  for (const Language& language : kLanguages) {
    for (std::string_view candidate : language.extensions) {
      if (candidate == *extension) return language.id;
    }
  }
  return std::nullopt;
}

const TSLanguage* get_tree_sitter_language(std::string_view language_id) {
  const Language* language = find_language(language_id);
  // Only the entry point of the language asked for is called.
  return language ? language->entry() : nullptr;
}

// The text comes from the table and not from the grammar, so replacing a grammar leaves it
// unchanged until its row is edited.
std::optional<std::string_view> grammar_version(std::string_view language_id) {
  const Language* language = find_language(language_id);
  if (!language) return std::nullopt;
  return language->version;
}

}  // namespace vornelith::semantic_diff
