#include "macos/helper/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/signer.h"

namespace tavmin::macos::helper {
namespace {

using ::testing::HasSubstr;

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunProgram(const std::string& path, std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt,
               const std::vector<std::string>& env = {}) {
  sim::Command c;
  c.path = path;
  c.args = std::move(args);
  c.env.insert(c.env.end(), env.begin(), env.end());
  c.uid = uid;
  if (uid) c.gid = *uid;
  c.fds[0] = sim::Descriptor::Pipe();  // an anonymous pipe of root's, as the daemon gives its roles
  c.fds[2] = sim::Descriptor::Pipe();
  auto out = sim::Run({}, c);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok()) return {};
  return {out->status.signaled ? 128 + out->status.value : out->status.value, out->out, out->err};
}

// Run as called in this process, with its standard output captured.
Ran RunHere(const std::vector<std::string>& args) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int saved = ::dup(1);
  ::dup2(p[1], 1);
  Ran r;
  r.status = Run(args, [] { return base::Error(); });
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return r;
}

TEST(EntryTest, ArgumentListsThatSelectNoRole) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"inspect"},
      {"inspect", "--user"},
      {"inspect", "--user", "ann", "extra"},
      {"inspect", "-u", "ann"},
      {"account-access", "x"},
      {"Account-Access"},
      {"account-access "},
      {"es-probe", "es-probe"},
  };
  for (const auto& args : lists) {
    const Ran r = RunHere(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"code\":\"invalid_invocation\",\"native_version\":\"1.0\",\"status\":\"failed\"}\n");
  }
  // The application hands over only a lone role name or an "inspect" list.
  EXPECT_TRUE(IsHelperInvocation({"network-remove"}));
  EXPECT_TRUE(IsHelperInvocation({"inspect", "-u"}));
  EXPECT_FALSE(IsHelperInvocation({"account-access", "x"}));
  EXPECT_FALSE(IsHelperInvocation({"Account-Access"}));
  EXPECT_FALSE(IsHelperInvocation({}));

  const Ran app = RunProgram(TAVMIN_APP, {"inspect", "--user"});
  EXPECT_EQ(app.status, 1);
  EXPECT_EQ(app.out, kInvalidInvocationLine);
  const Ran desktop = RunProgram(TAVMIN_APP, {"account-access", "x"});
  EXPECT_EQ(desktop.out, "");
}

TEST(EntryTest, DeactivationWithoutTheDaemonsConsentStops) {
  const Ran r = RunProgram(TAVMIN_APP, {"network-deactivate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("native_access_unavailable"));
}

// The caller-trust check of the root roles, with the daemon signed as the product is and the
// helper started by it, by a shell, or under signatures that differ in one respect.
TEST(EntryTest, CallerTrust) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root roles need root";
  testing::FakeRoot root;
  testing::Signer signer;
  signer.InstallAnchor(root);
  const std::string daemon = root.Path("/Library/PrivilegedHelperTools/tavmind");
  const std::string helper = root.Path("/Library/PrivilegedHelperTools/Tavmin.app/Contents/MacOS/Tavmin");
  // A role that passed its check answers: es-probe writes its record.
  constexpr const char* kPassed = "\"probe_version\":\"1.0\"";
  // A library of somebody's own that the daemon is made to load. The sanitizer runtime of an
  // instrumented build insists on coming first; it is told not to.
  const std::string library = root.Path("/private/tmp/libhelper.so");
  root.Install(TAVMIN_TESTPRELOAD, "/private/tmp/libhelper.so", 0755);
  ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0);
  const std::vector<std::string> preload = {"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"};

  struct Case {
    const char* name;
    testing::ProductSigning signing;
    bool from_shell;
    std::optional<uid_t> uid;
    const char* expected;
    bool preloaded = false;
  };
  auto with = [](auto change) {
    testing::ProductSigning s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"trusted", {}, false, std::nullopt, kPassed},
      {"not root", {}, false, 4501, "native_root_required"},
      {"started from a shell", {}, true, std::nullopt, "native_signature_untrusted"},
      {"daemon of another team", with([](auto& s) { s.daemon_team = "ZZ9ZZ9ZZ9Z"; }), false, std::nullopt,
       "native_signature_untrusted"},
      {"get-task-allow false", with([](auto& s) { s.app_entitlements = R"({"com.apple.security.get-task-allow":false})"; }),
       false, std::nullopt, kPassed},
      {"get-task-allow true", with([](auto& s) { s.app_entitlements = R"({"com.apple.security.get-task-allow":true})"; }),
       false, std::nullopt, "native_signature_untrusted"},
      {"get-task-allow as text",
       with([](auto& s) { s.app_entitlements = R"({"com.apple.security.get-task-allow":"false"})"; }), false,
       std::nullopt, "native_signature_untrusted"},
      {"no hardened runtime", with([](auto& s) { s.app_flags = 0; }), false, std::nullopt,
       "native_signature_untrusted"},
      {"ad-hoc daemon", with([](auto& s) { s.daemon_team = ""; }), false, std::nullopt, "native_signature_untrusted"},
      {"daemon running another's library", {}, false, std::nullopt, "native_signature_untrusted", true},
  };
  for (const Case& c : cases) {
    testing::InstallProduct(root, signer, TAVMIN_TESTDRIVER, TAVMIN_APP, c.signing);
    const Ran r = c.from_shell ? RunProgram(helper, {"es-probe"})
                               : RunProgram(daemon, {"helper", "es-probe"}, c.uid, c.preloaded ? preload : std::vector<std::string>{});
    if (c.expected == kPassed) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_THAT(r.out, HasSubstr(kPassed)) << c.name;
      continue;
    }
    // Refused: exit status 1 and nothing written, on either stream, whatever the reason.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name << " (" << c.expected << ")";
  }
}

}  // namespace
}  // namespace tavmin::macos::helper
