# Writes the source that records the sandbox launcher's SHA-256 in the `vornelith` program:
# LAUNCHER is the launcher built, OUTPUT the source. Written each time the launcher was linked
# again, so that the source is newer than the launcher and the build settles.
file(SHA256 "${LAUNCHER}" hash)
file(WRITE "${OUTPUT}" "// Generated at build time from the sandbox launcher's bytes: do not edit.\nnamespace vornelith::bin {\nextern const char kLauncherSha256[];\nconst char kLauncherSha256[] = \"${hash}\";\n}  // namespace vornelith::bin\n")
