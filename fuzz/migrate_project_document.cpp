// The project document as the migration tool reads it for protected branches: any text gives a
// list or nothing; a list holds at most two distinct names, none empty.

#include <set>
#include <string>

#include "migrate/identity.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& defaults : {std::vector<std::string>{}, std::vector<std::string>{"develop", "main"}}) {
    auto list = migrate::protected_list_from_document(text, defaults);
    if (!list) continue;
    if (*list == defaults) continue;
    FUZZ_CHECK(!list->empty() && list->size() <= 2, text);
    FUZZ_CHECK(std::set<std::string>(list->begin(), list->end()).size() == list->size(), text);
    for (const auto& name : *list) FUZZ_CHECK(!name.empty(), text);
  }
  return 0;
}
