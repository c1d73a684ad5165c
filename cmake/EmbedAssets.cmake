# Turns a directory into a C++ source holding every file's path, bytes and SHA-256, so the
# program serves them without touching the file system.
#
#   vornelith_embed_assets(<out_var> DIR <dir> NAME <file stem> NAMESPACE <ns> FUNCTION <fn>)
#
# generates <build dir>/<NAME>.cpp defining `const vornelith::web_remote::SpaAssets& <ns>::<fn>()`
# and stores its path in <out_var>. A missing or empty directory gives an empty table. The same
# file run as a script (cmake -P) does the generation.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
  set(arrays "")
  set(entries "")
  set(i 0)
  foreach(rel IN LISTS files)
    file(READ "${DIR}/${rel}" hex HEX)
    file(SIZE "${DIR}/${rel}" size)
    file(SHA256 "${DIR}/${rel}" digest)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")
    string(REPLACE "\\" "\\\\" rel_literal "${rel}")
    string(REPLACE "\"" "\\\"" rel_literal "${rel_literal}")
    # A trailing zero keeps empty files legal C++; it is not part of the content.
    string(APPEND arrays "const unsigned char kFile${i}[] = {\n${bytes}0};\n")
    string(APPEND entries
      "      {\"${rel_literal}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}, {${digest_bytes}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE "${OUT}"
"// Generated from ${DIR}; do not edit.
#include \"web_remote/assets.hpp\"

namespace {
${arrays}}  // namespace

namespace ${NAMESPACE} {

const ::vornelith::web_remote::SpaAssets& ${FUNCTION}();

const ::vornelith::web_remote::SpaAssets& ${FUNCTION}() {
  static const ::vornelith::web_remote::SpaAssets assets(std::vector<::vornelith::web_remote::SpaAsset>{
${entries}  });
  return assets;
}

}  // namespace ${NAMESPACE}
")
  return()
endif()

set(VORNELITH_EMBED_ASSETS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(vornelith_embed_assets out_var)
  cmake_parse_arguments(E "" "DIR;NAME;NAMESPACE;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIR}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.cpp)
  # The list of files is part of the command, so removing a file regenerates the table too.
  string(MD5 list_hash "${inputs}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION}
            -DFILES_HASH=${list_hash}
            -P ${VORNELITH_EMBED_ASSETS_SCRIPT}
    DEPENDS ${inputs} ${VORNELITH_EMBED_ASSETS_SCRIPT}
    COMMENT "Embedding the files of ${E_DIR}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
