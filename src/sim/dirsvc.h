#pragma once
// The local directory of this build: user and group records, their authentication policies, group
// membership by UUID. It stands for the platform's directory service and membership service; the
// helper's native calls (macos/helper/native.h) sit on it and keep the platform's status numbers.
//
// Records are files under the root:
//   "private/var/db/sim/dirsvc/<node>/<type>/<name>.json"
// where <node> is a directory node's name without its leading "/" ("Local/Default" is the machine's
// own records; any other folder two levels down is another configured directory) and <type> is
// "users" or "groups". A record file holds
//   {"name":..., "attrs":{"guid":[...],"uid":[...],"name":[...]}, "policies":null|{...},
//    "members":[uuid...]}
// with "attrs" members optional, "policies" optional on users (its "authentication" category a list
// of {"identifier","content"}) and "members" only on groups. Only these types and attributes exist.
// "/Search" is every node together, "Local/Default" first, then the others in byte order.
//
// Writers (daemon and helper children alike) take a flock on "dirsvc/.lock" and replace a record
// atomically; readers take no lock and see the old or the new file.
//
// "dirsvc/faults.json" lets tests make a native call fail or stall:
//   {"<native call name>":{"status":N}} answers N at once;
//   {"<native call name>":{"hang_ms":N}} stalls N ms, then answers normally.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sim/plist.h"

namespace tavmin::sim::dirsvc {

inline constexpr std::string_view kStoreDir = "/private/var/db/sim/dirsvc";
inline constexpr std::string_view kLocalNode = "/Local/Default";
inline constexpr std::string_view kSearchNode = "/Search";

// A failure reported in the directory framework's own error domain.
inline const base::Error ErrDirectory = base::New("directory failure");
inline const base::Error ErrNoSuchNode = base::New("no such directory node");
inline const base::Error ErrNoSuchRecord = base::New("no such directory record");
inline const base::Error ErrNoSuchPolicy = base::New("no such policy");

// The largest record file the directory reads.
inline constexpr size_t kRecordLimit = 1 << 20;

struct Record {
  std::string node;  // "/Local/Default", ...
  std::string type;  // "users" or "groups"
  std::string name;
  std::map<std::string, std::vector<std::string>> attrs;
  std::optional<Plist> policies;      // absent or null: no policies
  std::vector<std::string> members;   // groups only

  // The record's names: its "name" attribute values, and its own name.
  bool HasName(std::string_view name) const;
};

bool ValidType(std::string_view type);
bool ValidAttribute(std::string_view attribute);

// A record file's bytes for a record of type; ErrDirectory when they are not a record.
base::Result<Record> ParseRecord(std::string_view bytes, std::string_view type);
std::string EncodeRecord(const Record& record);

// Whether node names a directory node: "/Search", "/Local/Default" or another configured node.
bool NodeExists(std::string_view node);

// The record of that type and name in node ("/Search" looks in every node in order); nullopt when
// there is none. ErrNoSuchNode for a node that does not exist, ErrDirectory for a record that
// cannot be read.
base::Result<std::optional<Record>> Find(std::string_view node, std::string_view type, std::string_view name);
// Find without the copy: the record as the directory keeps it (nullptr when there is none). A
// record whose file still holds the same bytes is not parsed again, and one whose file has the
// version it had when it was last read, a while after its last change, is not read again (the
// same holds for the folders listed by Query and "/Search").
base::Result<std::shared_ptr<const Record>> Lookup(std::string_view node, std::string_view type,
                                                   std::string_view name);

// The records of that type in node whose attribute has the value (every record for an empty value),
// in node order and then name order, at most maximum of them.
base::Result<std::vector<Record>> Query(std::string_view node, std::string_view type, std::string_view attribute,
                                        std::string_view value, size_t maximum);

// Writes a record into its node, replacing any record of its name, under the store's lock.
base::Error Write(const Record& record);

// Adds a policy to, or removes it from, the authentication category of the user's policies in
// "/Local/Default", under the store's lock. Adding replaces a policy of the same identifier;
// removing needs identifier and content to match (ErrNoSuchPolicy otherwise).
base::Error ChangePolicy(std::string_view user, bool add, std::string_view identifier, std::string_view content);

// The directory's authentication-allowed test of a user record at Unix time now: every policy of
// the authentication category must be a "policyAttributeCurrentTime >= N" that holds.
struct AuthAnswer {
  bool allowed = false;
  int code = 0;  // the directory framework's error code when not allowed
};
inline constexpr int kCodePolicyRefused = 5300;  // a policy refused (the 5000 range: policy answers)
inline constexpr int kCodePolicyUnreadable = 2;  // a policy the directory cannot evaluate
AuthAnswer AuthenticationAllowed(const Record& user, int64_t now);

// The membership service: whether the member UUID is in the group of that UUID. Both are
// canonical UUIDs (either case). Answers 0 and sets *result to 0 or 1, or an errno value.
int CheckMembership(std::string_view member, std::string_view group, int* result);
// The UUID of a uid, in upper case: 0, or an errno value.
int UidToUUID(uint32_t uid, std::string* uuid);

struct Fault {
  std::optional<int> status;
  int64_t hang_ms = 0;
};
// The fault set for a native call; nullopt when none is set or the faults file is unreadable.
std::optional<Fault> FaultFor(std::string_view call);
// Stalls for the call's hang and answers its forced status, if any.
std::optional<int> Inject(std::string_view call);

namespace detail {
// How many times a record file was read (not answered from its unchanged version) in this process.
uint64_t RecordFileReads();
}  // namespace detail

}  // namespace tavmin::sim::dirsvc
