/*
 * Checks a downloaded macOS package and starts its installation through the system's command-line
 * tools. Verify compares the versions first, then reads the signature report, asks for an
 * assessment, and last parses the package's own information file from a temporary folder. Install
 * starts the installer and leaves the wait for its exit to a thread in a shared Waiters set, whose
 * Close cancels a common context and joins the threads.
 */
#include "update/platform.h"

#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "sim/root.h"
#include "update/files.h"

namespace tavmin::update {
namespace {

constexpr std::string_view kSignedStatus = "Status: signed by a developer certificate issued by Apple for distribution";
constexpr std::string_view kInstallerPrefix = "Developer ID Installer: ";
// Far more than any package's information file.
constexpr size_t kPackageInfoLimit = 1 << 20;

// A system tool of the platform with its arguments.
sim::Command Tool(std::string_view path, std::vector<std::string> args) {
  sim::Command command;
  command.path = sim::Path(path);
  command.args = std::move(args);
  return command;
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so a bare name comes back whole;
// "/usr/bin/xar" gives "xar".
std::string ToolName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

base::Error ExitError(const std::string& tool, const sim::ExitStatus& status) {
  if (status.Success()) return {};
  if (status.signaled) return base::New(tool + ": killed by signal " + std::to_string(status.value));
  return base::New(tool + ": exit status " + std::to_string(status.value));
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

base::Error ReadPackageInfo(const std::string& path, std::string& out) {
  // O_NOFOLLOW makes the open fail if the archive put a symbolic link under this name.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  base::Result<std::string> read = base::ReadUpTo(fd.get(), kPackageInfoLimit, path);
  if (!read.ok()) return read.error();
  std::string& bytes = *read;
  if (bytes.size() > kPackageInfoLimit) return base::New(path + ": file exceeds size limit");
  out = std::move(bytes);
  return {};
}

// The root element as the package information's reader sees it.
struct Root {
  bool seen = false;
  std::string name;
  std::optional<std::string> identifier;
  std::optional<std::string> version;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* root = static_cast<Root*>(data);
  // expat calls this for each start tag and the first one is the root, so attributes of nested
  // elements cannot supply the identifier or version.
  if (root->seen) return;
  root->seen = true;
  root->name = name;
  // expat passes names and values alternately, ended by a null pointer.
  for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    const std::string_view key = attrs[i];
    if (key == "identifier") root->identifier = attrs[i + 1];
    if (key == "version") root->version = attrs[i + 1];
  }
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

const base::Error& ErrReadPackageInfo() {
  static const base::Error err = base::New("read PackageInfo");
  return err;
}

}  // namespace

// LC_ALL=C keeps the tools' output untranslated; checkMacSignature compares it with fixed English
// text.
std::vector<std::string> ToolEnvironment() { return {"LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}; }

Waiters::Waiters() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

Waiters::~Waiters() { Close(); }

bool Waiters::Start(std::function<void(const base::Context&)> wait) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Finished tasks are joined here so that the list does not keep growing. Joining under mu_
  // cannot deadlock: a task sets done as its last step under the same lock, so once done is seen
  // it needs the lock no more.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The thread keeps a reference to this element. A std::list keeps it valid while other elements
  // are erased and when Close moves the whole list.
  Task& task = tasks_.emplace_back();
  // The task marks itself done under mu_, which is held until it is in the list.
  task.thread = std::jthread([this, &task, wait = std::move(wait), ctx = ctx_] {
    wait(ctx);
    std::lock_guard done(mu_);
    task.done = true;
  });
  return true;
}

// Setting closed_ first makes Start refuse new tasks, then the cancel wakes the waiting ones. The
// joins happen without mu_, because each task still takes it to mark itself done. A waiter thread
// must not call this, as it would join itself. A second call finds an empty list.
void Waiters::Close() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_();
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

macPlatform::macPlatform(std::shared_ptr<Waiters> waiters) : waiters_(std::move(waiters)) {}

std::string macPlatform::Asset(const release::Version& version) const { return "tavmin-" + version.String() + ".pkg"; }

base::Result<std::string> macPlatform::runTool(const base::Context& ctx, sim::Command command) const {
  command.env = ToolEnvironment();
  command.fds = {sim::Descriptor::Null(), sim::Descriptor::Pipe(), sim::Descriptor::Null(), sim::Descriptor::Closed(),
                 sim::Descriptor::Closed()};
  command.on_deadline = sim::DeadlineAction::kKill;
  const std::string tool = ToolName(command.path);
  base::Result<sim::Outcome> out = sim::Run(ctx, command);
  if (!out.ok()) return base::Annotate(tool, out.error());
  // A tool that ran but failed is an error as well, and its output is dropped.
  if (base::Error err = ExitError(tool, out->status)) return err;
  return std::move(out->out);
}

base::Error macPlatform::startDetached(sim::Command command, std::function<void(base::Error)> exited) const {
  command.env = ToolEnvironment();
  command.fds = {sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Closed(),
                 sim::Descriptor::Closed()};
  command.on_deadline = sim::DeadlineAction::kNever;
  base::Result<sim::Subprocess> started = sim::Subprocess::Start(command);
  if (!started.ok()) return started.error();
  // The lambda below goes into a std::function, which must be copyable, and the child is still
  // needed here if no waiter starts; a shared_ptr serves both.
  auto child = std::make_shared<sim::Subprocess>(std::move(*started));
  const std::string tool = ToolName(command.path);
  const bool waiting = waiters_ && waiters_->Start([child, tool, exited = std::move(exited)](const base::Context& stop) {
    pollfd fds[2] = {{child->pidfd(), POLLIN, 0}, {stop.WaitFd(), POLLIN, 0}};
    int n = 0;
    while ((n = ::poll(fds, 2, -1)) < 0 && errno == EINTR) {
    }
    // An exit that is ready together with the stop is still reported, as the child's entry
    // decides. A poll failure other than EINTR takes the release path too.
    if (n <= 0 || fds[0].revents == 0) {
      // The daemon stops first: the installer runs on, and the next daemon reads its outcome.
      child->Release();
      return;
    }
    base::Result<sim::Outcome> out = child->Wait(base::Context::Background());
    // The callback runs on the waiter's thread, so it must guard what it shares, and Close blocks
    // until it returns.
    if (exited) exited(out.ok() ? ExitError(tool, out->status) : out.error());
  });
  // With no Waiters or a closed set, the child is released at once and exited is never called, yet
  // the start counts as a success.
  if (!waiting) child->Release();
  return {};
}

base::Error macPlatform::Verify(const base::Context& ctx, const std::string& file, const release::Version& target,
                                const release::Version& current) {
  // Only a strictly newer target goes on: 2026.12.2 over 2026.12.2 is refused before a tool runs.
  if (target.Compare(current) <= 0) return kPackageVersionMismatch;

  base::Result<std::string> signature =
      runTool(ctx, Tool("/usr/sbin/pkgutil", {"--check-signature", file}));
  if (!signature.ok()) return signature.error();
  if (base::Error err = checkMacSignature(*signature, kPublisherTeam)) return err;

  base::Result<std::string> assessed = runTool(
      ctx, Tool("/usr/sbin/spctl", {"--assess", "--type", "install", file}));
  // A failure after the context ended says nothing about the package, so the context's error is
  // returned instead of a refusal.
  if (!assessed.ok()) return ctx.Done() ? ctx.Err() : ErrGatekeeperRefused;

  // The folder goes beside the package: "/a/b/x.pkg" gives "/a/b/.info-XXXXXX", whose X's mkdtemp
  // replaces in place.
  std::string info = file.substr(0, file.rfind('/') + 1) + ".info-XXXXXX";
  if (::mkdtemp(info.data()) == nullptr) return base::Errno(errno, "create", info);
  std::string xml;
  base::Error read;
  base::Result<std::string> extracted = runTool(
      ctx, Tool("/usr/bin/xar", {"-x", "-f", file, "-C", info, "PackageInfo"}));
  // The bytes are in memory before the folder is removed, and the removal comes ahead of both
  // error returns so that neither leaves the folder behind. A failed removal does not change the
  // verdict.
  if (extracted.ok()) read = ReadPackageInfo(info + "/PackageInfo", xml);
  (void)detail::RemoveTree(info);
  if (!extracted.ok()) return extracted.error();
  if (read) return base::Wrap(ErrReadPackageInfo(), read);
  return checkMacPackageInfo(xml, target);
}

base::Error macPlatform::Install(const base::Context&, const std::string& file,
                                 std::function<void(base::Error)> exited) {
  return startDetached(
      Tool("/usr/sbin/installer", {"-pkg", file, "-target", "/"}),
      std::move(exited));
}

base::Error checkMacSignature(std::string_view output, std::string_view team) {
  if (output.find(kSignedStatus) == std::string_view::npos) return ErrNotPublisherSigned;
  // The team must close the line: "(QJ4RT7WK2M) x" does not match.
  const std::string suffix = " (" + std::string(team) + ")";
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    const std::string_view line = TrimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.starts_with("1. ")) continue;
    const std::string_view leaf = line.substr(3);
    if (leaf.starts_with(kInstallerPrefix) && leaf.ends_with(suffix)) return {};
    // The first line that starts with "1. " decides; a later one is not looked at.
    return ErrNotPublisherSigned;
  }
  return ErrNotPublisherSigned;
}

base::Error checkMacPackageInfo(std::string_view xml, const release::Version& target) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return base::Wrap(ErrReadPackageInfo(), base::New("XML parser unavailable"));
  Root root;
  XML_SetUserData(parser.get(), &root);
  XML_SetStartElementHandler(parser.get(), OnStart);
  // The size test comes first and also keeps the cast to int in range. XML_TRUE marks the input as
  // complete, so a document cut short is an error.
  if (xml.size() > kPackageInfoLimit ||
      XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    const char* why = xml.size() > kPackageInfoLimit ? "file exceeds size limit"
                                                      : XML_ErrorString(XML_GetErrorCode(parser.get()));
    return base::Wrap(ErrReadPackageInfo(), base::New(why != nullptr ? why : "unreadable XML"));
  }
  if (root.name != "pkg-info") {
    return base::Wrap(ErrReadPackageInfo(),
                      base::New("expected element type <pkg-info> but have <" + root.name + ">"));
  }
  // A missing attribute compares as an empty string. The identifier goes first, so a package with
  // both values wrong is reported as foreign.
  if (root.identifier.value_or("") != kPackageIdentifier) return ErrForeignPackage;
  if (root.version.value_or("") != target.String()) return kPackageVersionMismatch;
  return {};
}

}  // namespace tavmin::update
