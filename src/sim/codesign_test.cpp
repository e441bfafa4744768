/*
 * Checks signature validation against real files and live processes. A fake root holds the anchor
 * and copies of a test program; the fixture tests sign such a copy, resolve it with
 * StaticCodeForPath, then alter the disk and call CheckValidity, ReadSigningInfo or CodeOfProcess
 * again. Expected errors separate three outcomes: ErrInvalid when contents no longer match the
 * signature, ErrRequirement when identity, anchor or location is not the one asked for, and
 * ErrUnsigned when no signature is found. Steps within a test build on each other, so a change has
 * to be undone before the next check. Requirement text and footer parsing are tested without any
 * files.
 */
#include "sim/codesign.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/subprocess.h"

#include "testing/fake_root.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::sim::codesign {
namespace {

namespace fs = std::filesystem;
using testing::WriteFileOrDie;

// Team given to the signer for anchored signatures. Signing with an empty team instead gives an ad
// hoc signature, which reports no team.
constexpr const char* kTeam = "QJ4RT7WK2M";

// Each test gets a new fixture object, so its root, anchor and signatures do not carry over to
// another test.
class CodesignTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so without root no anchor is installed and the test
  // body does not run. The plain TEST cases do not use this fixture and run for any user.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "anchored signatures need a root-owned anchor";
    signer_.InstallAnchor(root_);
  }

  // A bundle X.app with an executable, a plist, a resource folder and a link.
  std::string MakeBundle() {
    const std::string app = root_.Path("/Applications/X.app");
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources");
    // The executable is still unsigned here. Callers sign it once the tree is complete, because a
    // file added after signing breaks the seal.
    fs::copy_file(TAVMIN_TESTCHILD, app + "/Contents/MacOS/X");
    WriteFileOrDie(app + "/Contents/Info.plist", "<plist/>");
    WriteFileOrDie(app + "/Contents/Resources/a.txt", "a");
    // The target is stored as written and resolves from the link's own folder, so it leads to
    // Contents/Resources/a.txt.
    fs::create_symlink("Resources/a.txt", app + "/Contents/link");
    return app;
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
};

// Puts id between the quotes unescaped, so it must be an identifier the grammar accepts. A failure
// is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// empty Requirement lets the test go on without reading a failed result.
Requirement Req(const std::string& id) {
  auto r = CompileRequirement("anchor apple generic and identifier \"" + id + "\"");
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Requirement{};
}

TEST(CodesignRequirementTest, OnlyTheComposedFormCompiles) {
  auto ok = CompileRequirement("anchor apple generic and identifier \"com.quorvane.tavmind\"");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->identifiers, std::vector<std::string>{"com.quorvane.tavmind"});
  EXPECT_FALSE(ok->leaf_team);
  // The identifier clause may also come before the anchor clause, and the team clause is optional:
  // the first text left leaf_team unset.
  auto leaf = CompileRequirement(
      "identifier \"com.quorvane.tavmin.macos\" and anchor apple generic and certificate leaf[subject.OU] = "
      "\"QJ4RT7WK2M\"");
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->identifiers, std::vector<std::string>{"com.quorvane.tavmin.macos"});
  EXPECT_EQ(leaf->leaf_team, "QJ4RT7WK2M");
  // Several identifiers need parentheses and "or" between them; they are kept in the order
  // written.
  auto either = CompileRequirement(
      "anchor apple generic and certificate leaf[subject.OU] = \"EQHXZ8M8AV\" and (identifier \"com.google.Chrome\" or "
      "identifier \"com.google.Chrome.helper\")");
  ASSERT_TRUE(either.ok());
  EXPECT_EQ(either->identifiers, (std::vector<std::string>{"com.google.Chrome", "com.google.Chrome.helper"}));
  EXPECT_EQ(either->leaf_team, "EQHXZ8M8AV");
  // Most of these are one step away from an accepted text: a missing clause, an empty or unclosed
  // string, a leading space, a repeated clause or a trailing "and". Parentheses around a single
  // identifier are refused, and so is "or" without parentheses, so each accepted text has one
  // reading.
  for (const char* bad : {"", "anchor apple generic", "anchor apple generic and identifier \"\"",
                          "anchor apple generic and identifier \"a", "anchor apple and identifier \"a\"",
                          "anchor apple generic and identifier \"a\" or anchor trusted",
                          "anchor apple generic and identifier \"a\" or identifier \"b\"",
                          "anchor apple generic and identifier \"a b\"", " anchor apple generic and identifier \"a\"",
                          "identifier \"a\"", "identifier \"a\" and certificate leaf[subject.OU] = \"T\"",
                          "anchor apple generic and identifier \"a\" and anchor apple generic",
                          "anchor apple generic and identifier \"a\" and identifier \"a\"",
                          "anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"\"",
                          "anchor apple generic and identifier \"a\" and certificate leaf[subject.CN] = \"T\"",
                          "anchor apple generic and identifier \"a\" and ",
                          "anchor apple generic and (identifier \"a\")",
                          "anchor apple generic and (identifier \"a\" or identifier \"b\"",
                          "anchor apple generic and (identifier \"a\" or \"b\")",
                          "anchor apple generic and (identifier \"a\" and identifier \"b\")",
                          "anchor apple generic and identifier \"a\" and (identifier \"a\" or identifier \"b\")",
                          "anchor apple generic and (identifier \"a\" or identifier \"b\") and identifier \"a\"",
                          "anchor apple generic and (identifier \"a\" or identifier \"\")"}) {
    EXPECT_TRUE(base::Is(CompileRequirement(bad).error(), ErrRequirementSyntax)) << bad;
  }
}

TEST_F(CodesignTest, SignedExecutableIsValidAnchoredAndNamed) {
  const std::string exe = root_.Path("/Library/PrivilegedHelperTools/tavmind");
  root_.Install(TAVMIN_TESTCHILD, "/Library/PrivilegedHelperTools/tavmind", 0755);
  signer_.Sign(exe, "com.quorvane.tavmind", kTeam, kFlagRuntime, R"({"com.apple.security.get-task-allow":false})");
  auto code = StaticCodeForPath(exe);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->bundle, "");
  const Requirement req = Req("com.quorvane.tavmind");
  EXPECT_TRUE(CheckValidity(*code, &req).ok()) << CheckValidity(*code, &req).Message();
  const Requirement other = Req("com.quorvane.tavmin.macos");
  EXPECT_TRUE(base::Is(CheckValidity(*code, &other), ErrRequirement));
  // Copies a requirement that already passes and changes only the team, so the refusal below can
  // come from nothing but the team.
  Requirement team = req;
  team.leaf_team = kTeam;
  EXPECT_TRUE(CheckValidity(*code, &team).ok());
  team.leaf_team = "ZZ9ZZ9ZZ9Z";
  EXPECT_TRUE(base::Is(CheckValidity(*code, &team), ErrRequirement));
  // The identifier that does not match stands first, so passing shows that the rest of the list is
  // looked at too.
  Requirement either = other;
  either.identifiers.push_back("com.quorvane.tavmind");
  EXPECT_TRUE(CheckValidity(*code, &either).ok()) << "any one of the identifiers";

  auto info = ReadSigningInfo(*code);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->identifier, "com.quorvane.tavmind");
  EXPECT_EQ(info->team, kTeam);
  EXPECT_EQ(info->flags, kFlagRuntime);
  EXPECT_EQ(info->entitlements, R"({"com.apple.security.get-task-allow":false})");
  // 20 bytes written as 40 hex digits, upper case only.
  EXPECT_EQ(info->cdhash.size(), 40u);
  EXPECT_EQ(info->cdhash.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // The signed program still runs, and its running code is the same code.
  auto child = sim::Subprocess::Start([&] {
    sim::Command c;
    c.path = exe;
    // Keeps the child alive while it is looked up by pid.
    c.args = {"sleep", "20000"};
    return c;
  }());
  ASSERT_TRUE(child.ok());
  // Places where the code may be installed. Nothing was installed at the first, so the result's
  // executable must name the second.
  const std::string executables[] = {root_.Path("/usr/local/bin/elsewhere"), exe};
  auto running = CodeOfProcess(child->pid(), req, executables);
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_EQ(running->executable, exe);
  auto running_info = ReadSigningInfo(*running);
  ASSERT_TRUE(running_info.ok());
  EXPECT_EQ(running_info->cdhash, info->cdhash);
  EXPECT_TRUE(base::Is(CodeOfProcess(child->pid(), other, executables).error(), ErrRequirement));
  // A process is its code only when it runs from where that code is installed.
  EXPECT_TRUE(base::Is(CodeOfProcess(child->pid(), req, std::span(executables, 1)).error(), ErrRequirement));
}

// The running code of a bundle's executable: judged from the image, kept while nothing under the
// bundle changes, judged afresh after any change.
TEST_F(CodesignTest, RunningCodeIsTheImageAndItsKeptVerdictFollowsChanges) {
  const std::string app = MakeBundle();
  const std::string exe = app + "/Contents/MacOS/X";
  signer_.Sign(exe, "com.example.x", kTeam);
  const Requirement req = Req("com.example.x");
  const std::string executables[] = {exe};
  // Starts the program at path and hands the running child to the caller, which must keep it for
  // as long as its pid is used.
  auto start = [](const std::string& path) {
    sim::Command c;
    c.path = path;
    c.args = {"sleep", "20000"};
    auto p = sim::Subprocess::Start(c);
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  };
  sim::Subprocess child = start(exe);
  ASSERT_TRUE(CodeOfProcess(child.pid(), req, executables).ok());
  // Nothing has changed since the first call, so this one may be answered from the kept verdict,
  // which has to agree.
  ASSERT_TRUE(CodeOfProcess(child.pid(), req, executables).ok()) << "kept";

  // A changed resource fails the kept verdict at once, and restoring it restores the verdict.
  WriteFileOrDie(app + "/Contents/Resources/a.txt", "b");
  // The new content is one byte long like the old, so file size alone would not reveal the change.
  EXPECT_TRUE(base::Is(CodeOfProcess(child.pid(), req, executables).error(), ErrInvalid));
  WriteFileOrDie(app + "/Contents/Resources/a.txt", "a");
  EXPECT_TRUE(CodeOfProcess(child.pid(), req, executables).ok());
  // So does an added file, and an anchor that is no longer root's alone.
  WriteFileOrDie(app + "/Contents/Resources/b.txt", "b");
  EXPECT_TRUE(base::Is(CodeOfProcess(child.pid(), req, executables).error(), ErrInvalid));
  fs::remove(app + "/Contents/Resources/b.txt");
  ASSERT_TRUE(CodeOfProcess(child.pid(), req, executables).ok());
  const std::string anchor = root_.Path(kAnchorPath);
  // 0664 lets the group write the anchor. The bundle's seal is untouched, which is why the error
  // is ErrRequirement and not ErrInvalid.
  ASSERT_EQ(::chmod(anchor.c_str(), 0664), 0);
  EXPECT_TRUE(base::Is(CodeOfProcess(child.pid(), req, executables).error(), ErrRequirement));
  ASSERT_EQ(::chmod(anchor.c_str(), 0644), 0);

  // Once the executable is replaced by a signed copy, the old image matches nothing installed;
  // the name the kernel shows for it is not consulted.
  fs::copy_file(exe, app + "/Contents/MacOS/X.new");
  // Renaming puts a new file at the same path, while the running child keeps the old one. Both
  // hold the same signed bytes, so the refusal below rests on which file the process runs, not on
  // its contents; a child started from the new file passes.
  fs::rename(app + "/Contents/MacOS/X.new", exe);
  EXPECT_TRUE(base::Is(CodeOfProcess(child.pid(), req, executables).error(), ErrRequirement));
  sim::Subprocess again = start(exe);
  EXPECT_TRUE(CodeOfProcess(again.pid(), req, executables).ok());

  // A process that has ended has no code.
  const pid_t gone = again.pid();
  // Kill and then wait, so that the lookup by the saved pid happens after the process has ended.
  ASSERT_TRUE(again.Signal(SIGKILL).ok());
  static_cast<void>(again.Wait({}));
  EXPECT_FALSE(CodeOfProcess(gone, req, executables).ok());
}

TEST_F(CodesignTest, TamperingAndUntrustedAnchorsFail) {
  const std::string exe = root_.Path("/usr/local/bin/tool");
  root_.Install(TAVMIN_TESTCHILD, "/usr/local/bin/tool", 0755);
  signer_.Sign(exe, "com.example.tool", kTeam);
  // Resolved once and reused while the file is signed again, altered and reinstalled. Each check
  // therefore has to judge the file as it is at that moment.
  auto code = StaticCodeForPath(exe);
  ASSERT_TRUE(code.ok());
  const Requirement req = Req("com.example.tool");
  ASSERT_TRUE(CheckValidity(*code, &req).ok());

  // An anchor that anyone but root could replace is no anchor.
  const std::string anchor = root_.Path(kAnchorPath);
  ASSERT_EQ(::chmod(anchor.c_str(), 0664), 0);
  EXPECT_TRUE(base::Is(CheckValidity(*code, &req), ErrRequirement));
  ASSERT_EQ(::chmod(anchor.c_str(), 0644), 0);

  // A leaf of another anchor signs validly but is not anchored here.
  testing::Signer stranger;
  stranger.Sign(exe, "com.example.tool", kTeam);
  // A null requirement asks only whether the signature matches the contents, so a stranger's
  // signature passes here and fails once an anchor is required.
  EXPECT_TRUE(CheckValidity(*code, nullptr).ok());
  EXPECT_TRUE(base::Is(CheckValidity(*code, &req), ErrRequirement));

  // Ad hoc: valid, no team, never anchored.
  signer_.Sign(exe, "com.example.tool", "");
  EXPECT_TRUE(CheckValidity(*code, nullptr).ok());
  EXPECT_TRUE(base::Is(CheckValidity(*code, &req), ErrRequirement));
  auto info = ReadSigningInfo(*code);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->flags & kFlagAdhoc, kFlagAdhoc);
  EXPECT_FALSE(info->team);

  // One byte of the executable changed.
  signer_.Sign(exe, "com.example.tool", kTeam);
  {
    // Opening for both reading and writing keeps the existing contents, so a single byte is
    // overwritten in place. The inner block closes the stream, which flushes the byte before the
    // check reads the file.
    std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  EXPECT_TRUE(base::Is(CheckValidity(*code, nullptr), ErrInvalid));

  // A fresh copy carries no signature at all, which is reported apart from a signature that does
  // not match.
  root_.Install(TAVMIN_TESTCHILD, "/usr/local/bin/tool", 0755);
  EXPECT_TRUE(base::Is(CheckValidity(*code, nullptr), ErrUnsigned));
}

TEST_F(CodesignTest, BundleIsSealedStrictly) {
  const std::string app = MakeBundle();
  // Resolving a bundle does not need a signature: this runs before the executable is signed, and a
  // folder path leads to the program inside it.
  auto code = StaticCodeForPath(app);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->executable, app + "/Contents/MacOS/X");
  EXPECT_EQ(code->bundle, app);
  const Requirement req = Req("com.example.x");

  // A change that must break the seal, with the step that puts back exactly what was signed. An
  // incomplete undo would fail the second check in the loop and spoil the cases after it.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const std::string res = app + "/Contents/Resources/a.txt";
  // The added file and folder are both empty, so mere presence must count. The changed link still
  // leads to an existing file in the bundle, so the seal has to cover the link's target as well.
  const Case cases[] = {
      {"changed", [&] { WriteFileOrDie(res, "b"); }, [&] { WriteFileOrDie(res, "a"); }},
      {"removed", [&] { fs::remove(res); }, [&] { WriteFileOrDie(res, "a"); }},
      {"added", [&] { WriteFileOrDie(app + "/Contents/Resources/b.txt", ""); },
       [&] { fs::remove(app + "/Contents/Resources/b.txt"); }},
      {"added folder", [&] { fs::create_directory(app + "/Contents/Plugins"); },
       [&] { fs::remove(app + "/Contents/Plugins"); }},
      {"relinked",
       [&] {
         fs::remove(app + "/Contents/link");
         fs::create_symlink("Info.plist", app + "/Contents/link");
       },
       [&] {
         fs::remove(app + "/Contents/link");
         fs::create_symlink("Resources/a.txt", app + "/Contents/link");
       }},
  };
  signer_.Sign(code->executable, "com.example.x", kTeam);
  ASSERT_TRUE(CheckValidity(*code, &req).ok()) << CheckValidity(*code, &req).Message();
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(base::Is(CheckValidity(*code, &req), ErrInvalid)) << c.name;
    c.undo();
    EXPECT_TRUE(CheckValidity(*code, &req).ok()) << c.name;
  }

  // Whoever may write the bundle may put a FIFO or a link where the executable belongs: neither
  // is waited on nor followed, and both fail at once.
  const std::string real = code->executable + ".real";
  fs::rename(code->executable, real);
  // Opening a FIFO for reading normally blocks until a writer appears, so code that simply opened
  // the path would hang the test here.
  ASSERT_EQ(::mkfifo(code->executable.c_str(), 0644), 0);
  EXPECT_TRUE(base::Is(CheckValidity(*code, &req), ErrUnsigned));
  EXPECT_TRUE(base::Is(ReadSigningInfo(*code).error(), ErrUnsigned));
  fs::remove(code->executable);
  // The link leads to the correctly signed program, so a check that followed it would find a good
  // signature.
  fs::create_symlink(real, code->executable);
  EXPECT_FALSE(CheckValidity(*code, &req).ok());
  EXPECT_FALSE(ReadSigningInfo(*code).ok());
  fs::remove(code->executable);
  fs::rename(real, code->executable);
  // Valid again once the real file is back, so the moves themselves left no lasting difference.
  EXPECT_TRUE(CheckValidity(*code, &req).ok());
}

TEST(CodesignFooterTest, LengthsMustFitTheFile) {
  // Builds a 16-byte footer: two 32-bit lengths, lowest byte first, then an eight-character mark.
  // A length of 10 becomes the bytes 0a 00 00 00.
  auto footer = [](uint32_t m, uint32_t c) {
    std::string s;
    for (uint32_t v : {m, c}) {
      for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    return s + "TVSIG001";
  };
  auto ok = ParseFooter(footer(10, 20), 100);
  ASSERT_TRUE(ok.ok());
  // 100 bytes less the 16-byte footer and the lengths 10 and 20 leaves 54 for the executable.
  EXPECT_EQ(ok->exec_size, 54u);
  // 46 is exactly 10 + 20 + 16, leaving an executable of zero bytes, which is accepted. At 45 the
  // parts no longer fit.
  EXPECT_TRUE(ParseFooter(footer(10, 20), 46).ok());
  EXPECT_TRUE(base::Is(ParseFooter(footer(10, 20), 45).error(), ErrInvalid));
  EXPECT_TRUE(base::Is(ParseFooter(footer(0, 0), 100).error(), ErrInvalid));
  // The two lengths add up to 8589934590, which does not fit in 32 bits. They are refused even
  // though the stated file size would have room for them.
  EXPECT_TRUE(base::Is(ParseFooter(footer(0xffffffff, 0xffffffff), UINT64_MAX).error(), ErrInvalid));
  // The mark starts at offset 8. A different mark means there is no signature of this kind, hence
  // ErrUnsigned and not ErrInvalid.
  EXPECT_TRUE(base::Is(ParseFooter(footer(10, 20).replace(8, 8, "TVSIG002"), 100).error(), ErrUnsigned));
}

}  // namespace
}  // namespace tavmin::sim::codesign
