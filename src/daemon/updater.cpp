/*
 * Decides whether this invocation may update itself and, if so, wraps the updater in the interface
 * the engine uses. updaterHook gathers the facts of the build and hands them to newUpdater, which
 * refuses by returning null; otherwise the adapter passes the engine's calls on to the updater it
 * owns.
 */
#include "daemon/updater.h"

#include <utility>

#include "agent/startover.h"
#include "agent/version.h"
#include "macos/trust.h"
#include "release/release.h"
#include "strictjson/reader.h"
#include "update/update.h"

namespace tavmin::daemon {
namespace {

class installedUpdater final : public coreUpdater {
 public:
  explicit installedUpdater(std::unique_ptr<update::Updater> updater) : updater_(std::move(updater)) {}

  base::Error Run(const base::Context& ctx) override {
    updater_->Run(ctx);
    return {};
  }
  void UpdateRequired() override { updater_->UpdateRequired(); }
  bool Installing() override { return updater_->Installing(); }
  strictjson::Value Status() override {
    // The typed status goes through its JSON text to become a generic value; if that text does not
    // decode, the caller gets an empty object instead of an error.
    base::Result<strictjson::Value> value = strictjson::Decode(strictjson::Marshal(updater_->Status()));
    return value.ok() ? std::move(*value) : strictjson::Value::MakeObject();
  }

 private:
  std::unique_ptr<update::Updater> updater_;
};

}  // namespace

std::shared_ptr<coreUpdater> newUpdater(const cli::cli& c, const logfmt::Logger& logger, std::function<bool()> enrolled,
                                        const updaterFacts& facts) {
  base::Result<release::Version> version = release::Parse(facts.version);
  // These refusals come before the directory is touched, so an invocation that may not update
  // leaves nothing on disk.
  if (!version.ok()) return nullptr;
  if (facts.installed.empty() || !agent::SamePath(facts.installed, c.state)) return nullptr;
  // The hook returns an error when the installation is not accepted, so a set error refuses, and
  // so does a missing hook.
  if (c.hooks == nullptr || !c.hooks->privilegedInstall || c.hooks->privilegedInstall()) return nullptr;
  if (facts.unsigned_beta == "true") return nullptr;
  const std::string directory = c.state + "/update";
  if (base::Error err = agent::PrivateDirectory(directory)) {
    logger.Warn("Automatic updates are unavailable", "update.directory_unavailable", {logfmt::Err(err)});
    return nullptr;
  }
  std::unique_ptr<update::Updater> updater =
      update::New(*version, directory, std::make_shared<update::macPlatform>(facts.waiters),
                  std::make_shared<const logfmt::Logger>(logger), facts.clock ? *facts.clock : base::SystemClock());
  updater->Enrolled = std::move(enrolled);
  return std::make_shared<installedUpdater>(std::move(updater));
}

std::function<std::shared_ptr<coreUpdater>(const cli::cli&, const logfmt::Logger&, std::function<bool()>)>
updaterHook(std::shared_ptr<update::Waiters> waiters) {
  // A call copies waiters rather than moving it out, so updaters made one after another share the
  // same object.
  return [waiters = std::move(waiters)](const cli::cli& c, const logfmt::Logger& logger, std::function<bool()> enrolled) {
    updaterFacts facts{agent::Version, cli::installedStateDirectory(), macos::UnsignedBeta(), waiters};
    return newUpdater(c, logger, std::move(enrolled), facts);
  };
}

}  // namespace tavmin::daemon
