/*
 * Checks who gets an updater and what newUpdater leaves behind on disk and in the log. The fixture
 * starts from facts that are accepted, and each refused case spoils one of them before calling
 * Make, so a result that is not null points at that one check.
 */
#include "daemon/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "strictjson/writer.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::daemon {
namespace {

class NewUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads privileged_ at call time, so a case can change the answer after SetUp; the empty error
    // it starts with means accepted.
    hooks_.privilegedInstall = [this] { return privileged_; };
    c_.state = dir_.path();
    c_.hooks = &hooks_;
  }

  std::shared_ptr<coreUpdater> Make() {
    return newUpdater(c_, logger_, [] { return true; }, facts_);
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  cli::CliHooks hooks_;
  base::Error privileged_;
  cli::cli c_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  logfmt::Logger logger_{logfmt::Handler(
      [this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        return base::Error();
      },
      logfmt::Level::kDebug)};
  // Its initializer reads dir_ and clock_, so it has to be declared after them.
  updaterFacts facts_{"2026.12.2", dir_.path(), "", std::make_shared<update::Waiters>(), &clock_};
};

TEST_F(NewUpdater, OnlyTheSignedInstallationOnTheInstalledStateOfAReleaseBuildHasOne) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> refused{
      {"a version that is no release", [&] { facts_.version = "dev"; }},
      {"another state directory", [&] { facts_.installed = dir_.Join("other"); }},
      {"no installed state directory", [&] { facts_.installed.clear(); }},
      {"not the privileged installation", [&] { privileged_ = base::New("untrusted"); }},
      {"no installation check", [&] { hooks_.privilegedInstall = nullptr; }},
      {"an unsigned beta", [&] { facts_.unsigned_beta = "true"; }},
  };
  for (const Case& c : refused) {
    // Run again by hand because a case may have cleared the hook; the facts and privileged_ are
    // reset for the same reason.
    SetUp();
    facts_ = {"2026.12.2", dir_.path(), "", facts_.waiters, &clock_};
    privileged_ = {};
    c.change();
    EXPECT_EQ(Make(), nullptr) << c.name;
    EXPECT_EQ(::access(dir_.Join("update").c_str(), F_OK), -1) << c.name;
  }
  EXPECT_TRUE(lines_.empty());

  SetUp();
  // The trailing slash shows that the two directories are compared as paths and not as text, and
  // "false" that a filled switch alone does not refuse.
  facts_ = {"2026.12.2", dir_.path() + "/", "false", facts_.waiters, &clock_};
  privileged_ = {};
  std::shared_ptr<coreUpdater> updater = Make();
  ASSERT_NE(updater, nullptr);
  struct ::stat st{};
  ASSERT_EQ(::stat(dir_.Join("update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(updater->Installing());
  EXPECT_EQ(strictjson::WriteValue(updater->Status()), R"({"state":"current","version":"2026.12.2"})");
}

TEST_F(NewUpdater, AnUpdateDirectoryThatCannotBeMadePrivateMeansNone) {
  // A regular file already holds the name, so making the directory fails; unlike the refusals in
  // the test above, this one is logged.
  testing::WriteFileOrDie(dir_.Join("update"), "a file");
  EXPECT_EQ(Make(), nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("level":"warn","message":"Automatic updates are unavailable","event":"update.directory_unavailable","error":)"),
            std::string::npos)
      << lines_[0];
}

}  // namespace
}  // namespace tavmin::daemon
