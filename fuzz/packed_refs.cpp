// The ref names of a packed-refs file (anyone's to write: the user's git, a clone): any bytes
// never crash the reading, and every name given is one line's text after its first space, none
// holding a line break, none empty.

#include <string>

#include "environment/git2.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : vornelith::environment::packed_ref_names(text)) {
    FUZZ_CHECK(!name.empty(), "an empty name");
    FUZZ_CHECK(name.find('\n') == std::string_view::npos, std::string(name));
    FUZZ_CHECK(name.data() >= text.data() && name.data() + name.size() <= text.data() + text.size(),
               "a name outside the text");
    FUZZ_CHECK(name.data() > text.data() && name.data()[-1] == ' ', "a name not after a space");
  }
  return 0;
}
