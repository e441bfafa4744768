#pragma once
// The macOS side of an update: the package's name, its verification with the system's package
// tools (publisher signature, Gatekeeper's assessment, the package's identifier and version) and
// the system installer started in a session of its own, detached from the daemon.
//
// Every tool runs with exactly "LC_ALL=C" and the system PATH, under the check's context, and its
// standard output is kept. The installer alone is not bound to the check: a waiter task of the
// daemon's Waiters reports its exit.
//
// Lock: a Waiters' lock is a leaf; it guards the set of tasks and is never held while one runs.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "release/release.h"
#include "sim/subprocess.h"
#include "update/update.h"

namespace tavmin::update {

inline const base::Error ErrNotPublisherSigned = base::New("package is not signed by the Tavmin publisher");
inline const base::Error ErrGatekeeperRefused = base::New("Gatekeeper refused the package");
inline const base::Error ErrForeignPackage = base::New("package identifier is not Tavmin's");

// The publisher's installer-signing team and the package's identifier.
inline constexpr std::string_view kPublisherTeam = "QJ4RT7WK2M";
inline constexpr std::string_view kPackageIdentifier = "com.quorvane.tavmin.pkg";

// The tasks that wait for detached installers. The daemon owns one for its whole life, past engine
// restarts, and closes it when it stops: each waiter then lets its installer run on.
class Waiters {
 public:
  Waiters();
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  ~Waiters();

  // Runs wait on a task of its own with a context that ends when the set closes; false (and wait
  // never runs) once the set is closed. Tasks that have finished are joined here.
  bool Start(std::function<void(const base::Context&)> wait);
  // Ends every waiter's context and joins them.
  void Close();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  std::mutex mu_;
  bool closed_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::list<Task> tasks_;
};

class macPlatform final : public Platform {
 public:
  explicit macPlatform(std::shared_ptr<Waiters> waiters);

  // "tavmin-" + version + ".pkg".
  std::string Asset(const release::Version& version) const override;
  base::Error Verify(const base::Context& ctx, const std::string& file, const release::Version& target,
                     const release::Version& current) override;
  base::Error Install(const base::Context& ctx, const std::string& file,
                      std::function<void(base::Error)> exited) override;

  // The tool's standard output; a tool that cannot start or ends unsuccessfully is an error.
  base::Result<std::string> runTool(const base::Context& ctx, sim::Command command) const;
  // Starts command in a session of its own with nothing of ours on its descriptors; a waiter
  // calls exited with its exit error once it ends (unless the daemon stops first).
  base::Error startDetached(sim::Command command, std::function<void(base::Error)> exited) const;

 private:
  std::shared_ptr<Waiters> waiters_;
};

// The signature check's output names the publisher's installer certificate of team.
base::Error checkMacSignature(std::string_view output, std::string_view team);
// The package information's root element "pkg-info" names this product and target.
base::Error checkMacPackageInfo(std::string_view xml, const release::Version& target);

// "LC_ALL=C" and "PATH=/usr/bin:/bin:/usr/sbin:/sbin".
std::vector<std::string> ToolEnvironment();

}  // namespace tavmin::update
