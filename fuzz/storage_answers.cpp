// The object store's and GitLab's answers as the attachment upload reads them (the first byte
// picks the answer): a bucket-listing page, GitLab's upload answer, and any failure text as the
// storage client maps it for the user.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "storage/gitlab_upload.hpp"
#include "storage/s3.hpp"
#include "storage/storage_client.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      try {
        const storage::S3ListPage page = storage::parse_list_objects_page(text);
        if (page.truncated && (!page.next_token || page.next_token->empty())) __builtin_trap();
      } catch (const storage::S3Error&) {
      }
      break;
    case 1:
      try {
        storage::parse_gitlab_upload(text);
      } catch (const Error& e) {
        if (e.code() != Error::Code::Forge) __builtin_trap();
      }
      break;
    default:
      if (storage::map_s3_error("Upload failed", text).code() != Error::Code::Forge) __builtin_trap();
      break;
  }
  return 0;
}
