#include "migrate/transport.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "migrate/session_refs.hpp"
#include "migrate/state.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/push.hpp"

namespace vornelith::migrate {

namespace publish = ruzorivuv::publish;

namespace {

template <class F>
auto redacting(F&& fn) {
  try {
    return fn();
  } catch (const publish::RemoteMoved&) {
    throw;
  } catch (const std::exception& e) {
    throw MigrateError(environment::redact_urls_in_text(e.what()));
  }
}

}  // namespace

std::map<std::string, std::optional<git_oid>> probe_remote_refs(git_repository* repo, const std::vector<std::string>& refs,
                                                               const ForgeAuth& auth) {
  auto all = redacting([&] { return publish::list_remote_refs(repo, publish_auth(auth)); });
  std::map<std::string, std::optional<git_oid>> out;
  for (const auto& r : refs) {
    auto it = all.find(r);
    out[r] = it == all.end() ? std::nullopt : std::optional<git_oid>(it->second);
  }
  return out;
}

std::optional<git_oid> fetch_session_ref(git_repository* repo, const std::string& ref, const ForgeAuth& auth) {
  return redacting([&] { return publish::fetch_remote_ref(repo, ref, publish_auth(auth)); });
}

PushOutcome push_session_refs(git_repository* repo, const std::vector<std::string>& refs,
                              const std::map<std::string, std::optional<git_oid>>& probed, const ForgeAuth& auth) {
  PushOutcome outcome;
  std::vector<std::string> left = refs;
  // A moved ref fails the whole push before anything is sent: it is taken out and the rest retried.
  while (!left.empty()) {
    std::vector<std::string> specs;
    std::vector<publish::ExpectedRemote> expected;
    for (const auto& r : left) {
      specs.push_back("+" + r + ":" + r);
      auto it = probed.find(r);
      expected.push_back(publish::ExpectedRemote{r, it == probed.end() ? std::nullopt : it->second, false});
    }
    try {
      redacting([&] {
        publish::push_refspecs(repo, specs, publish_auth(auth), expected);
        return 0;
      });
      outcome.pushed = left;
      return outcome;
    } catch (const publish::RemoteMoved& moved) {
      if (std::find(left.begin(), left.end(), moved.ref()) == left.end()) throw;
      outcome.moved.push_back(moved.ref());
      left.erase(std::remove(left.begin(), left.end(), moved.ref()), left.end());
    }
  }
  return outcome;
}

void push_session_refs(git_repository* repo, const std::vector<std::string>& refs, const ForgeAuth& auth) {
  PushOutcome outcome = push_session_refs(repo, refs, probe_remote_refs(repo, refs, auth), auth);
  if (outcome.moved.empty()) return;
  std::string list;
  for (const auto& ref : outcome.moved) list += (list.empty() ? "" : "; ") + ref + ": origin moved it meanwhile";
  throw MigrateError(fmt::format("remote rejected {} ref(s): {}", outcome.moved.size(), list));
}

std::vector<std::string> existing_session_refs(git_repository* repo, std::string_view sid) {
  std::string glob = "refs/vornelith/sessions/" + std::string(sid) + "/*";
  git_reference_iterator* raw = nullptr;
  environment::git2_check(git_reference_iterator_glob_new(&raw, repo, glob.c_str()), "list " + glob);
  environment::ReferenceIteratorPtr it(raw);
  std::vector<std::string> names;
  const char* name = nullptr;
  while (git_reference_next_name(&name, it.get()) == 0) {
    if (utf8::is_valid(name)) names.emplace_back(name);
  }
  return names;
}

size_t push_existing_session_refs(git_repository* repo, std::string_view sid, const ForgeAuth& auth) {
  // Opened first: a store of the layout before is split, so its payload refs are listed there.
  environment::RepoPtr payloads = redacting([&] { return ruzorivuv::vorn::open_payload_repository(repo); });
  std::vector<std::string> refs = existing_session_refs(repo, sid);
  if (!refs.empty()) push_session_refs(repo, refs, auth);
  // The payload refs go from the payload repository, whose objects they name.
  std::vector<std::string> payload_refs = existing_session_refs(payloads.get(), sid);
  if (!payload_refs.empty()) push_session_refs(payloads.get(), payload_refs, auth);
  return refs.size() + payload_refs.size();
}

namespace {

environment::RemotePtr origin_of(git_repository* repo) {
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo, "origin"); rc != 0)
    throw MigrateError("no 'origin' remote in bare repo: " + environment::git2_message(rc));
  return environment::RemotePtr(raw);
}

publish::PublishAuth auth_or_none(const std::optional<ForgeAuth>& auth) {
  return auth ? publish_auth(*auth) : publish::PublishAuth::none();
}

}  // namespace

bool remote_session_meta_exists(const std::filesystem::path& bare_repo, const std::string& ref,
                                const std::optional<ForgeAuth>& auth) {
  environment::RepoPtr repo = open_bare_repo(bare_repo);
  origin_of(repo.get());
  auto advertised = redacting([&] { return publish::list_remote_refs(repo.get(), auth_or_none(auth)); });
  return advertised.count(ref) != 0;
}

size_t fetch_remote_session_refs(const std::filesystem::path& bare_repo, std::string_view sid,
                                 const std::optional<ForgeAuth>& auth) {
  // What the session's refs reach is its own: received into its own objects.
  environment::RepoPtr repo = open_session_repo(bare_repo, sid);
  environment::RemotePtr remote = origin_of(repo.get());
  const std::string prefix = "refs/vornelith/sessions/" + std::string(sid) + "/*";
  std::vector<std::string> specs = {"+" + prefix + ":" + prefix};
  environment::StrArrayView arr(specs);
  git_fetch_options opts = environment::git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
  auto creds = auth_or_none(auth).connection_callback();
  creds->attach(opts.callbacks);
  opts.update_fetchhead = 0;  // nothing reads FETCH_HEAD
  if (int rc = git_remote_fetch(remote.get(), arr.get(), &opts, nullptr); rc < 0)
    throw MigrateError(environment::redact_urls_in_text("fetch existing substrate refs from origin: " +
                                                        environment::git2_message(rc)));
  return existing_session_refs(repo.get(), sid).size();
}

}  // namespace vornelith::migrate
