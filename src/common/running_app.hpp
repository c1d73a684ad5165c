#pragma once
// The running-application guard: is the desktop application running right now?

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vornelith {

// The executable file name of the desktop application.
inline constexpr const char* kAppExecutableName = "vornelith";

// The id of the first process in the listing of `proc_root` (the process table, "/proc") whose
// executable file is named exactly "vornelith", other than `self`; nothing when there is none or
// the table can't be listed. Processes whose executable link can't be read (another user's,
// kernel threads) are not seen.
std::optional<uint32_t> find_running_app(const std::filesystem::path& proc_root, uint32_t self);
// The same over "/proc", skipping this process.
std::optional<uint32_t> find_running_app();

// A process table entry name as a process id: an optional '+', then decimal digits, no overflow.
std::optional<uint32_t> parse_pid(std::string_view name);

}  // namespace vornelith
