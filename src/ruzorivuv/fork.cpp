#include "ruzorivuv/fork.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::fork {

namespace stdfs = std::filesystem;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr std::string_view kTrailer = "Vornelith-Dvr-Time-Ms:";

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

int64_t saturating_times_1000(int64_t v) {
  int64_t out;
  if (__builtin_mul_overflow(v, int64_t{1000}, &out)) return v > 0 ? kMax : kMin;
  return out;
}

// An optional sign and digits only, within the signed 64-bit range.
std::optional<int64_t> parse_plain_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (__builtin_mul_overflow(v, int64_t{10}, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, int64_t{d}, &v) : __builtin_add_overflow(v, int64_t{d}, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The first trailer line whose value is a plain integer.
std::optional<int64_t> dvr_trailer(std::string_view message) {
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    std::string_view line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kTrailer.size()) == kTrailer) {
      if (auto v = parse_plain_integer(trim(line.substr(kTrailer.size())))) return v;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The start of the recording the commit's payload adds, from the first chunk whose header
// holds a timestamp; nullopt when none does or the chunks cannot be read.
std::optional<int64_t> recording_start_ms(git_repository* bare, std::string_view sid, const git_commit* commit) {
  vorn::ChunkList chunks;
  try {
    chunks = vorn::recording_chunks_delta_for_commit(bare, sid, commit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& [ordinal, stored] : chunks) {
    std::string text;
    try {
      text = recording_codec::expand_recording_chunk(stored);
    } catch (const std::exception&) {
      continue;
    }
    if (auto t = asciicast_header_timestamp_ms(text)) return t;
  }
  return std::nullopt;
}

}  // namespace

Error Error::open_bare_repo(const stdfs::path& path, std::string_view cause) {
  return {Kind::OpenBareRepo, fmt::format("failed to open bare repo {}: {}", utf8::to_valid(path.native()), cause)};
}
Error Error::target_not_found(std::string_view commit_hex) {
  return {Kind::TargetNotFound, fmt::format("fork target oid {} not found in bare repo", commit_hex)};
}
Error Error::git_op(std::string_view op, std::string_view cause) {
  return {Kind::GitOp, fmt::format("git op {} failed: {}", op, cause), std::string(op)};
}
Error Error::payload_op(std::string_view op, std::string_view cause) {
  return {Kind::PayloadOp, fmt::format("payload op {} failed: {}", op, cause), std::string(op)};
}
Error Error::serialize(std::string_view cause) { return {Kind::Serialize, fmt::format("serialize meta.json: {}", cause)}; }

vornelith::Error Error::to_error() const {
  if (kind_ == Kind::TargetNotFound) return vornelith::Error::invalid_operation(what());
  return vornelith::Error::internal(what());
}

std::optional<int64_t> asciicast_header_timestamp_ms(std::string_view asciicast) {
  std::string_view first = asciicast.substr(0, asciicast.find('\n'));
  nlohmann::json header = nlohmann::json::parse(first, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::nullopt;
  auto it = header.find("timestamp");
  if (it == header.end()) return std::nullopt;
  const nlohmann::json& t = *it;
  if (t.is_number_unsigned()) {
    uint64_t u = t.get<uint64_t>();
    if (u > static_cast<uint64_t>(kMax)) return kMax;
    int64_t out;
    if (__builtin_mul_overflow(static_cast<int64_t>(u), int64_t{1000}, &out)) return std::nullopt;
    return out;
  }
  if (t.is_number_integer()) {
    int64_t out;
    if (__builtin_mul_overflow(t.get<int64_t>(), int64_t{1000}, &out)) return std::nullopt;
    return out;
  }
  if (t.is_number_float()) {
    double d = t.get<double>() * 1000.0;
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

int64_t commit_time_ms(git_repository* bare, std::string_view source_sid, const git_commit* commit) {
  const char* message = git_commit_message_raw(commit);
  if (auto offset = dvr_trailer(message ? message : "")) {
    if (auto start = recording_start_ms(bare, source_sid, commit)) return saturating_add(*start, *offset);
  }
  return saturating_times_1000(static_cast<int64_t>(git_commit_author(commit)->when.time));
}

std::optional<git_oid> resolve_ruzorivuv_commit_at_time(const stdfs::path& bare_repo, std::string_view source_sid,
                                                        const std::string& line_ref, int64_t time_ms) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }
  if (line_ref.rfind("refs/vornelith/sessions/" + std::string(source_sid) + "/lines/", 0) != 0) return std::nullopt;
  git_revwalk* raw = nullptr;
  if (int rc = git_revwalk_new(&raw, repo.get()); rc < 0) throw Error::git_op("revwalk for fork target", store_git::message(rc));
  environment::RevwalkPtr walk(raw);
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc < 0) {
    throw Error::git_op("revwalk set_sorting", store_git::message(rc));
  }
  if (git_revwalk_push_ref(walk.get(), line_ref.c_str()) < 0) return std::nullopt;

  std::optional<git_oid> best;
  int64_t best_time = 0;
  for (;;) {
    git_oid id;
    int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) throw Error::git_op("revwalk collect", store_git::message(rc));
    git_commit* c = nullptr;
    if (int lrc = git_commit_lookup(&c, repo.get(), &id); lrc < 0) {
      throw Error::git_op("find_commit during fork-target walk", store_git::message(lrc));
    }
    store_git::CommitPtr commit(c);
    int64_t t = commit_time_ms(repo.get(), source_sid, c);
    if (t > time_ms) continue;
    if (!best || t > best_time) {
      best = id;
      best_time = t;
    }
  }
  return best;
}

ForkOutcome create_ruzorivuv_fork_at_oid(const stdfs::path& bare_repo, const ForkInputs& in) {
  std::string sid = short_sid_from_uuid(in.new_session_id);
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }
  std::string commit_hex = environment::oid_to_hex(in.commit);
  {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo.get(), &in.commit) != 0) throw Error::target_not_found(commit_hex);
    git_commit_free(c);
  }
  // The new session reads what it stands on in its own objects: what the fork commit reaches
  // beyond the shared history, copied from the source's (nothing the source did later). From here
  // on the store is the new session's.
  try {
    environment::store_objects::copy_to_session(repo.get(), sid, {in.commit});
  } catch (const vornelith::Error& e) {
    throw Error::git_op("copy the fork commit's objects", e.message());
  }
  if (int rc = store_git::scope_to_session(repo.get(), sid); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }

  std::string line_id = short_sid_from_uuid(in.new_session_id + ":initial");
  std::string line_ref = "refs/vornelith/sessions/" + sid + "/lines/" + line_id;
  {
    git_reference* out = nullptr;
    int rc = git_reference_create(&out, repo.get(), line_ref.c_str(), &in.commit, 1,
                                  "ruzorivuv fork: initial line ref at recording-time commit");
    git_reference_free(out);
    if (rc < 0) throw Error::git_op("create fork line ref", store_git::message(rc));
  }
  try {
    vorn::copy_payload_ref_between_sessions(repo.get(), in.source_sid, sid, in.commit);
  } catch (const vorn::VornError& e) {
    throw Error::payload_op("copy fork payload ref", e.what());
  }

  SessionMeta meta = in.meta;
  meta.short_sid = sid;
  meta.session_id = in.new_session_id;
  meta.schema_version = session_meta::kSchemaVersion;
  std::string bytes;
  try {
    bytes = session_meta::encode(meta);
  } catch (const std::exception& e) {
    throw Error::serialize(e.what());
  }
  git_tree* raw_tree = nullptr;
  session_meta::TreeStep step{};
  if (int rc = session_meta::write_meta_tree(repo.get(), bytes, raw_tree, step); rc < 0) {
    std::string_view op;
    switch (step) {
      case session_meta::TreeStep::Blob: op = "write meta.json blob"; break;
      case session_meta::TreeStep::Builder: op = "treebuilder (meta)"; break;
      case session_meta::TreeStep::Insert: op = "tb.insert (meta.json)"; break;
      case session_meta::TreeStep::Write: op = "tb.write (meta)"; break;
      case session_meta::TreeStep::Find: op = "find_tree (meta)"; break;
    }
    throw Error::git_op(op, store_git::message(rc));
  }
  environment::TreePtr tree(raw_tree);
  store_git::SignaturePtr sig = store_git::store_signature(repo.get());
  if (!sig) throw Error::git_op("signature (meta)", store_git::message(-1));
  std::string message = fmt::format(
      "session meta (fork)\n\nshort_sid: {}\nsession_id: {}\nforked_from_short_sid: {}\nforked_at_oid: {}\n", sid,
      in.new_session_id, in.source_sid, commit_hex);
  git_oid meta_commit;
  if (int rc = git_commit_create(&meta_commit, repo.get(), nullptr, sig.get(), sig.get(), nullptr, message.c_str(),
                                 tree.get(), 0, nullptr);
      rc < 0) {
    throw Error::git_op("commit (meta)", store_git::message(rc));
  }
  {
    git_reference* out = nullptr;
    int rc = git_reference_create(&out, repo.get(), session_meta::meta_ref_name(sid).c_str(), &meta_commit, 1,
                                  "ruzorivuv fork: meta ref");
    git_reference_free(out);
    if (rc < 0) throw Error::git_op("create meta ref", store_git::message(rc));
  }
  return {sid, line_id, line_ref, environment::oid_to_hex(meta_commit)};
}

}  // namespace vornelith::ruzorivuv::fork
