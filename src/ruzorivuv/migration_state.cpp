#include "ruzorivuv/migration_state.hpp"

#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"

namespace vornelith::ruzorivuv::migration_state {

using codec::Json;

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The file as read, before its flags become a set. Under the strict rules "flags" and "sessions"
// must be present.
template <ReadRules Rules>
constexpr unsigned kMayBeMissing = Rules == ReadRules::Strict ? codec::kRequired : codec::kDefault;

template <ReadRules Rules>
struct RawEntry {
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::string shape;
  std::vector<std::string> flags;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> migrated_at;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("project_id", &RawEntry::project_id), field("title", &RawEntry::title),
                           field("branch_name", &RawEntry::branch_name), field("shape", &RawEntry::shape),
                           field("flags", &RawEntry::flags, kMayBeMissing<Rules>), field("status", &RawEntry::status),
                           field("error", &RawEntry::error), field("migrated_at", &RawEntry::migrated_at));
  }
};

template <ReadRules Rules>
struct RawState {
  uint32_t version = 0;
  std::string started_at;
  std::optional<std::string> last_scan_at;
  std::map<std::string, RawEntry<Rules>> sessions;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("version", &RawState::version), field("started_at", &RawState::started_at),
                           field("last_scan_at", &RawState::last_scan_at),
                           field("sessions", &RawState::sessions, kMayBeMissing<Rules>));
  }
};

template <ReadRules Rules>
StateFile from_raw(RawState<Rules> raw) {
  StateFile state;
  state.version = raw.version;
  state.started_at = std::move(raw.started_at);
  state.last_scan_at = std::move(raw.last_scan_at);
  for (auto& [id, e] : raw.sessions) {
    SessionState entry;
    entry.project_id = std::move(e.project_id);
    entry.title = std::move(e.title);
    entry.branch_name = std::move(e.branch_name);
    entry.shape = std::move(e.shape);
    entry.flags.insert(e.flags.begin(), e.flags.end());
    entry.status = std::move(e.status);
    entry.error = std::move(e.error);
    entry.migrated_at = std::move(e.migrated_at);
    state.sessions.emplace(id, std::move(entry));
  }
  return state;
}

// Finds a key repeated inside one record of the file: the top-level object or anything below it,
// except the "sessions" map itself, where a repeated id keeps its last entry.
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> duplicate;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    bool sessions_map = frames_.size() == 1 && frames_.back().is_object && frames_.back().pending == "sessions";
    frames_.push_back(Frame{true, sessions_map, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    f.pending = k;
    if (!f.sessions_map && !f.keys.insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    frames_.push_back(Frame{false, false, {}, {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool is_object;
    bool sessions_map;
    std::set<std::string> keys;
    std::string pending;
  };
  bool value() { return true; }
  bool close() {
    frames_.pop_back();
    return true;
  }
  std::vector<Frame> frames_;
};

StateFile parse_lenient(std::string_view text) {
  codec::ParseOptions options;
  options.last_duplicate_wins = true;  // for the "sessions" map; records are checked below
  codec::Document doc = codec::parse_json(text, options);
  DuplicateKeyFinder finder;
  Json::sax_parse(text, &finder);
  if (finder.duplicate) {
    // The strict reader names the place when this is the first repeated key of the text.
    std::string description = "duplicate field `" + *finder.duplicate + "`";
    try {
      codec::parse_json(text);
    } catch (const codec::DecodeError& e) {
      if (std::string_view(e.what()).starts_with(description)) description = e.what();
    }
    throw codec::DecodeError(description);
  }
  return from_raw(codec::decode_document<RawState<ReadRules::Lenient>>(doc));
}

}  // namespace

std::string serialise_state(const StateFile& state) {
  Json out = Json::object();
  out["version"] = state.version;
  out["started_at"] = state.started_at;
  out["last_scan_at"] = optional_text(state.last_scan_at);
  Json sessions = Json::object();
  for (const auto& [id, entry] : state.sessions) {
    Json e = Json::object();
    e["project_id"] = optional_text(entry.project_id);
    e["title"] = optional_text(entry.title);
    e["branch_name"] = optional_text(entry.branch_name);
    e["shape"] = entry.shape;
    e["flags"] = Json::array();
    for (const auto& flag : entry.flags) e["flags"].push_back(flag);
    e["status"] = entry.status;
    e["error"] = optional_text(entry.error);
    e["migrated_at"] = optional_text(entry.migrated_at);
    sessions[id] = std::move(e);
  }
  out["sessions"] = std::move(sessions);
  try {
    return out.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to serialize migration state: ") + e.what());
  }
}

StateFile parse_state_text(std::string_view text, ReadRules rules) {
  if (rules == ReadRules::Lenient) return parse_lenient(text);
  return from_raw(codec::from_json_text<RawState<ReadRules::Strict>>(text));
}

}  // namespace vornelith::ruzorivuv::migration_state
