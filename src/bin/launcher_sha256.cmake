# Writes the source that records the sandbox launcher's SHA-256 in the `vornelith` program:
# LAUNCHER is the launcher built, OUTPUT the source; rewritten only when the hash changed.
file(SHA256 "${LAUNCHER}" hash)
set(text "// Generated at build time from the sandbox launcher's bytes: do not edit.\nnamespace vornelith::bin {\nextern const char kLauncherSha256[];\nconst char kLauncherSha256[] = \"${hash}\";\n}  // namespace vornelith::bin\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
