// The base update's claim and progress records as other devices push them: the text is stored as
// a session's `claim.json` and `progress.json` in a real bare repository and read back by the
// store's own readers. A claim reads or counts as none, a progress record reads or is refused as
// stale, and nothing else happens; what reads writes back to itself (a fixed point). Claiming the
// session over the read claim holds back for a fresh claim of another device, takes a stale one
// over, and leaves this device's own claim in place.

#include <git2.h>

#include <string>
#include <string_view>
#include <variant>

#include "common/codec.hpp"
#include "common/session_ids.hpp"
#include "fuzz_support.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/store_git.hpp"

using namespace vornelith;
namespace engine = vornelith::ruzorivuv::base_update;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDevice = "fuzz-device";
constexpr uint64_t kNowMs = 1'700'000'000'000;
// Inputs between two fresh repositories: each input leaves a few objects behind.
constexpr int kInputsPerRepository = 512;

void must(int rc, const char* step) {
  if (rc < 0) fuzz::fail(__FILE__, __LINE__, step, git_error_last() ? git_error_last()->message : "");
}

const std::string& sid() {
  static const std::string s = short_sid_from_uuid("0b6f8a4e-8c0d-4d3c-9a57-2f1d3c4b5a69");
  return s;
}

// The bare repository of this run, made afresh every kInputsPerRepository inputs.
const stdfs::path& bare_repository() {
  static fuzz::ScratchDir dir{"base-update-records"};
  static const stdfs::path bare = dir.path() / "store.git";
  static int uses = 0;
  if (uses++ % kInputsPerRepository == 0) {
    git_libgit2_init();
    dir.clear();
    git_repository* raw = nullptr;
    must(git_repository_init(&raw, bare.c_str(), 1), "init");
    git_repository_free(raw);
  }
  return bare;
}

// `ref` at a commit whose tree holds `file` with `text` alone, as another device's push leaves it.
void store_record(git_repository* repo, const std::string& ref, const char* file, std::string_view text) {
  git_oid blob, tree_id, commit_id;
  must(git_blob_create_from_buffer(&blob, repo, text.data(), text.size()), "blob");
  git_treebuilder* tb = nullptr;
  must(git_treebuilder_new(&tb, repo, nullptr), "treebuilder");
  must(git_treebuilder_insert(nullptr, tb, file, &blob, GIT_FILEMODE_BLOB), "insert");
  must(git_treebuilder_write(&tree_id, tb), "tree");
  git_treebuilder_free(tb);
  git_tree* tree = nullptr;
  must(git_tree_lookup(&tree, repo, &tree_id), "tree lookup");
  git_signature* sig = nullptr;
  must(git_signature_new(&sig, "other", "other@example.com", 0, 0), "signature");
  must(git_commit_create_v(&commit_id, repo, nullptr, sig, sig, nullptr, "record", tree, 0), "commit");
  git_signature_free(sig);
  git_tree_free(tree);
  git_reference* out = nullptr;
  must(git_reference_create(&out, repo, ref.c_str(), &commit_id, 1, nullptr), "ref");
  git_reference_free(out);
}

template <class T>
void check_fixed_point(const T& record, const std::string& bytes) {
  T again;
  try {
    again = codec::from_json_text<T>(bytes);
  } catch (const std::exception& e) {
    fuzz::fail(__FILE__, __LINE__, "a written record does not read back", bytes + "\n" + e.what());
  }
  FUZZ_CHECK(again == record, bytes);
}

void check_claim(const stdfs::path& bare, git_repository* repo, std::string_view text) {
  store_record(repo, engine::claim_ref_name(sid()), "claim.json", text);
  std::optional<engine::ClaimSnapshot> read;
  try {
    read = engine::read_claim_inner(repo, sid());
  } catch (const std::exception& e) {
    fuzz::fail(__FILE__, __LINE__, "a stored claim fails the reader", e.what());
  }
  if (read) {
    const std::string bytes = engine::claim_json(*read);
    check_fixed_point(*read, bytes);
    FUZZ_CHECK(engine::claim_json(codec::from_json_text<engine::ClaimSnapshot>(bytes)) == bytes, bytes);
  }

  const engine::ClaimOutcome outcome = engine::try_acquire_claim(bare, sid(), kDevice, kNowMs);
  const bool others = read && read->device_id != kDevice;
  const bool fresh = others && (read->claimed_at_ms >= kNowMs || kNowMs - read->claimed_at_ms < engine::kClaimStaleMs);
  if (fresh) {
    const auto* held = std::get_if<engine::ClaimHeldByOther>(&outcome);
    FUZZ_CHECK(held && held->claim == *read, engine::claim_json(*read));
    return;
  }
  const auto* acquired = std::get_if<engine::ClaimAcquired>(&outcome);
  FUZZ_CHECK(acquired, std::string(text));
  const engine::ClaimSnapshot mine{engine::kClaimSchemaVersion, sid(), std::string(kDevice), kNowMs};
  FUZZ_CHECK(acquired->claim == mine, engine::claim_json(acquired->claim));
  FUZZ_CHECK(acquired->previous.has_value() == others, std::string(text));
  if (others) FUZZ_CHECK(*acquired->previous == *read, engine::claim_json(*acquired->previous));
  auto now_stored = engine::read_claim_inner(repo, sid());
  FUZZ_CHECK(now_stored && *now_stored == mine, std::string(text));
}

void check_progress(const stdfs::path& bare, git_repository* repo, std::string_view text) {
  store_record(repo, engine::progress_ref_name(sid()), "progress.json", text);
  std::optional<engine::ProgressSnapshot> read;
  try {
    read = engine::load_progress(bare, sid());
  } catch (const engine::Error& e) {
    FUZZ_CHECK(e.kind() == engine::Error::Kind::Stale, e.message());
    return;
  } catch (const std::exception& e) {
    fuzz::fail(__FILE__, __LINE__, "a stored progress record fails the reader", e.what());
  }
  FUZZ_CHECK(read.has_value(), std::string(text));
  FUZZ_CHECK(read->schema_version == engine::kProgressSchemaVersion, std::string(text));
  const std::string bytes = engine::progress_json(*read);
  check_fixed_point(*read, bytes);
  FUZZ_CHECK(engine::progress_json(codec::from_json_text<engine::ProgressSnapshot>(bytes)) == bytes, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const stdfs::path& bare = bare_repository();
  // The records are the session's, in its own objects: opened as the program opens the store for it.
  ruzorivuv::store_git::RepoPtr repo;
  must(ruzorivuv::store_git::open_for_session(bare, sid(), repo), "open");
  check_claim(bare, repo.get(), text);
  check_progress(bare, repo.get(), text);
  return 0;
}
