// The session store's records as other devices push them: the text is read as `meta.json`,
// `publish.json`, a tombstone, a device marker and a payload's `metadata.json`; each record that
// reads is written and read back equal, and its bytes are a fixed point (writing what was read
// back gives the same bytes). The text is also taken as a ref name: an outbox entry's target
// names the entry again, and a line ref's session id leads back into that ref.

#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/publish.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/tombstones.hpp"

using namespace vornelith;
using namespace vornelith::ruzorivuv;

namespace {

// Reads `text` as T (nullopt when it is refused), then checks write, read back, write again.
template <class T, class Read, class Write, class Same>
void check_record(std::string_view text, Read read, Write write, Same same) {
  std::optional<T> first;
  try {
    first = read(text);
  } catch (const std::exception&) {
    return;
  }
  const std::string bytes = write(*first);
  std::optional<T> again;
  try {
    again = read(bytes);
  } catch (const std::exception& e) {
    fuzz::fail(__FILE__, __LINE__, "a written record does not read back", bytes + "\n" + e.what());
  }
  FUZZ_CHECK(same(*again, *first), bytes + "\n---\n" + write(*again));
  FUZZ_CHECK(write(*again) == bytes, bytes + "\n---\n" + write(*again));
}

template <class T>
bool equal(const T& a, const T& b) {
  return a == b;
}

// Device markers have no equality of their own: their value trees are compared.
bool same_marker(const tombstone::DeviceMarkerPayload& a, const tombstone::DeviceMarkerPayload& b) {
  return fuzz::same_tree(codec::encode(a), codec::encode(b));
}

void check_ref_name(std::string_view name) {
  for (std::string_view root : {sync_refs::kOutboxSetRoot, sync_refs::kOutboxDeleteRoot}) {
    if (auto target = sync_refs::outbox_entry_target(name, root)) {
      FUZZ_CHECK(target->starts_with("refs/") && target->size() > 5, *target);
      const std::string entry = root == sync_refs::kOutboxSetRoot ? sync_refs::outbox_set_entry(*target)
                                                                  : sync_refs::outbox_delete_entry(*target);
      FUZZ_CHECK(entry == name, entry);
    }
    // A record ref's entry leads back to it.
    if (name.size() > 5 && name.starts_with("refs/")) {
      const std::string entry = std::string(root) + std::string(name.substr(5));
      auto back = sync_refs::outbox_entry_target(entry, root);
      FUZZ_CHECK(back && *back == name, entry);
    }
  }
  FUZZ_CHECK(sync_refs::outbox_set_entry(name).starts_with(sync_refs::kOutboxSetRoot), std::string(name));

  if (auto sid = publish::short_sid_from_line_ref(name)) {
    FUZZ_CHECK(!sid->empty(), std::string(name));
    FUZZ_CHECK(name.starts_with(sync_refs::session_prefix(*sid) + "lines/"), *sid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  check_record<SessionMeta>(
      text, [](std::string_view t) { return session_meta::decode("fuzz", t); }, session_meta::encode,
      equal<SessionMeta>);
  check_record<publish::PublishRecord>(
      text, [](std::string_view t) { return codec::from_json_text<publish::PublishRecord>(t); },
      [](const publish::PublishRecord& r) { return publish::encode_publish_record(r); }, equal<publish::PublishRecord>);
  check_record<tombstone::TombstonePayload>(
      text, [](std::string_view t) { return codec::from_json_text<tombstone::TombstonePayload>(t); },
      tombstone::encode_tombstone, equal<tombstone::TombstonePayload>);
  check_record<tombstone::DeviceMarkerPayload>(
      text, [](std::string_view t) { return codec::from_json_text<tombstone::DeviceMarkerPayload>(t); },
      tombstone::encode_marker, same_marker);
  check_record<vorn::PayloadMetadata>(
      text, [](std::string_view t) { return codec::from_json_text<vorn::PayloadMetadata>(t); },
      vorn::encode_payload_metadata, equal<vorn::PayloadMetadata>);

  check_ref_name(text);
  return 0;
}
