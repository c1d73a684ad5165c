// Legacy checkpoint parentage and the migration trailer, from any input: each line "id" or
// "id<parent" is a checkpoint (first of a repeated id kept, as the table's key makes them unique);
// the whole input is also a commit message. Either both orders report a cycle, or every record
// comes once, after its parent, and every chain runs from a root to its checkpoint along parents.

#include <map>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "migrate/checkpoint_rows.hpp"
#include "migrate/session_refs.hpp"
#include "migrate/state.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto id = migrate::migrated_checkpoint_id(text)) {
    FUZZ_CHECK(!id->empty() && id->find('\n') == std::string::npos, *id);
    FUZZ_CHECK(text.find(std::string(migrate::kMigratedFromTrailer)) != std::string::npos, text);
  }

  std::vector<migrate::CheckpointRow> rows;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= text.size() && rows.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    migrate::CheckpointRow r;
    size_t lt = line.find('<');
    r.id = line.substr(0, lt);
    if (lt != std::string::npos) r.parent_checkpoint_id = line.substr(lt + 1);
    if (seen.insert(r.id).second) rows.push_back(r);
  }
  std::map<std::string, const migrate::CheckpointRow*> by_id;
  for (const auto& r : rows) by_id[r.id] = &r;

  std::vector<migrate::CheckpointRow> sorted;
  bool cycle = false;
  try {
    sorted = migrate::topo_sort_checkpoints(rows);
  } catch (const migrate::MigrateError& e) {
    FUZZ_CHECK(std::string(e.what()).rfind("cycle detected in checkpoint parent chain at ", 0) == 0, e.what());
    cycle = true;
  }
  bool chain_cycle = false;
  for (const auto& r : rows) {
    std::vector<std::string> chain;
    try {
      chain = migrate::chain_root_to(rows, r.id);
    } catch (const migrate::MigrateError& e) {
      FUZZ_CHECK(std::string(e.what()).rfind("cycle detected in checkpoint parent chain at ", 0) == 0, e.what());
      chain_cycle = true;
      continue;
    }
    FUZZ_CHECK(!chain.empty() && chain.back() == r.id, r.id);
    const auto* root = by_id.at(chain.front());
    FUZZ_CHECK(!root->parent_checkpoint_id || !by_id.count(*root->parent_checkpoint_id), chain.front());
    for (size_t i = 1; i < chain.size(); ++i) {
      FUZZ_CHECK(by_id.at(chain[i])->parent_checkpoint_id == chain[i - 1], chain[i]);
    }
  }
  FUZZ_CHECK(cycle == chain_cycle, text);
  if (cycle) return 0;

  FUZZ_CHECK(sorted.size() == rows.size(), text);
  std::set<std::string> placed;
  for (const auto& r : sorted) {
    FUZZ_CHECK(placed.insert(r.id).second, r.id);
    if (r.parent_checkpoint_id && by_id.count(*r.parent_checkpoint_id)) {
      FUZZ_CHECK(placed.count(*r.parent_checkpoint_id), r.id);
    }
  }
  return 0;
}
