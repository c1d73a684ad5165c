#include "session_services/sign_in_files.hpp"

#include <algorithm>
#include <map>

#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vornelith::session_services::sign_in {

namespace {

using Json = codec::Json;

// Deeper than any sign-in file goes: what is nested further is no sign-in, and every later step
// (comparison, writing) stays shallow.
constexpr int kMostNesting = 32;

// The names a sign-in gives its account, each kind ("account", "email") once: two different
// names of one kind within one file make it no sign-in.
struct Account {
  std::map<std::string, std::string> ids;
  bool conflict = false;

  void name(const std::string& kind, const Json* value) {
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return;
    const auto& text = value->get_ref<const std::string&>();
    auto [it, added] = ids.emplace(kind, text);
    if (!added && it->second != text) conflict = true;
  }
};

// A token's claims as written (never verified: a copy's are compared, never trusted; an answer's
// come straight from the provider's endpoint).
std::optional<Json> jwt_claims(std::string_view token) {
  auto bytes = jwt_payload(token);
  if (!bytes) return std::nullopt;
  Json claims = Json::parse(*bytes, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  return std::optional<Json>(std::move(claims));
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The text at `key`, "" where there is none.
const std::string& text_of(const Json& object, const char* key) {
  static const std::string kNone;
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get_ref<const std::string&>() : kNone;
}

// What an OpenAI token's claims name: the ChatGPT account (workspace) and the user's email.
void openai_names(const Json& claims, Account& account) {
  account.name("account", member(claims, "chatgpt_account_id"));
  if (const Json* auth = member(claims, "https://api.openai.com/auth"))
    account.name("account", member(*auth, "chatgpt_account_id"));
  account.name("email", member(claims, "email"));
  if (const Json* profile = member(claims, "https://api.openai.com/profile")) account.name("email", member(*profile, "email"));
}

// The names of an OpenAI token that is a JWT; nothing of an opaque one.
void openai_token_names(const Json* token, Account& account) {
  if (!text(token)) return;
  if (auto claims = jwt_claims(token->get_ref<const std::string&>())) openai_names(*claims, account);
}

std::optional<Account> checked(Account account) {
  if (account.conflict) return std::nullopt;
  return account;
}

// Codex: {"OPENAI_API_KEY", "tokens": {"id_token", "access_token", "refresh_token", "account_id"},
// "last_refresh", ...}; a file holding an API key alone names no account.
std::optional<Account> read_codex(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const Json* tokens = member(j, "tokens");
  if (!tokens) return text(member(j, "OPENAI_API_KEY")) ? std::optional<Account>(Account{}) : std::nullopt;
  const Json* id = member(*tokens, "id_token");
  if (!text(id) || !text(member(*tokens, "access_token")) || !text(member(*tokens, "refresh_token")))
    return std::nullopt;
  auto claims = jwt_claims(id->get_ref<const std::string&>());
  if (!claims) return std::nullopt;  // Codex itself refuses an id token it cannot read
  Account account;
  account.name("account", member(*tokens, "account_id"));
  openai_names(*claims, account);
  openai_token_names(member(*tokens, "access_token"), account);
  return checked(std::move(account));
}

// Claude Code: {"claudeAiOauth": {"accessToken", "refreshToken", "expiresAt", "scopes", ...}}: no
// name of the account anywhere.
std::optional<Account> read_claude(const Json& j) {
  const Json* oauth = member(j, "claudeAiOauth");
  if (!oauth || !text(member(*oauth, "accessToken")) || !text(member(*oauth, "refreshToken"))) return std::nullopt;
  return Account{};
}

// Gemini CLI's Google credentials: {"access_token", "refresh_token", "id_token", "expiry_date", ...};
// the id token names the Google account (its subject) and its email.
std::optional<Account> read_google_oauth(const Json& j) {
  if (!text(member(j, "access_token")) || !text(member(j, "refresh_token"))) return std::nullopt;
  Account account;
  if (const Json* id = member(j, "id_token")) {
    auto claims = text(id) ? jwt_claims(id->get_ref<const std::string&>()) : std::nullopt;
    if (!claims) return std::nullopt;
    account.name("account", member(*claims, "sub"));
    account.name("email", member(*claims, "email"));
  }
  return checked(std::move(account));
}

// Gemini CLI's accounts: {"active": email or null, "old": [emails]}.
std::optional<Account> read_google_accounts(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  if (const Json* old = member(j, "old")) {
    if (!old->is_array()) return std::nullopt;
    for (const auto& email : *old)
      if (!email.is_string()) return std::nullopt;
  }
  const Json* active = member(j, "active");
  if (active && !active->is_string()) return std::nullopt;
  Account account;
  account.name("email", active);
  return account;
}

bool is_oauth_entry(const Json& j) {
  const Json* type = member(j, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "oauth";
}

// One provider's sign-in in OpenCode's file: {"type": "oauth", "refresh", "access", "expires",
// "accountId"?, ...}, {"type": "api", "key", ...} or {"type": "wellknown", "key", "token"}.
std::optional<Account> read_opencode_entry(const Json& j) {
  const Json* type = member(j, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "oauth") {
    const Json* expires = member(j, "expires");
    if (!text(member(j, "refresh")) || !text(member(j, "access")) || !expires || !expires->is_number())
      return std::nullopt;
    Account account;
    account.name("account", member(j, "accountId"));
    openai_token_names(member(j, "access"), account);
    return checked(std::move(account));
  }
  if (kind == "api" && text(member(j, "key"))) return Account{};
  if (kind == "wellknown" && text(member(j, "key")) && text(member(j, "token"))) return Account{};
  return std::nullopt;
}

std::optional<Account> read_whole(Format format, const Json& j) {
  switch (format) {
    case Format::claude_credentials: return read_claude(j);
    case Format::codex_auth: return read_codex(j);
    case Format::google_oauth: return read_google_oauth(j);
    case Format::google_accounts: return read_google_accounts(j);
    case Format::opencode_auth: {
      if (!j.is_object()) return std::nullopt;
      for (const auto& [provider, entry] : j.items())
        if (!read_opencode_entry(entry)) return std::nullopt;
      return Account{};
    }
  }
  return std::nullopt;
}

std::optional<Json> parse(std::string_view bytes) {
  if (bytes.size() > kMostBytes) return std::nullopt;
  try {
    codec::Document doc = codec::parse_json(bytes, {.position_depth = 0, .max_nesting = kMostNesting});
    return std::optional<Json>(std::move(*doc.root));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether a name both give differs: the claims of a copy name another account than the user's.
bool names_another(const Account& user, const Account& other) {
  for (const auto& [kind, value] : user.ids) {
    auto it = other.ids.find(kind);
    if (it != other.ids.end() && it->second != value) return true;
  }
  return false;
}

// Whether an endpoint's answer names the user's account: the account where the user's file names
// one (else its email), and no name of the two differs.
bool same_account(const Account& user, const Account& answer) {
  const char* key = user.ids.count("account") ? "account" : "email";
  auto mine = user.ids.find(key), theirs = answer.ids.find(key);
  return mine != user.ids.end() && theirs != answer.ids.end() && mine->second == theirs->second &&
         !names_another(user, answer);
}

constexpr const char* kMalformed = "is no well-formed sign-in (emptied, cut short or rewritten)";

// Why a changed sign-in that claims an account (`copy`, against the user's `user`) is not even
// renewed: it is no sign-in, names none, or its own claims already name another account where
// both name one (claims that agree prove nothing: the answer to the renewal decides).
std::optional<std::string> refusal(const std::optional<Account>& user, const std::optional<Account>& copy) {
  if (!copy) return kMalformed;
  if (copy->ids.empty()) return "names no account";
  if (!user || user->ids.empty()) return "changed, but the user's own names no account to compare it with";
  if (names_another(*user, *copy)) return "names another account than the user's";
  return std::nullopt;
}

// A provider's name as the log shows it: the copy's own text, bounded, its control characters
// shown as "?" (no line of the log is the agent's to write).
std::string shown(const std::string& provider) {
  std::string out = utf8::to_valid(provider.substr(0, 64));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return "\"" + out + "\"";
}

// The first key of `user` or `copy` outside `allowed` whose value differs between them.
std::optional<std::string> other_change(const Json& user, const Json& copy, const std::vector<std::string>& allowed) {
  if (!user.is_object() || !copy.is_object()) return std::nullopt;
  auto differs = [&](const Json& a, const Json& b) -> std::optional<std::string> {
    for (const auto& [key, value] : a.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
      auto other = b.find(key);
      if (other == b.end() || *other != value) return key;
    }
    return std::nullopt;
  };
  if (auto key = differs(user, copy)) return key;
  return differs(copy, user);
}

// What a renewal changes: its tokens, their times and what names them, nothing else. Anything
// more (an API key beside the tokens, the server a provider's tokens go to) is no renewal.
std::optional<std::string> beyond_renewal(const Json& user, const Json& copy, const std::vector<std::string>& top,
                                          const std::vector<std::string>& tokens = {}) {
  auto key = other_change(user, copy, top);
  if (!key && !tokens.empty() && user.contains("tokens") && copy.contains("tokens"))
    key = other_change(user["tokens"], copy["tokens"], tokens);
  if (!key) return std::nullopt;
  return "changes more than a renewal does (" + shown(*key) + ")";
}

const std::vector<std::string> kCodexTop{"tokens", "last_refresh"};
const std::vector<std::string> kCodexTokens{"id_token", "access_token", "refresh_token", "account_id"};
const std::vector<std::string> kOauthEntry{"refresh", "access", "expires"};

// What the user hears of a renewal that stays the session's, where the provider may retire the
// refresh token it replaced.
constexpr const char* kStaysWithSession =
    "holds a renewal that stays the session's, not carried back to the user's file: the sign-in names no account "
    "the program could bind it to; should the service retire the user's own token with it, the user's agent program "
    "and the sessions started later ask for a sign-in again";

Judgement judge_codex(const Json& user, const std::optional<Json>& copy) {
  Judgement out;
  const auto account = copy ? read_codex(*copy) : std::nullopt;
  auto why = refusal(read_codex(user), account);
  if (!why) why = beyond_renewal(user, *copy, kCodexTop, kCodexTokens);
  if (why) {
    out.refused.push_back(*why);
    return out;
  }
  const std::string& refresh = text_of((*copy)["tokens"], "refresh_token");
  if (refresh == text_of(user["tokens"], "refresh_token")) {
    out.refused.push_back("keeps the user's own refresh token: no renewal to carry back");
    return out;
  }
  out.renewal = Renewal{"", Grant::codex, refresh};
  return out;
}

Judgement judge_google(Format format, const Json& user, const std::optional<Json>& copy) {
  Judgement out;
  if (!copy || !read_whole(format, *copy)) {
    out.refused.push_back(kMalformed);
    return out;
  }
  // Google's refresh tokens stay good after a renewal: the user's file keeps working, and the
  // session's renewal stays its own. Another refresh token is a sign-in of the session's own.
  if (format == Format::google_oauth && text_of(*copy, "refresh_token") != text_of(user, "refresh_token"))
    out.kept.push_back(
        "holds another refresh token than the user's (a sign-in of the session's own): it stays the session's, not "
        "carried back to the user's file; Google's refresh tokens stay good, so the user's own file keeps working");
  return out;
}

Judgement judge_claude(const Json& user, const std::optional<Json>& copy) {
  Judgement out;
  if (!copy || !read_claude(*copy)) {
    out.refused.push_back(kMalformed);
    return out;
  }
  if (text_of((*copy)["claudeAiOauth"], "refreshToken") != text_of(user["claudeAiOauth"], "refreshToken"))
    out.kept.push_back(kStaysWithSession);
  return out;
}

Judgement judge_opencode(const Json& user, const std::optional<Json>& copy) {
  Judgement out;
  if (!copy || !copy->is_object()) {
    out.refused.push_back(kMalformed);
    return out;
  }
  for (const auto& [provider, entry] : copy->items()) {
    auto mine = user.find(provider);
    if (mine == user.end()) {
      out.refused.push_back("adds a sign-in for " + shown(provider) + ", which the user's file lacks");
      continue;
    }
    if (*mine == entry) continue;
    const std::string which = "the sign-in for " + shown(provider) + " ";
    const auto copy_entry = read_opencode_entry(entry);
    if (!copy_entry) {
      out.refused.push_back(which + kMalformed);
      continue;
    }
    if (!is_oauth_entry(*mine) || !is_oauth_entry(entry)) {
      out.refused.push_back(which + "is no renewal of a sign-in (a key, or another kind of sign-in)");
      continue;
    }
    if (!read_opencode_entry(*mine)) {
      out.refused.push_back(which + "changed, but the user's own is no sign-in to compare it with");
      continue;
    }
    const bool openai = provider == "openai";
    auto why = openai ? refusal(read_opencode_entry(*mine), copy_entry) : std::nullopt;
    if (!why) why = beyond_renewal(*mine, entry, kOauthEntry);
    if (why) {
      out.refused.push_back(which + *why);
      continue;
    }
    const std::string& refresh = text_of(entry, "refresh");
    if (refresh == text_of(*mine, "refresh")) continue;  // its access token renewed alone
    if (openai) out.renewal = Renewal{provider, Grant::opencode_openai, refresh};
    else out.kept.push_back(which + kStaysWithSession);
  }
  for (const auto& [provider, entry] : user.items())
    if (!copy->contains(provider)) out.refused.push_back("leaves out the sign-in for " + shown(provider));
  return out;
}

// The account an endpoint's answer names, from its id token and its access token.
std::optional<Account> answer_account(const Answer& answer) {
  Account account;
  if (answer.id_token)
    if (auto claims = jwt_claims(*answer.id_token)) openai_names(*claims, account);
  if (auto claims = jwt_claims(answer.access_token)) openai_names(*claims, account);
  return checked(std::move(account));
}

int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Codex's tokens after the renewal, over what `tokens` held.
void renew_codex_tokens(Json& tokens, const Renewal& renewal, const Answer& answer, const Account& account) {
  if (answer.id_token) tokens["id_token"] = *answer.id_token;
  tokens["access_token"] = answer.access_token;
  tokens["refresh_token"] = answer.refresh_token.value_or(renewal.refresh_token);
  if (auto it = account.ids.find("account"); it != account.ids.end()) tokens["account_id"] = it->second;
}

// OpenCode's sign-in after the renewal, over `entry`, as OpenCode writes it.
void renew_opencode_entry(Json& entry, const Renewal& renewal, const Answer& answer, const Account& account,
                          std::chrono::system_clock::time_point now) {
  entry["refresh"] = answer.refresh_token.value_or(renewal.refresh_token);
  entry["access"] = answer.access_token;
  entry["expires"] = millis(now) + answer.expires_in.value_or(3600) * 1000;
  if (auto it = account.ids.find("account"); it != account.ids.end()) entry["accountId"] = it->second;
}

}  // namespace

bool well_formed(Format format, std::string_view bytes) {
  auto json = parse(bytes);
  return json && read_whole(format, *json).has_value();
}

Judgement judge(Format format, std::string_view user, std::string_view copy) {
  const std::optional<Json> mine = parse(user);
  // OpenCode's providers are judged one by one: its file need only be their map.
  const bool readable = mine && (format == Format::opencode_auth ? mine->is_object() : read_whole(format, *mine).has_value());
  if (!readable) {
    Judgement out;
    out.refused.push_back("changed, but the user's own file is no sign-in to compare it with");
    return out;
  }
  const std::optional<Json> theirs = parse(copy);
  switch (format) {
    case Format::codex_auth: return judge_codex(*mine, theirs);
    case Format::google_oauth:
    case Format::google_accounts: return judge_google(format, *mine, theirs);
    case Format::claude_credentials: return judge_claude(*mine, theirs);
    case Format::opencode_auth: return judge_opencode(*mine, theirs);
  }
  return {};
}

std::optional<Answer> read_answer(std::string_view body) {
  const std::optional<Json> j = parse(body);
  if (!j || !j->is_object() || !text(member(*j, "access_token"))) return std::nullopt;
  Answer out;
  out.access_token = text_of(*j, "access_token");
  if (text(member(*j, "refresh_token"))) out.refresh_token = text_of(*j, "refresh_token");
  if (text(member(*j, "id_token"))) out.id_token = text_of(*j, "id_token");
  if (const Json* expires = member(*j, "expires_in"); expires && expires->is_number_integer()) {
    const int64_t seconds = expires->is_number_unsigned() && expires->get<uint64_t>() > uint64_t{INT32_MAX}
                                ? int64_t{INT32_MAX}
                                : expires->get<int64_t>();
    if (seconds > 0) out.expires_in = std::min<int64_t>(seconds, INT32_MAX);
  }
  return out;
}

std::optional<Bound> bind(Format format, std::string_view user, std::string_view copy, const Renewal& renewal,
                          const Answer& answer, std::chrono::system_clock::time_point now) {
  std::optional<Json> mine = parse(user), theirs = parse(copy);
  if (!mine || !theirs || !theirs->is_object()) return std::nullopt;
  const std::optional<Account> named = answer_account(answer);
  const Account account = named.value_or(Account{});
  std::optional<Account> users;
  Bound out;
  if (format == Format::codex_auth) {
    const Json* tokens = member(*theirs, "tokens");
    if (!tokens || !text(member(*tokens, "refresh_token")) || text_of(*tokens, "refresh_token") != renewal.refresh_token)
      return std::nullopt;
    users = read_codex(*mine);
    Json& theirs_tokens = (*theirs)["tokens"];
    renew_codex_tokens(theirs_tokens, renewal, answer, account);
    (*theirs)["last_refresh"] = format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
    if (users && named && same_account(*users, account) && member(*mine, "tokens")) {
      renew_codex_tokens((*mine)["tokens"], renewal, answer, account);
      (*mine)["last_refresh"] = format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
      out.user = mine->dump(2);
      out.copy = *out.user;  // the copy is the user's sign-in again
      if (well_formed(format, *out.user)) return out;
      out.user.reset();
      out.copy = theirs->dump(2);
      out.refused = "the provider's answer makes no sign-in the agent program reads";
      return out;
    }
  } else if (format == Format::opencode_auth) {
    const Json* entry = member(*theirs, renewal.provider.c_str());
    if (!entry || !is_oauth_entry(*entry) || !text(member(*entry, "refresh")) ||
        text_of(*entry, "refresh") != renewal.refresh_token)
      return std::nullopt;
    const Json* own = member(*mine, renewal.provider.c_str());
    if (own && is_oauth_entry(*own)) users = read_opencode_entry(*own);
    renew_opencode_entry((*theirs)[renewal.provider], renewal, answer, account, now);
    if (users && named && same_account(*users, account)) {
      renew_opencode_entry((*mine)[renewal.provider], renewal, answer, account, now);
      out.user = mine->dump(2);
      if (!read_opencode_entry((*mine)[renewal.provider])) {
        out.user.reset();
        out.copy = theirs->dump(2);
        out.refused = "the provider's answer makes no sign-in the agent program reads";
        return out;
      }
      (*theirs)[renewal.provider] = (*mine)[renewal.provider];
      out.copy = theirs->dump(2);
      return out;
    }
  } else {
    return std::nullopt;
  }
  out.copy = theirs->dump(2);
  if (!named || named->ids.empty()) out.refused = "the provider's answer names no account";
  else if (!users || users->ids.empty()) out.refused = "the user's own file names no account to compare the answer with";
  else out.refused = "the provider's answer names another account than the user's";
  return out;
}

}  // namespace vornelith::session_services::sign_in
