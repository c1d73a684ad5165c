#pragma once
// The anonymous clone of a repository address a package registry named. The address is outside
// input: git gets nothing of the user's (no global or system configuration, a home of its own, no
// credential helper, ssh, filter, hook or proxy), speaks https alone, follows no redirect and
// connects only to the public addresses resolved here and pinned for it, within walls of its own
// (Landlock: it writes its temporary place alone and connects to the address's port alone).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/codec.hpp"

namespace vornelith::library_sources {

// A host's addresses for a port, as the system's resolver gives them; nothing when it knows none.
using HostResolver = std::function<std::vector<boost::asio::ip::address>(const std::string& host, const std::string& port)>;
std::vector<boost::asio::ip::address> resolve_with_system(const std::string& host, const std::string& port);

// Where one clone may go: the address as libcurl normalised it, its host and port, and the
// public addresses the host resolved to (an address literal stands for itself).
struct ClonePlan {
  std::string url;
  std::string host;
  uint16_t port = 443;
  std::vector<boost::asio::ip::address> addresses;
  bool by_name = false;  // the host is a name, looked up here and pinned; else an address literal
  // "host:port:address[,address...]", IPv6 addresses bracketed: git's http.curloptResolve.
  std::string pinned_resolution() const;
};

// Checks `address` for a clone: https, with a host, resolved now; addresses outside the public
// Internet (http::is_internal_address) are left out unless among `admitted` (a test's stand-in
// host). Throws std::runtime_error "Refused to clone <address>: ..." when it is no https address
// or no public address is left.
ClonePlan plan_clone(std::string_view address, const std::vector<boost::asio::ip::address>& admitted,
                     const HostResolver& resolve = resolve_with_system);

// What a checkout is of, as its record says: written into its git directory (kLibraryRecord) when
// it is placed and compared on every later hit.
struct CheckoutRecord {
  std::string library;
  std::string version;
  std::string registry;  // the ecosystem whose registry named the address (ecosystem_name)
  std::string address;   // the repository address the registry named
  std::string ref;       // what was checked out: the tag (or branch) name, or the default branch's
  std::string ref_kind;  // kTagRef, kBranchRef or kDefaultBranchRef
  bool operator==(const CheckoutRecord&) const = default;
  static constexpr std::string_view kRecordName = "CheckoutRecord";
  static constexpr auto fields() {
    using codec::field;
    using R = CheckoutRecord;
    return codec::field_list(field("library", &R::library), field("version", &R::version),
                             field("registry", &R::registry), field("address", &R::address), field("ref", &R::ref),
                             field("ref_kind", &R::ref_kind));
  }
};
inline constexpr std::string_view kTagRef = "tag";
inline constexpr std::string_view kBranchRef = "branch";
inline constexpr std::string_view kDefaultBranchRef = "default branch";

// The file in a checkout's git directory that holds its CheckoutRecord (JSON).
inline constexpr std::string_view kLibraryRecord = "vornelith-library";

// What a directory takes on the disk: its blocks (st_blocks) and those of everything below it, a
// file with several links counted once, directories and links included, as the disk holds them
// (a one-byte file takes a whole block), and the entries below it. No link is followed. The walk
// stops once either passes its bound (`most_bytes`, `most_entries`); unreadable parts count nothing.
struct DirUsage {
  uint64_t bytes = 0;
  uint64_t entries = 0;
};
DirUsage dir_usage(const std::filesystem::path& dir, uint64_t most_bytes = UINT64_MAX,
                   uint64_t most_entries = UINT64_MAX);

// The bytes the file system of `path` still gives this user (statvfs: f_bavail blocks); none
// when it cannot be asked.
std::optional<uint64_t> free_disk(const std::filesystem::path& path);

// "2 GiB", "48 MiB", "12 KiB" or "1000 bytes": the largest of those units that divides it.
std::string size_text(uint64_t bytes);

// What a checkout of a tree would take, from its listing by `git ls-tree -r -t -z
// --format='%(objecttype) %(objectsize)'` (outside input: a hostile repository's tree): each blob
// its size rounded up to whole blocks of `block` bytes, each tree and submodule one block, and for
// every entry kEntryBytes more, in whole blocks; its entries. `complete` is false when the listing
// does not end where an entry ends (it was cut).
// What an entry takes besides its blocks, at most: its name in its directory (264 bytes), its
// part of an index of version 4 (62 bytes and the part of its path that differs from the entry
// before: its name, or a new directory's name, that directory's share) and a directory's line in
// the index's tree cache (some 300 bytes). Paths of any length: an index of version 2 holds each
// whole, a few KiB for each empty file under a deep directory.
inline constexpr uint64_t kEntryBytes = 1024;
struct CheckoutEstimate {
  uint64_t bytes = 0;
  uint64_t entries = 0;
  bool complete = true;
};
CheckoutEstimate estimate_checkout(std::string_view listing, uint64_t block);

// The refusal of a clone that would take the disk's floor: "Refused to clone <address>: the disk
// of the library cache keeps <floor> free for the sessions' stores, and <detail>".
std::string floor_refusal(std::string_view address, uint64_t floor, std::string_view detail);

// What one clone may take of the disk at most (its pack, its index and checkout): a small pack can
// stand for far more.
inline constexpr uint64_t kMaxCloneBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxCloneEntries = 500'000;

struct CloneOptions {
  std::chrono::milliseconds timeout = std::chrono::minutes(10);  // for the whole fetch
  // Past either, while it runs or when it is done, the clone is stopped and refused; a checkout
  // its tree shows to pass them is refused before it is written.
  uint64_t max_bytes = kMaxCloneBytes;
  uint64_t max_entries = kMaxCloneEntries;
  // Free disk the clone leaves to everything else on the file system of the staging place: a
  // clone that would take it is refused before it starts, before its checkout is written (by its
  // tree's estimate) or, once the disk comes down to it while git writes, stopped.
  uint64_t free_floor = 0;
  // Addresses let through although internal: the tests' stand-in host, nothing in the program
  // unless its test switch names one.
  std::vector<boost::asio::ip::address> admitted;
};

// Shallow clone of `what.address` at the first candidate ref that exists, else its default
// branch, made in a temporary directory below `staging` (which the clone alone may write) and
// renamed to `destination` (which must not exist) with its record: `what` with the ref filled in.
// The pack is fetched first and the checkout written only once its tree shows it within the
// options' bounds. Throws std::runtime_error: plan_clone's refusal, "Failed to run git: ...",
// "git clone failed: <stderr>" (a clone that overruns the time-out is killed: "git clone failed:
// timed out"; one whose place passes the options' bound of disk or entries too: "git clone
// failed: the repository takes more than <size> of disk or <m> files"), the floor's refusal
// (floor_refusal), or the placing's failure; nothing is left behind then.
CheckoutRecord fetch_library_checkout(const CheckoutRecord& what, const std::filesystem::path& staging,
                                      const std::filesystem::path& destination,
                                      const std::vector<std::string>& candidates, const CloneOptions& options = {});

}  // namespace vornelith::library_sources
