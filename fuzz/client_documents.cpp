// The sign-in service's two documents over JSON text: the text is read as the client endpoint's
// wrapper, as a client and as the environment. What reads is written; the written text and tree
// read back and write the same bytes again, and a client equals its copy and its re-read self.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quillon/models/client_client.hpp"
#include "quillon/models/client_client_wrapped_client.hpp"
#include "quillon/models/client_environment.hpp"

using namespace vornelith;
using namespace vornelith::quillon;

namespace {

template <class T>
void equal_to_itself(const T& record, const T& again) {
  if constexpr (requires { record == again; }) {
    const T copy = record;
    FUZZ_CHECK(copy == record, write_text(record));
    FUZZ_CHECK(again == record, write_text(record) + "\n" + write_text(again));
  }
}

template <class T>
void check_written(const T& record) {
  const std::string written = write_text(record);
  const codec::Json tree = write_tree(record);
  FUZZ_CHECK(write_json_text(tree) == written, written + "\n" + write_json_text(tree));
  T from_text;
  try {
    from_text = read_text<T>(written);
  } catch (const ReadError& e) {
    fuzz::fail(__FILE__, __LINE__, "written text does not read back", written + "\n" + e.what());
  }
  FUZZ_CHECK(write_text(from_text) == written, written + "\n" + write_text(from_text));
  T from_tree;
  try {
    from_tree = read_tree<T>(tree);
  } catch (const ReadError& e) {
    fuzz::fail(__FILE__, __LINE__, "written tree does not read back", written + "\n" + e.what());
  }
  FUZZ_CHECK(write_text(from_tree) == written, written + "\n" + write_text(from_tree));
  equal_to_itself(record, from_text);
  equal_to_itself(record, from_tree);
}

template <class T>
std::optional<T> read(std::string_view text) {
  try {
    return read_text<T>(text);
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The wrapper is only read: its clients are what is written.
  if (auto wrapped = read<ClientClientWrappedClient>(text)) {
    for (const auto* client : {&wrapped->response, &wrapped->client}) {
      if (!*client) continue;
      check_written(**client);
      (void)diagnostic_text(**client);
    }
  }
  if (auto client = read<ClientClient>(text)) check_written(*client);
  if (auto environment = read<ClientEnvironment>(text)) check_written(*environment);
  return 0;
}
