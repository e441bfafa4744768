#include "sim/dirsvc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "sim/console.h"
#include "sim/files.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace tavmin::sim::dirsvc {
namespace {

TEST(DirectoryRecord, ParseIsStrict) {
  struct Case {
    const char* type;
    const char* bytes;
    bool ok;
  };
  const Case cases[] = {
      {"users", R"({"name":"a","attrs":{"guid":["X"],"uid":["1"],"name":["a"]},"policies":null})", true},
      {"users", R"({"name":"a","attrs":{},"policies":{"authentication":[{"identifier":"i","content":"c"}]}})", true},
      {"users", R"({"name":"a"})", true},
      {"groups", R"({"name":"admin","attrs":{"guid":["X"]},"members":["Y"]})", true},
      {"users", R"({"attrs":{}})", false},                             // no name
      {"users", R"({"name":"a","attrs":{"shell":["/bin/sh"]}})", false},  // no such attribute
      {"users", R"({"name":"a","attrs":{"uid":[501]}})", false},         // values are texts
      {"users", R"({"name":"a","members":[]})", false},                  // members are for groups
      {"groups", R"({"name":"a","policies":null})", false},              // policies are for users
      {"users", R"({"name":"a","policies":{"x":null}})", false},         // no null in a property list
      {"users", R"({"name":"a","extra":1})", false},
      {"users", R"({"name":"a","name":"b"})", false},
      {"users", R"([])", false},
      {"users", "{\"name\":\"a\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRecord(c.bytes, c.type).ok(), c.ok) << c.bytes;
  // What Write stores reads back the same.
  auto r = ParseRecord(R"({"name":"a","attrs":{"uid":["1"]},"policies":{"authentication":[{"content":"c","n":1.5,
      "d":{"$date":12.5},"z":{"$date":-0e20},"b":{"$data":"x"}}]}})", "users");
  ASSERT_TRUE(r.ok());
  auto again = ParseRecord(EncodeRecord(*r), "users");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(EncodeRecord(*again), EncodeRecord(*r));
}

TEST(Directory, SearchIsEveryNodeLocalFirst) {
  testing::FakeRoot root;
  testing::WriteRecord(testing::UserRecord("zed", "502", "11111111-1111-1111-1111-111111111111"));
  auto remote = testing::UserRecord("amy", "502", "22222222-2222-2222-2222-222222222222");
  remote.node = "/LDAPv3/ldap.example.test";
  testing::WriteRecord(remote);
  auto found = Query(kSearchNode, "users", "uid", "502", 10);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "zed");
  EXPECT_EQ((*found)[1].node, "/LDAPv3/ldap.example.test");
  EXPECT_EQ(Query(kLocalNode, "users", "uid", "502", 10)->size(), 1u);
  EXPECT_EQ(Query(kSearchNode, "users", "uid", "502", 1)->size(), 1u);
  EXPECT_TRUE(NodeExists("/LDAPv3/ldap.example.test"));
  EXPECT_FALSE(NodeExists("/LDAPv3/other"));
  EXPECT_FALSE(NodeExists("/Local/../Local/Default"));
  EXPECT_EQ(Find("/LDAPv3/other", "users", "amy").error().Message(), ErrNoSuchNode.Message());
  // A name never leaves its folder.
  EXPECT_FALSE(Find(kLocalNode, "users", "../users/zed")->has_value());
  EXPECT_EQ(Find(kSearchNode, "users", "amy").value()->node, "/LDAPv3/ldap.example.test");
}

// The daemon and helper children write one store: every change of every writer survives.
TEST(Directory, ConcurrentPolicyChangesAreAllKept) {
  testing::FakeRoot root;
  testing::WriteRecord(testing::UserRecord("alice", "501", "11111111-1111-1111-1111-111111111111"));
  constexpr int kEach = 20;
  auto writer = [](char tag) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_FALSE(ChangePolicy("alice", true, std::string(1, tag) + std::to_string(i), "c"));
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  auto alice = Find(kLocalNode, "users", "alice");
  ASSERT_TRUE(alice.ok() && alice->has_value());
  const Plist& policies = *(*alice)->policies;
  EXPECT_EQ(policies.dict().front().second.array().size(), 2u * kEach);
  EXPECT_TRUE(ChangePolicy("alice", false, "a0", "other content").Message() != "");
  EXPECT_FALSE(ChangePolicy("alice", false, "a0", "c"));
  EXPECT_TRUE(ChangePolicy("bob", true, "x", "c"));
}

// Records and listings are read again only when their files changed: an unchanged record, a while
// after its last change, costs a status call; any change (in place with the same size, right after
// a read or long after; a replacement; a new record in a listed folder) is seen by the next read.
TEST(Directory, UnchangedFilesAreNotReadAgainAndChangesAreSeen) {
  testing::FakeRoot root;
  testing::AddUser("kid", "4501", "11111111-2222-3333-4444-555555554501");
  const std::string path = Path(kStoreDir) + "/Local/Default/users/kid.json";
  auto uidOf = [](std::string_view name) -> std::string {
    auto found = Lookup(kLocalNode, "users", name);
    if (!found.ok() || *found == nullptr) return "none";
    auto it = (*found)->attrs.find("uid");
    return it == (*found)->attrs.end() ? "" : it->second.front();
  };
  // Same length, other value, rewritten in place: only the times tell the versions apart.
  auto rewriteInPlace = [&](std::string_view from, std::string_view to) {
    std::string bytes = testing::ReadFileOrDie(path);
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };

  EXPECT_EQ(uidOf("kid"), "4501");
  rewriteInPlace("\"4501\"", "\"4502\"");  // right after the read
  EXPECT_EQ(uidOf("kid"), "4502");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the file's last change settles
  EXPECT_EQ(uidOf("kid"), "4502");
  const uint64_t reads = detail::RecordFileReads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(uidOf("kid"), "4502");
  std::string uuid;
  EXPECT_EQ(UidToUUID(4502, &uuid), 0);
  EXPECT_EQ(detail::RecordFileReads(), reads) << "an unchanged record was read again";

  rewriteInPlace("\"4502\"", "\"4503\"");  // long after the read
  EXPECT_EQ(uidOf("kid"), "4503");
  EXPECT_EQ(UidToUUID(4503, &uuid), 0);
  testing::AddUser("kid", "4504", "11111111-2222-3333-4444-555555554501");  // replaced
  EXPECT_EQ(uidOf("kid"), "4504");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(uidOf("kid"), "none");

  // A settled folder gains a record: the next query lists it.
  testing::AddUser("amy", "601", "11111111-2222-3333-4444-555555550601");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Query(kSearchNode, "users", "uid", "602", 10)->size(), 0u);
  testing::AddUser("ben", "602", "11111111-2222-3333-4444-555555550602");
  EXPECT_EQ(Query(kSearchNode, "users", "uid", "602", 10)->size(), 1u);
  EXPECT_EQ(UidToUUID(602, &uuid), 0);
}

TEST(Directory, MembershipAndUUIDs) {
  testing::FakeRoot root;
  testing::AddUser("alice", "501", "aaaaaaaa-1111-1111-1111-111111111111", true);
  testing::AddUser("bob", "502", "BBBBBBBB-1111-1111-1111-111111111111");
  int result = -1;
  EXPECT_EQ(CheckMembership("AAAAAAAA-1111-1111-1111-111111111111", testing::kAdminGroupGUID, &result), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(CheckMembership("BBBBBBBB-1111-1111-1111-111111111111", testing::kAdminGroupGUID, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_NE(CheckMembership("BBBBBBBB-1111-1111-1111-111111111111", "CCCCCCCC-1111-1111-1111-111111111111", &result), 0);
  std::string uuid;
  EXPECT_EQ(UidToUUID(501, &uuid), 0);
  EXPECT_EQ(uuid, "AAAAAAAA-1111-1111-1111-111111111111");
  EXPECT_NE(UidToUUID(503, &uuid), 0);
}

TEST(Directory, DsclListsLocalUsers) {
  testing::FakeRoot root;
  root.InstallTool("dscl");
  testing::AddUser("bob", "502", "BBBBBBBB-1111-1111-1111-111111111111");
  testing::AddUser("_svc", "200", "CCCCCCCC-1111-1111-1111-111111111111");
  testing::AddUser("alice", "501", "AAAAAAAA-1111-1111-1111-111111111111");
  auto remote = testing::UserRecord("amy", "503", "DDDDDDDD-1111-1111-1111-111111111111");
  remote.node = "/LDAPv3/ldap.example.test";
  testing::WriteRecord(remote);
  Command c;
  c.path = root.Path("/usr/bin/dscl");
  c.args = {".", "-list", "/Users", "UniqueID"};
  auto out = sim::Run({}, c);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->status.Success());
  EXPECT_EQ(out->out, "_svc 200\nalice 501\nbob 502\n");
  c.args = {".", "-read", "/Users/alice"};
  out = sim::Run({}, c);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->status.Success());
}

TEST(Console, FilesStandForTheFacts) {
  testing::FakeRoot root;
  const std::string dir = Path(console::kConsoleDir);
  testing::WriteFileOrDie(dir + "/HIDIdleTime", "1500000000\n");
  EXPECT_EQ(console::HIDIdleTime().value_or(0), 1500000000u);
  testing::WriteFileOrDie(dir + "/HIDIdleTime", "-1");
  EXPECT_FALSE(console::HIDIdleTime().ok());
  EXPECT_FALSE(console::CurrentConsoleUser().ok());  // absent: the store cannot say
  testing::WriteFileOrDie(dir + "/ConsoleUser.json", R"({"name":"alice","uid":501})");
  EXPECT_EQ(console::CurrentConsoleUser().value()->name, "alice");
  testing::WriteFileOrDie(dir + "/ConsoleUser.json", "{}");
  EXPECT_FALSE(console::CurrentConsoleUser().value().has_value());
  testing::WriteFileOrDie(dir + "/ConsoleUser.json", R"({"name":"alice","uid":-1})");
  EXPECT_FALSE(console::CurrentConsoleUser().ok());
  EXPECT_FALSE(console::ConsoleUsersProperty().value().has_value());
  auto users = console::ConsoleUsersFrom(R"([{"kCGSSessionUserIDKey":501,"x":1.0,"d":{"$date":1}}])");
  ASSERT_TRUE(users.ok() && users->has_value());
  const Plist::Dict& entry = (**users).array().front().dict();
  EXPECT_EQ(entry[0].second.kind(), Plist::Kind::kInteger);
  EXPECT_EQ(entry[1].second.kind(), Plist::Kind::kReal);
  EXPECT_EQ(entry[2].second.kind(), Plist::Kind::kDate);
  EXPECT_EQ(console::ConsoleUsersFrom(R"({"fault":"no_root"})").error().Message(),
            console::ErrNoRegistryRoot.Message());
}

// The console's files are read through their versions: every change is seen, in place or by
// replacement, right after a read or after the file settled, and the reading rules stay ReadStateFile's.
TEST(StateFiles, VersionedReadsSeeEveryChange) {
  testing::TempDir dir;
  const std::string path = dir.Join("HIDIdleTime");
  auto inPlace = [&](const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  auto read = [&](size_t limit = 64) -> std::string {
    auto got = ReadStateFileVersioned(path, limit);
    if (!got.ok()) return "error";
    return got->has_value() ? **got : "absent";
  };
  EXPECT_EQ(read(), "absent");
  testing::WriteFileOrDie(path, "1000");
  EXPECT_EQ(read(), "1000");
  inPlace("2000");  // same size, right after the read
  EXPECT_EQ(read(), "2000");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(read(), "2000");
  EXPECT_EQ(read(), "2000");
  inPlace("3000");  // same size, after the file settled
  EXPECT_EQ(read(), "3000");
  EXPECT_EQ(read(2), "error") << "a smaller bound is a bound of its own";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(read(), "3000");
  testing::WriteFileOrDie(dir.Join("other"), "4000");
  ASSERT_EQ(::rename(dir.Join("other").c_str(), path.c_str()), 0);
  EXPECT_EQ(read(), "4000");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), path.c_str()), 0);
  EXPECT_EQ(read(), "error") << "links are not followed";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(read(), "absent");
}

// The console's decoded facts are kept by their files' versions: an unchanged file is not decoded
// again, and every change is seen at the next call: rewritten in place or replaced by a rename with
// the same size and the same modification time, removed, or written again within the second it was
// read.
TEST(Console, FactsAreDecodedAgainOnlyWhenTheirFileChanged) {
  testing::FakeRoot root;
  const std::string dir = Path(console::kConsoleDir);
  const std::string users_path = dir + "/IOConsoleUsers.json";
  const std::string user_path = dir + "/ConsoleUser.json";
  auto usersOf = []() -> std::string {
    auto p = console::ConsoleUsersProperty();
    if (!p.ok()) return p.error().Message();
    if (!p->has_value()) return "absent";
    const Plist* id = PlistMember((**p).array().at(0), "kCGSSessionUserIDKey");
    const std::shared_ptr<const base::Result<std::optional<Plist>>> shared = console::ConsoleUsersShared();
    EXPECT_TRUE(shared->ok() && (*shared)->has_value());
    return std::to_string(id->integer());
  };
  auto userOf = []() -> std::string {
    auto u = console::CurrentConsoleUser();
    if (!u.ok()) return "unreadable";
    return u->has_value() ? (*u)->name + ":" + std::to_string((*u)->uid) : "nobody";
  };
  auto users = [](int uid) { return R"([{"kCGSSessionUserIDKey":)" + std::to_string(uid) + "}]"; };
  auto user = [](const std::string& name) { return R"({"name":")" + name + R"(","uid":501})"; };
  // Writes bytes to path and gives it back its modification time: only its other markers change.
  auto sameTime = [](const std::string& path, const std::function<void()>& write) {
    struct ::stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write();
    const struct ::timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto inPlace = [](const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  auto replaced = [](const std::string& path, const std::string& bytes) {
    testing::WriteFileOrDie(path + ".new", bytes);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  };

  testing::WriteFileOrDie(users_path, users(501));
  testing::WriteFileOrDie(user_path, user("alice"));
  EXPECT_EQ(usersOf(), "501");
  EXPECT_EQ(userOf(), "alice:501");
  inPlace(users_path, users(502));  // same size, within the second of the read
  inPlace(user_path, user("alize"));
  EXPECT_EQ(usersOf(), "502");
  EXPECT_EQ(userOf(), "alize:501");

  struct Change {
    const char* name;
    std::function<void(const std::string&, const std::string&)> write;
  };
  const Change changes[] = {
      {"in place", inPlace},
      {"replaced", replaced},
  };
  int next = 503;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the files' last change settles
    EXPECT_EQ(usersOf(), std::to_string(next - 1));
    EXPECT_NE(userOf(), "unreadable");
    const uint64_t decodes = console::detail::ConsoleDecodes();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(usersOf(), std::to_string(next - 1));
      EXPECT_EQ(userOf(), next == 503 ? "alize:501" : "alice:501");
    }
    EXPECT_EQ(console::detail::ConsoleDecodes(), decodes) << "an unchanged file was decoded again";
    sameTime(users_path, [&] { change.write(users_path, users(next)); });
    sameTime(user_path, [&] { change.write(user_path, user(next == 503 ? "alice" : "alize")); });
    EXPECT_EQ(usersOf(), std::to_string(next));
    EXPECT_EQ(userOf(), next == 503 ? "alice:501" : "alize:501");
    ++next;
  }

  // A fault the file states is kept as the answer of its version too.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(usersOf(), "504");
  sameTime(users_path, [&] { replaced(users_path, R"({"fault":"no_root"})"); });
  EXPECT_EQ(usersOf(), console::ErrNoRegistryRoot.Message());
  ASSERT_EQ(::unlink(users_path.c_str()), 0);
  ASSERT_EQ(::unlink(user_path.c_str()), 0);
  EXPECT_EQ(usersOf(), "absent");
  EXPECT_EQ(userOf(), "unreadable");
}

}  // namespace
}  // namespace tavmin::sim::dirsvc
