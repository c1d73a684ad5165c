#pragma once
// A remote as git's configuration names it, read by the program itself, and the libgit2 handle a
// fetch or a push goes through, made from what was read. libgit2 1.5's own look-up
// (git_remote_lookup, and git_remote_create_anonymous with its URL rewriting) walks every
// configuration entry with a PCRE2 matcher whose match data it never frees on a miss: some 20 KiB
// an entry, three walks a look-up, nearly 2 MB a fetch or a push for a configuration of 30
// entries, never given back. The handle made here is an anonymous one at the URL resolved here,
// which costs nothing past its use.

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git2.hpp"

namespace vornelith::environment {

// What git_remote_lookup reads of `remote.<name>.*`, from the repository's configuration
// snapshot (the repository's, the user's, the system's files and their includes).
struct RemoteConfig {
  std::string name;
  // remote.<name>.url rewritten by url.<base>.insteadOf; none when unset or empty.
  std::optional<std::string> url;
  // remote.<name>.pushurl rewritten by url.<base>.insteadOf, else the url rewritten by
  // url.<base>.pushInsteadOf; none: a push goes to `url`.
  std::optional<std::string> push_url;
  std::vector<std::string> fetch_refspecs;  // remote.<name>.fetch, each a valid fetch refspec
  std::vector<std::string> push_refspecs;   // remote.<name>.push
  // remote.<name>.tagopt: "--no-tags" none, "--tags" all, else the tags that point into a fetch.
  git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
  bool prune = false;  // remote.<name>.prune, else fetch.prune

  // The URL a connection in `direction` reaches: a push's push_url, else url.
  const std::optional<std::string>& url_for(git_direction direction) const;
};

// `url` rewritten by the longest url.<base>.insteadOf prefix among `cfg`'s entries (for
// GIT_DIRECTION_PUSH url.<base>.pushInsteadOf), the first of equal length in the order
// libgit2 walks them; nullopt when none matches.
std::optional<std::string> rewritten_url(git_config* cfg, std::string_view url, git_direction direction);

// Fills `out` with the remote `name` of `repo`, libgit2's way: 0; GIT_ENOTFOUND ("remote '<name>'
// does not exist") when neither its url nor its pushurl is set; another rc, libgit2's error left,
// when the configuration cannot be read, a fetch or push refspec is invalid or prune is no boolean.
int read_remote_config(RemoteConfig& out, git_repository* repo, std::string_view name);

// A handle of `repo`'s for fetches, listings and pushes at one remote's URL in one direction.
struct OpenedRemote {
  RemoteConfig config;
  RemotePtr handle;

  git_remote* get() const { return handle.get(); }
  // git_remote_fetch with what a named remote's fetch takes from its configuration where `opts`
  // leaves it unspecified: its tag following, its pruning, and the reflog message "fetch <name>".
  int fetch(const git_strarray* refspecs, git_fetch_options opts) const;
};

// Opens the remote `name` of `repo` for connections in `direction`, libgit2's way (0, or rc < 0
// with its error left, as read_remote_config; a remote without a URL for the direction is
// GIT_EINVALID "malformed remote '<name>' - missing fetch URL"). The handle carries one of the
// remote's fetch refspecs (libgit2 gives a handle it did not look up one alone): the first whose
// source matches `ref`, the reference the connection is about (a push's destination), else the
// first. Through it a push updates, or removes, the remote-tracking ref of what it pushed, and a
// fetch of named refspecs the ones it maps as well, as the named remote's would (it takes the
// first of its refspecs that matches).
int open_remote(OpenedRemote& out, git_repository* repo, std::string_view name, git_direction direction,
                std::string_view ref = {});

// An in-memory remote of `repo` at `url` (rewritten by the configuration's insteadOf for a
// fetch), as git_remote_create_anonymous makes one.
int anonymous_remote(RemotePtr& out, git_repository* repo, const std::string& url);

}  // namespace vornelith::environment
