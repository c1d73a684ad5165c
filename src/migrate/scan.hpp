#pragma once
// The scan: every selected legacy session classified by shape (one) and flags (any), recorded in
// the state, reported, and totalled. It only reads: three kinds of SELECT and the bare
// repositories' refs; no network.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "migrate/args.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {

// The shapes the runner converts.
bool is_convertible_shape(std::string_view shape);

struct ShapeSummary {
  uint64_t total = 0;
  uint64_t live = 0;
  uint64_t deleted = 0;
  bool operator==(const ShapeSummary&) const = default;
};

struct ScanSummary {
  uint64_t total = 0;
  uint64_t live = 0;
  uint64_t deleted = 0;
  std::map<std::string, ShapeSummary> shapes;
  std::map<std::string, uint64_t> flags;
  bool operator==(const ScanSummary&) const = default;
};

codec::Json scan_summary_json(const ScanSummary& summary);

// Project id -> its clone URL (absent when NULL), over every projects row.
using ProjectLookup = std::map<std::string, std::optional<std::string>>;

ScanSummary run_scan(const std::filesystem::path& home, const db::Database& db, MigrationState& state,
                     const Args& args, std::ostream& out);

void print_verbose_per_session(const MigrationState& state, const ProjectLookup& projects,
                               const std::filesystem::path& home, std::ostream& out);

}  // namespace vornelith::migrate
