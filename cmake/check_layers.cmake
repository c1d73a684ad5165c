# Fails when a file of an area includes a header of an area above it in the layer list, or its
# CMakeLists.txt links one.
# Run as: cmake -DSOURCE_DIR=<src> -DLAYERS=a,b,c [-DSTAMP=<file>] -P check_layers.cmake
string(REPLACE "," ";" LAYERS "${LAYERS}")
set(rank 0)
foreach(area IN LISTS LAYERS)
  set(rank_of_${area} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

set(violations "")
foreach(area IN LISTS LAYERS)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${area}/*.cpp" "${SOURCE_DIR}/${area}/*.hpp" "${SOURCE_DIR}/${area}/*.h")
  foreach(file IN LISTS files)
    # Quoted and angle-bracket includes alike: a header of an area is one whose first part names
    # the area, however it is spelled (no system header's directory bears an area's name).
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([a-z0-9_]+)/.*" "\\1" target "${line}")
      if(DEFINED rank_of_${target} AND rank_of_${target} GREATER rank_of_${area})
        file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
        string(APPEND violations "\n  src/${relative} (${area}) includes ${target}/, an area above it")
      endif()
    endforeach()
  endforeach()
endforeach()

# Links follow the same rule: an area's CMakeLists.txt names only libraries of areas below it, and
# links no other area's library to anything (a declaration below defined above would pass the
# include check).
foreach(area IN LISTS LAYERS)
  file(GLOB_RECURSE lists "${SOURCE_DIR}/${area}/CMakeLists.txt")
  foreach(list_file IN LISTS lists)
    file(READ "${list_file}" text)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${list_file}")
    string(REGEX MATCHALL "target_link_libraries\\([ \t\n]*vornelith_[a-z0-9_]+" linked "${text}")
    foreach(call IN LISTS linked)
      string(REGEX REPLACE ".*vornelith_([a-z0-9_]+)$" "\\1" target "${call}")
      if(DEFINED rank_of_${target} AND NOT target STREQUAL area)
        string(APPEND violations "\n  src/${relative} (${area}) links the library of ${target}")
      endif()
    endforeach()
    string(REGEX MATCHALL "vornelith_[a-z0-9_]+" names "${text}")
    foreach(name IN LISTS names)
      string(REGEX REPLACE "^vornelith_" "" target "${name}")
      if(DEFINED rank_of_${target} AND rank_of_${target} GREATER rank_of_${area})
        string(APPEND violations "\n  src/${relative} (${area}) links ${target}, an area above it")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Layer check failed: an area may include only its own headers and those of areas below it (src/CMakeLists.txt lists them, lowest first):${violations}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
