/*
 * Checks the exact bytes and exit statuses of the two one-shot roles. The inspect role runs inside
 * the test process, with descriptor 1 swapped for a pipe around the call. The probe role runs as a
 * separate process from an installed product under a fake root, and its output is compared with a
 * complete frame.
 */
#include "macos/helper/inspect.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "macos/helper/frame.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
constexpr const char* kAdmin = "7D2E1B3C-4A5F-4C6D-9E8F-112233445566";

// RunInspect as called in this process, with its standard output captured.
std::pair<int, std::string> Inspect(const std::string& name) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // RunInspect writes straight to descriptor 1, so the swap has to be made on the descriptor
  // itself; the saved copy puts the real output back afterwards.
  const int saved = ::dup(1);
  ::dup2(p[1], 1);
  const int status = RunInspect(name);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  std::string out;
  char buf[512];
  // The loop ends only because both copies of the write end are closed by now; one left open would
  // keep the read waiting.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return {status, out};
}

TEST(InspectRole, OneLineForEveryAnswer) {
  testing::FakeRoot root;
  testing::AddUser("alice", "501", kAlice);
  testing::AddUser("admin", "502", kAdmin, /*admin=*/true);
  struct Case {
    const char* name;
    int status;
    std::string line;
  };
  // Lines are compared byte for byte, so key order counts, and so does the absence of "code" on
  // success and of "account" on failure.
  const Case cases[] = {
      {"alice", 0,
       R"({"account":{"generated_uid":"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22","is_administrator":false,)"
       R"("is_system_account":false,"record_name":"alice","uid":501},"native_version":"1.0","status":"unchanged"})"},
      // Whether a protected account may be managed is the daemon's question, not this role's.
      {"admin", 0,
       R"({"account":{"generated_uid":"7D2E1B3C-4A5F-4C6D-9E8F-112233445566","is_administrator":true,)"
       R"("is_system_account":false,"record_name":"admin","uid":502},"native_version":"1.0","status":"unchanged"})"},
      {"9lives", 1, R"({"code":"invalid_account_name","native_version":"1.0","status":"failed"})"},
      {"nobody", 1, R"({"code":"account_unavailable","native_version":"1.0","status":"failed"})"},
  };
  for (const Case& c : cases) {
    const auto [status, out] = Inspect(c.name);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out, c.line + "\n") << c.name;
  }
  // A directory that answers with a broken record: no identity, and no code the daemon would not know.
  testing::SetDirectoryFaults(R"({"tavmin_uid_matches_uuid":{"status":70}})");
  // This code is among those inspectionCode passes through unchanged; one outside its list would
  // come out as account_unavailable.
  EXPECT_EQ(Inspect("alice").second, R"({"code":"identity_uncertain","native_version":"1.0","status":"failed"})"
                                     "\n");
}

// es-probe as the daemon starts it, with the system answering the client's creation as told.
TEST(ProbeRole, NamesTheSystemsAnswer) {
  // RunProbe asks NewPipe for pipes owned by user 0, so pipes belonging to another user would be
  // refused.
  if (::geteuid() != 0) GTEST_SKIP() << "the root roles need root";
  testing::FakeRoot root;
  testing::Signer signer;
  signer.InstallAnchor(root);
  testing::InstallProduct(root, signer, TAVMIN_TESTDRIVER, TAVMIN_APP);
  ::mkdir(root.Path("/private/var/db/sim/es").c_str(), 0755);
  struct Case {
    int result;
    const char* name;
  };
  for (const Case& c : {Case{4, "not_permitted"}, Case{9, "internal"}, Case{3, "not_entitled"}}) {
    // Rewritten before each start, so that each run meets its own result number.
    testing::WriteFileOrDie(root.Path("/private/var/db/sim/es/config.json"),
                            "{\"result\":" + std::to_string(c.result) + "}");
    sim::Command cmd;
    cmd.path = root.Path("/Library/PrivilegedHelperTools/tavmind");
    cmd.args = {"helper", "es-probe"};
    // The probe reads no input, yet NewPipe refuses the pair unless descriptor 0 is an anonymous
    // pipe too.
    cmd.fds[0] = sim::Descriptor::Pipe();
    auto out = sim::Run({}, cmd);
    ASSERT_TRUE(out.ok());
    // The status is 0 even for a refused client: it says that the record was written, and the
    // record carries the answer.
    EXPECT_EQ(out->status, (sim::ExitStatus{false, 0})) << c.result;
    // For not_permitted the record is 48 bytes long, so the output starts with 00 00 00 30.
    EXPECT_EQ(out->out, encodeFrame(std::string(R"({"probe_version":"1.0","result":")") + c.name + "\"}"))
        << c.result;
  }
}

}  // namespace
}  // namespace tavmin::macos::helper
