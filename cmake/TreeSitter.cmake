# The tree-sitter runtime and the grammars, built from the npm packages that
# scripts/setup installs into grammars/node_modules (versions pinned by grammars/package-lock.json).
# The sources are third-party C: compiled as C11 with warnings off, never edited or copied.

set(VORNELITH_NODE_MODULES ${PROJECT_SOURCE_DIR}/grammars/node_modules)
if(NOT EXISTS ${VORNELITH_NODE_MODULES}/.package-lock.json)
  message(FATAL_ERROR "The tree-sitter grammars are not installed: run scripts/setup (npm ci in grammars/)")
endif()
# A new install (another lock file) may add or drop scanner sources: configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORNELITH_NODE_MODULES}/.package-lock.json)

# The runtime: lib.c is the whole library in one translation unit (without the WebAssembly loader).
set(_ts_lib ${VORNELITH_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
add_library(tree_sitter_runtime STATIC ${_ts_lib}/src/lib.c)
set_target_properties(tree_sitter_runtime PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_definitions(tree_sitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(tree_sitter_runtime PRIVATE -w)
target_include_directories(tree_sitter_runtime PRIVATE ${_ts_lib}/src)
target_include_directories(tree_sitter_runtime SYSTEM PUBLIC ${_ts_lib}/include)

# vornelith_grammar(<id> <dir>): the objects tree_sitter_grammar_<id> from <dir>/src of node_modules
# (parser.c, and scanner.c when the grammar has an external scanner). Each grammar ships its own
# tree_sitter/parser.h of its ABI, so its own src comes first on the include path.
# All of them make one shared library, tree_sitter_grammars: their parse tables are 64 MB, which a
# static library copied into each of the hundred-odd test, benchmark and fuzz programs of every
# build directory (about 7 GB a build).
add_library(tree_sitter_grammars SHARED)
set_target_properties(tree_sitter_grammars PROPERTIES LINKER_LANGUAGE C)
function(vornelith_grammar id dir)
  set(src ${VORNELITH_NODE_MODULES}/${dir}/src)
  if(NOT EXISTS ${src}/parser.c)
    message(FATAL_ERROR "Grammar ${id}: ${src}/parser.c is missing; run scripts/setup")
  endif()
  set(sources ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND sources ${src}/scanner.c)
  endif()
  add_library(tree_sitter_grammar_${id} OBJECT ${sources})
  set_target_properties(tree_sitter_grammar_${id} PROPERTIES
    C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  # Generated parse tables: no debug information (nobody steps through them), and at most two
  # compile at once (the largest takes 1.2 GiB under the sanitizers; scripts/build-jobs counts them).
  target_compile_options(tree_sitter_grammar_${id} PRIVATE -w -g0)
  set_property(TARGET tree_sitter_grammar_${id} PROPERTY JOB_POOL_COMPILE vornelith_grammar)
  target_include_directories(tree_sitter_grammar_${id} BEFORE PRIVATE ${src})
  target_sources(tree_sitter_grammars PRIVATE $<TARGET_OBJECTS:tree_sitter_grammar_${id}>)
endfunction()

# Language id -> package directory. The pinned release of each is in grammars/package.json.
vornelith_grammar(bash       tree-sitter-bash)
vornelith_grammar(c          tree-sitter-c)
vornelith_grammar(cpp        tree-sitter-cpp)
vornelith_grammar(csharp     tree-sitter-c-sharp)
vornelith_grammar(css        tree-sitter-css)
vornelith_grammar(dart       tree-sitter-dart)
vornelith_grammar(elixir     tree-sitter-elixir)
vornelith_grammar(fsharp     tree-sitter-fsharp/fsharp)
vornelith_grammar(go         tree-sitter-go)
vornelith_grammar(haskell    tree-sitter-haskell)
vornelith_grammar(hcl        @tree-sitter-grammars/tree-sitter-hcl)
vornelith_grammar(html       tree-sitter-html)
vornelith_grammar(java       tree-sitter-java)
vornelith_grammar(javascript tree-sitter-javascript)
vornelith_grammar(json       tree-sitter-json)
vornelith_grammar(julia      tree-sitter-julia)
vornelith_grammar(kotlin     @tree-sitter-grammars/tree-sitter-kotlin)
vornelith_grammar(lua        @tree-sitter-grammars/tree-sitter-lua)
vornelith_grammar(markdown   @tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown)
vornelith_grammar(nix        tree-sitter-nix)
vornelith_grammar(ocaml      tree-sitter-ocaml/grammars/ocaml)
vornelith_grammar(perl       tree-sitter-perl)
vornelith_grammar(php        tree-sitter-php/php)
vornelith_grammar(python     tree-sitter-python)
vornelith_grammar(r          @eagleoutice/tree-sitter-r)
vornelith_grammar(ruby       tree-sitter-ruby)
vornelith_grammar(rust       tree-sitter-rust)
vornelith_grammar(scala      tree-sitter-scala)
vornelith_grammar(solidity   tree-sitter-solidity)
vornelith_grammar(swift      tree-sitter-swift)
# Its scanner state would live in a zero-byte allocation: see the header.
set_source_files_properties(${VORNELITH_NODE_MODULES}/tree-sitter-swift/src/scanner.c
  TARGET_DIRECTORY tree_sitter_grammar_swift
  PROPERTIES COMPILE_OPTIONS "-include;${CMAKE_CURRENT_LIST_DIR}/tree_sitter_swift_scanner.h")
if(VORNELITH_FUZZ)
  # Its scanner tests operator suppressor bits with `1 << suppressor` on an int, suppressor up to
  # the token count (past 31): undefined behaviour in that third-party file, which the fuzz build
  # would report on any Swift text with such an operator. Shifts go unchecked in it alone.
  set_property(SOURCE ${VORNELITH_NODE_MODULES}/tree-sitter-swift/src/scanner.c
    TARGET_DIRECTORY tree_sitter_grammar_swift APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=shift)
endif()
vornelith_grammar(toml       @tree-sitter-grammars/tree-sitter-toml)
vornelith_grammar(tsx        tree-sitter-typescript/tsx)
vornelith_grammar(typescript tree-sitter-typescript/typescript)
vornelith_grammar(xml        @tree-sitter-grammars/tree-sitter-xml/xml)
vornelith_grammar(yaml       @tree-sitter-grammars/tree-sitter-yaml)
vornelith_grammar(zig        @tree-sitter-grammars/tree-sitter-zig)
