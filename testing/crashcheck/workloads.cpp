/*
 * Supplies the workloads of the power-cut check: each prepares a scratch folder where it needs
 * one, changes it through a store's real code, and reads a rebuilt disk back with that same code.
 * Run and judge describe a state as a string key of the same form, so a disk's state can be
 * matched with an acknowledged one by comparing text. A run acknowledges its starting state at
 * point 0; around a change it takes the log's point first, makes the change, then acknowledges the
 * resulting key, so the calls in between belong to a state that is begun but not yet promised. A
 * judge settles its key before it tries the next change, since that change alters what would be
 * read.
 */
#include "testing/crashcheck/workloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "agent/commit_journal.h"
#include "agent/repository.h"
#include "agent/startover.h"
#include "agent/test_support.h"
#include "base/bytes.h"
#include "base/context.h"
#include "bench/realistic_engine.h"
#include "core/engine/capsule.h"
#include "core/sync/accept.h"
#include "core/sync/journal.h"
#include "macos/fence.h"
#include "macos/helper/fence.h"
#include "macos/launchd.h"
#include "logfmt/logfmt.h"
#include "macos/firefox.h"
#include "store/store.h"
#include "strictjson/record.h"
#include "update/update.h"
#include "testing/controller/controller.h"
#include "testing/fake_clock.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"

namespace tavmin::crashcheck {
namespace {

// One spelling shared by runs and judges for a directory or file that is not there; the two sides
// must agree on it to the letter.
constexpr const char* kAbsent = "absent";

// A workload step that failed: the run cannot go on.
[[noreturn]] void Fail(const std::string& what, const base::Error& err = {}) {
  // Callers with no base::Error of their own, such as a failed mkdir, leave err at its default.
  // Aborting ends the whole check, so a run cut short cannot pass for a complete one.
  std::fprintf(stderr, "crashcheck workload: %s: %s\n", what.c_str(), err.Message().c_str());
  std::abort();
}

// The whole encoded capsule is the key, so a difference in one encoded field makes a different
// state. A capsule that cannot be encoded gets a key that says so, and the mismatch then shows up
// in the comparison.
std::string KeyOf(const core::Capsule& c) {
  base::Result<std::string> body = core::EncodeCapsule(c);
  return body.ok() ? *body : "unencodable: " + body.error().Message();
}

// The first two refusals become fixed strings because Identity acknowledges exactly these texts.
// Other errors keep their message, which no run here acknowledges, so a disk refused for another
// reason does not match.
std::string Refusal(const base::Error& err) {
  if (base::Is(err, agent::ErrRecovery)) return "refused: recovery";
  if (base::IsErrno(err, ENOENT)) return "refused: missing file";
  return "refused: " + err.Message();
}

// Puts n into two fields, so that commits with different numbers have different keys: n = 2 gives
// request_sequence 2 and "rejection 2". The runs use 1 to 3 and the judges 1,000,000, so the
// judge's commit is a real change on top of whatever it read.
base::Error Written(agent::CoreRepository& repo, int64_t n) {
  return repo.Commit(base::Context(), [n](core::Capsule& c) {
    c.request_sequence = n;
    c.sync_rejection = "rejection " + std::to_string(n);
    return base::Error();
  });
}

// Changes policy_time alone. The seconds count from the fixed kStart and not from the last call,
// so callers pass rising values to move time forward.
base::Error Progress(agent::CoreRepository& repo, int64_t seconds) {
  return repo.Commit(base::Context(), [seconds](core::Capsule& c) {
    c.session.policy_time = bench::kStart.Add(std::chrono::seconds(seconds));
    return base::Error();
  });
}

// Opens a state directory, reads it and commits once more.
Reading OpenState(const std::string& dir) {
  // Looking first keeps a directory that does not exist apart from one that is refused. In both
  // cases next stays empty, as there is no repository to commit to, and the key alone decides
  // whether the disk is sound.
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {kAbsent, {}};
  testing::FakeClock clock;
  auto opened = agent::OpenCore(dir, clock);
  if (!opened.ok()) return {Refusal(opened.error()), {}};
  // The key is taken before the extra commit, which would otherwise appear in it.
  Reading r{KeyOf((*opened)->Snapshot()), {}};
  // An error tests true when it is set, here and throughout the file, so next is filled only when
  // the commit failed.
  if (base::Error err = Written(**opened, 1'000'000)) r.next = err.Message();
  return r;
}

// The record's commits: written at once, clock progress held back and carried by the next
// written commit, progress written once the minute has passed, and progress written by Close.
Workload Repository() {
  Workload w;
  w.name = "repository";
  w.setup = [](const std::string& scratch) {
    if (base::Error err = agent::InitializeCore(scratch + "/state", bench::RealisticRecord())) std::abort();
  };
  w.run = [](const std::string& scratch, Log& log) {
    testing::FakeClock clock;
    auto opened = agent::OpenCore(scratch + "/state", clock);
    if (!opened.ok()) std::abort();
    agent::CoreRepository& repo = **opened;
    // Begun at 0 although the repository has been opened by now: calls made by opening it fall
    // within this state, which was there before them.
    log.Acknowledge(KeyOf(repo.Snapshot()), 0);
    // The key comes from the repository's snapshot in memory, while the judge reads the disk, so
    // the check compares what callers were told with what was kept. With durable false the state
    // may be found after a cut but need not be.
    auto step = [&](const std::function<base::Error()>& commit, bool durable) {
      size_t begin = log.Point();
      if (base::Error err = commit()) std::abort();
      log.Acknowledge(KeyOf(repo.Snapshot()), begin, durable);
    };
    step([&] { return Written(repo, 1); }, true);
    // These two may be lost without fault. The next written commit carries the progress along: its
    // key holds both request_sequence 2 and the policy time of 20 seconds.
    step([&] { return Progress(repo, 10); }, false);
    step([&] { return Progress(repo, 20); }, false);
    step([&] { return Written(repo, 2); }, true);
    // Two minutes take the clock past the one-minute limit on held-back progress, so the commit at
    // 200 seconds is written at once and counts as durable, while the one at 210 is held back
    // again.
    clock.Advance(std::chrono::minutes(2));
    step([&] { return Progress(repo, 200); }, true);
    step([&] { return Progress(repo, 210); }, false);
    step([&] { return Written(repo, 3); }, true);
    step([&] { return Progress(repo, 220); }, false);
    // Close has to write the progress to 220 seconds. The state was acknowledged above as
    // deferred; acknowledging the same key again as durable makes it the least that a later cut
    // must keep.
    size_t begin = log.Point();
    repo.Close();
    log.Acknowledge(KeyOf(repo.Snapshot()), begin, true);
  };
  w.judge = [](const std::string& disk) { return OpenState(disk + "/state"); };
  return w;
}

// A new state directory: the record, the lock and the identity, then the parent flushed. Until
// it returns the directory may be missing or refused; afterwards it must open.
Workload Identity() {
  Workload w;
  w.name = "identity";
  w.run = [](const std::string& scratch, Log& log) {
    log.Acknowledge(kAbsent, 0);
    // Until it returns, a directory without all of its files is what the reading rules refuse.
    log.Acknowledge("refused: recovery", 0, false);
    // Both refusals are deferred, so they are allowed readings and not promises. Once the finished
    // record is acknowledged below as durable, a disk that still refuses is older than the floor
    // and counts as a fault.
    log.Acknowledge("refused: missing file", 0, false);
    core::Capsule initial = bench::RealisticRecord();
    size_t begin = log.Point();
    if (base::Error err = agent::InitializeCore(scratch + "/state", initial)) std::abort();
    // Reads the record back from disk, so the key holds what initialization stored and not merely
    // the capsule it was given.
    auto record = agent::readCoreCapsule(scratch + "/state");
    if (!record.ok()) std::abort();
    log.Acknowledge(KeyOf(*record), begin);
  };
  w.judge = [](const std::string& disk) { return OpenState(disk + "/state"); };
  return w;
}

// An empty login means that no target is stored. The filter flag is part of the key, so a target
// from one save paired with the flag of another reads as a state of its own.
std::string TargetKey(const std::string& installed) {
  core::Capsule target = agent::RecoveryTarget(installed);
  if (target.selected_login.empty()) return "no target";
  return "target " + target.selected_login + " " + target.selected_identity.text + " " +
         target.enrollment.enrollment_id + (agent::RecoveryWebsiteFilter(installed) ? " filter" : "");
}

// The recovery target beside a state directory: saved, replaced, cleared, saved again.
Workload RecoveryTarget() {
  Workload w;
  w.name = "recovery target";
  w.setup = [](const std::string& scratch) {
    if (base::Error err = agent::InitializeCore(scratch + "/installed", agent::testsupport::Record())) std::abort();
  };
  w.run = [](const std::string& scratch, Log& log) {
    const std::string installed = scratch + "/installed";
    log.Acknowledge(TargetKey(installed), 0);
    auto step = [&](const std::function<base::Error()>& change) {
      size_t begin = log.Point();
      if (base::Error err = change()) std::abort();
      log.Acknowledge(TargetKey(installed), begin);
    };
    core::Capsule first = agent::testsupport::Record();
    core::Capsule second = first;
    // The login alone sets the two targets apart, which is enough since TargetKey includes it.
    second.selected_login = "sasha";
    step([&] { return agent::SaveRecoveryTarget(installed, first, true); });
    step([&] { return agent::SaveRecoveryTarget(installed, second, false); });
    step([&] { return agent::ClearRecoveryTarget(installed); });
    // The first target returns, now with the flag false, so this state can be told from the one
    // the first save made.
    step([&] { return agent::SaveRecoveryTarget(installed, first, false); });
  };
  w.judge = [](const std::string& disk) {
    const std::string installed = disk + "/installed";
    Reading r{TargetKey(installed), {}};
    core::Capsule next = agent::testsupport::Record();
    next.selected_login = "kim";
    if (base::Error err = agent::SaveRecoveryTarget(installed, next, true)) r.next = err.Message();
    return r;
  };
  return w;
}

// The login is the mark by which the start-over judge sees which of the two directories is
// installed.
core::Capsule RecordFor(const std::string& login) {
  core::Capsule c = agent::testsupport::Record();
  c.selected_login = login;
  return c;
}

// The start-over commit: the staged replacement ("robin") takes the installed directory's place
// ("kim") through every phase of the journal, then the moved-aside directory is erased. A daemon
// starting on any disk first resumes what the journal holds, then opens the installed directory.
Workload StartOver() {
  Workload w;
  w.name = "start-over commit";
  w.setup = [](const std::string& scratch) {
    if (agent::InitializeCore(scratch + "/B", RecordFor("kim"))) std::abort();
    // The staged directory stands beside the installed one under the same name plus
    // ".replacement". CommitReplacement is given the installed path alone, so it has to find the
    // other by this name.
    if (agent::InitializeCore(scratch + "/B.replacement", RecordFor("robin"))) std::abort();
  };
  w.run = [](const std::string& scratch, Log& log) {
    const std::string installed = scratch + "/B";
    // The text must equal what the judge builds, "installed " followed by the login it reads.
    log.Acknowledge("installed kim", 0);
    agent::CommitSteps steps;
    // Release reports success and touches nothing, so the recorded calls are those of the commit
    // itself.
    steps.Release = [](const base::Context&) { return base::Error(); };
    size_t begin = log.Point();
    if (agent::CommitReplacement(base::Context(), installed, steps)) std::abort();
    log.Acknowledge("installed robin", begin);
    // Erasing the old directory must not change what is installed, so the same key is acknowledged
    // again: a cut during the erasing still has to read as robin.
    begin = log.Point();
    if (agent::FinishReplacement(installed)) std::abort();
    log.Acknowledge("installed robin", begin);
  };
  w.judge = [](const std::string& disk) {
    const std::string installed = disk + "/B";
    // Resuming comes before opening because a cut in the middle of the exchange may leave the
    // installed name without its final directory. A failed resume yields a key the run does not
    // acknowledge, so it counts as a fault.
    if (base::Error err = agent::ResumeReplacement(installed)) return Reading{"refused: resume: " + err.Message(), {}};
    testing::FakeClock clock;
    auto opened = agent::OpenCore(installed, clock);
    if (!opened.ok()) return Reading{Refusal(opened.error()), {}};
    Reading r{"installed " + (*opened)->Snapshot().selected_login, {}};
    if (base::Error err = Written(**opened, 1'000'000)) r.next = err.Message();
    return r;
  };
  return w;
}

// The journal as the judge reads it: absent, unreadable or its canonical form.
std::string FirefoxKey(const std::string& dir) {
  base::Result<std::string> bytes = store::ReadFile(dir + "/" + std::string(macos::kFirefoxJournal),
                                                    macos::kFirefoxJournalLimit);
  if (!bytes.ok()) return base::IsErrno(bytes.error(), ENOENT) ? "no journal" : "unreadable: " + bytes.error().Message();
  // Decoding and marshalling again makes the key depend on the journal's content and not on its
  // bytes. A file that is there but does not decode gets its own key, so a torn journal is not
  // taken for a missing one.
  std::optional<macos::firefoxJournal> journal = macos::decodeFirefoxJournal(*bytes);
  return journal ? strictjson::Marshal(*journal) : "undecodable";
}

// The users' preferences, kept by the role outside the state directory: a power cut takes none of
// them back. A forced key is what the journal must already hold, so every write of one
// acknowledges the journal on disk as it stands.
struct Preferences {
  // Two slots for each generated UID, indexed by the request's Key. An empty slot is an unset
  // preference, "true" stands for the True value, and other text is a plist.
  std::map<std::string, std::array<std::optional<std::string>, 2>> values;
  // Called just before a forced value is stored; it may be left empty, as the judge does.
  std::function<void()> forcing;

  // The returned function holds a pointer to this object, so the Preferences must outlive the
  // system built from it and stay where it is.
  macos::firefoxPreferences Op() {
    return [this](const base::Context&, const macos::FirefoxRequest& r) -> base::Result<std::array<macos::FirefoxValue, 2>> {
      auto& v = values[r.Account.GeneratedUID];
      if (!r.Write) {
        std::array<macos::FirefoxValue, 2> out;
        for (size_t k = 0; k < 2; ++k) {
          if (v[k] == "true") {
            out[k].True = true;
          } else if (v[k]) {
            out[k].Plist.assign(v[k]->begin(), v[k]->end());
          }
        }
        return out;
      }
      // Runs before the value changes, so the journal is acknowledged as it stood when the
      // preference was about to be forced. Restores do not call it.
      if (!r.Restore && forcing) forcing();
      auto& current = v[static_cast<size_t>(r.Key)];
      // A restore acts only while the slot still holds "true". A value that has since been changed
      // or removed is left alone, and the call still succeeds.
      if (r.Restore && current != "true") return std::array<macos::FirefoxValue, 2>{};
      if (r.Value.True) {
        current = "true";
      } else if (!r.Value.Plist.empty()) {
        current = std::string(r.Value.Plist.begin(), r.Value.Plist.end());
      } else {
        // A request with neither True nor a plist unsets the preference, which is how a value that
        // was absent to begin with is put back.
        current.reset();
      }
      return std::array<macos::FirefoxValue, 2>{};
    };
  }
};

const logfmt::Logger& Quiet() {
  static const logfmt::Logger logger{logfmt::Handler([](std::string_view) { return base::Error(); }, logfmt::Level::kError)};
  return logger;
}

// The differing generated UIDs give the two accounts separate entries in Preferences.
const macos::Account kAlice{"5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0A", 501, "alice"};
const macos::Account kBob{"5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0B", 502, "bob"};

// An empty account manages nobody, so the pass only releases what the journal holds. A restore
// error is returned ahead of an apply error.
base::Error FirefoxPass(const std::string& dir, Preferences& prefs, const std::optional<macos::Account>& account) {
  macos::firefoxSystem system{[] { return base::Error(); }, prefs.Op()};
  macos::FirefoxOutcome out = macos::reconcileFirefoxPolicy(base::Context::Background(), dir, account, Quiet(), system);
  return out.restore ? out.restore : out.apply;
}

// The Firefox policy journal: alice managed, then bob instead (alice's values put back), then
// everything released and the journal deleted.
Workload Firefox() {
  Workload w;
  w.name = "firefox policy journal";
  w.run = [](const std::string& scratch, Log& log) {
    log.Acknowledge(FirefoxKey(scratch), 0);
    Preferences prefs;
    // The starting values differ on purpose: alice has one unset and one plist value to be put
    // back, and bob has one that is "true" already.
    prefs.values[kAlice.generated_uid] = {std::nullopt, "<false/>"};
    prefs.values[kBob.generated_uid] = {"true", std::nullopt};
    // Both callbacks below capture this by reference and the loop sets it before each pass, so a
    // state acknowledged in mid-pass carries the point where that pass began.
    size_t begin = 0;
    // Durable, though the pass has not returned: the preference outlives a power cut, so the
    // journal that knows its former value has to survive as well.
    prefs.forcing = [&] { log.Acknowledge(FirefoxKey(scratch), begin); };
    // Every save a pass makes is a state a cut may leave before the pass returns.
    store::detail::ScopedFaultHook saved([&](store::detail::WriteStep step, int) {
      // Deferred, because the directory flush is still in progress at this step. The hook returns
      // an empty error, so the write goes on.
      if (step == store::detail::WriteStep::kSyncDir) log.Acknowledge(FirefoxKey(scratch), begin, false);
      return base::Error();
    });
    for (const std::optional<macos::Account>& account : {std::optional(kAlice), std::optional(kBob),
                                                         std::optional<macos::Account>()}) {
      begin = log.Point();
      if (FirefoxPass(scratch, prefs, account)) std::abort();
      log.Acknowledge(FirefoxKey(scratch), begin);
    }
  };
  w.judge = [](const std::string& disk) {
    Reading r{FirefoxKey(disk), {}};
    // These preferences start out empty, so restoring whatever the journal names finds no "true"
    // and leaves the slots alone; the pass then goes on to manage alice.
    Preferences prefs;
    if (base::Error err = FirefoxPass(disk, prefs, kAlice)) r.next = err.Message();
    return r;
  };
  return w;
}

// The sync journal: an envelope journalled with the queued items, the controller's answer
// accepted (the envelope closed, the queues trimmed), and a second envelope journalled.
Workload SyncJournal() {
  Workload w;
  w.name = "sync journal";
  w.setup = [](const std::string& scratch) {
    core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.origin = "https://controller.example.invalid";
    s.usage_batches = {testing::UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"})};
    s.lease_requests = {testing::LeaseRequestOf(testing::TestID(100), "2026-11-20")};
    // The intent is a copy of the queued request under the same id, so the two agree from the
    // start.
    s.lease_intents.emplace()[testing::TestID(100)] = s.lease_requests->front();
    s.time_requests = {testing::TimeRequestOf(testing::TestID(200), "2026-11-20T08:00:00Z")};
    if (base::Error err = agent::InitializeCore(scratch + "/state", s)) Fail("initialize", err);
  };
  w.run = [](const std::string& scratch, Log& log) {
    testing::FakeClock clock;
    auto opened = agent::OpenCore(scratch + "/state", clock);
    if (!opened.ok()) std::abort();
    agent::CoreRepository& repo = **opened;
    const base::Context ctx = base::Context::Background();
    log.Acknowledge(KeyOf(repo.Snapshot()), 0);
    size_t begin = log.Point();
    // Only the error matters here; the prepared envelope is read through the repository's
    // snapshot.
    if (auto body = core::prepare(ctx, repo, testing::RequestSkeleton(), false); !body.ok()) Fail("prepare", body.error());
    log.Acknowledge(KeyOf(repo.Snapshot()), begin);
    begin = log.Point();
    // The answer is built from the snapshot taken after prepare, so it answers the envelope that
    // was just journalled. Building it earlier would leave it without that envelope.
    auto accepted = core::Accept(ctx, repo, testing::Encoded(testing::ResponseTo(repo.Snapshot())), true);
    if (!accepted.ok()) Fail("accept", accepted.error());
    log.Acknowledge(KeyOf(repo.Snapshot()), begin);
    begin = log.Point();
    if (auto body = core::prepare(ctx, repo, testing::RequestSkeleton("2026-11-20T09:05:00Z"), false); !body.ok()) {
      Fail("prepare again", body.error());
    }
    log.Acknowledge(KeyOf(repo.Snapshot()), begin);
  };
  w.judge = [](const std::string& disk) { return OpenState(disk + "/state"); };
  return w;
}

std::string DefinitionKey(const std::string& path) {
  // The file's full text is the key, read up to 1 MiB (1 << 20 bytes), so a definition that was
  // only partly written equals none of the acknowledged ones.
  base::Result<std::string> bytes = store::ReadFile(path, 1 << 20);
  if (!bytes.ok()) return base::IsErrno(bytes.error(), ENOENT) ? kAbsent : "unreadable: " + bytes.error().Message();
  return *bytes;
}

std::string Definition(int n) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>job." +
         std::to_string(n) + "</string></dict></plist>\n";
}

// The launchd job definitions: written, replaced, replaced again in a root-owned folder.
Workload LaunchdDefinitions() {
  Workload w;
  w.name = "launchd definitions";
  w.setup = [](const std::string& scratch) {
    // Made before recording begins, so a cut cannot take the folder away and the judge has
    // somewhere to write.
    if (::mkdir((scratch + "/LaunchDaemons").c_str(), 0755) != 0) std::abort();
  };
  w.run = [](const std::string& scratch, Log& log) {
    const std::string path = scratch + "/LaunchDaemons/job.plist";
    log.Acknowledge(DefinitionKey(path), 0);
    // The first pass creates the file and the other two replace it. A cut during the write of
    // job.2 may therefore read as job.1 or job.2, but not as absent.
    for (int n = 1; n <= 3; ++n) {
      size_t begin = log.Point();
      if (macos::writeRootFile(path, Definition(n))) std::abort();
      log.Acknowledge(DefinitionKey(path), begin);
    }
  };
  w.judge = [](const std::string& disk) {
    const std::string path = disk + "/LaunchDaemons/job.plist";
    Reading r{DefinitionKey(path), {}};
    if (base::Error err = macos::writeRootFile(path, Definition(4))) r.next = err.Message();
    return r;
  };
  return w;
}

// The same body serves each call, so the nonce is what tells the records of one call from those of
// another.
constexpr const char* kFenceBody = R"({"operation":"install"})";

// One fenced call as the access client and its helper child make it: the pending record, then
// the child's started and proof records through its directory descriptor.
base::Error FencedCall(macos::Fence& fence, const std::string& id) {
  std::string nonce;
  // Begin hands the nonce to the callback, which keeps it for the two records the child writes
  // later.
  base::Result<std::string> body = fence.Begin(id, "install", [&](const std::string& n) {
    nonce = n;
    return base::Result<std::string>(kFenceBody);
  });
  if (!body.ok()) return body.error();
  const int fd = ::open(fence.Directory().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open", fence.Directory());
  const std::string digest = macos::helper::Digest(*body);
  // Both records carry the same nonce and digest, tying them to the pending call. The proof is
  // written only if the started record succeeded, and the descriptor is closed either way.
  base::Error err = macos::helper::fenceWrite(fd, "started", *macos::helper::EncodeStarted(nonce, digest), ::geteuid());
  if (!err) err = macos::helper::fenceWrite(fd, "proof", *macos::helper::EncodeProof(nonce, digest, "completed"), ::geteuid());
  ::close(fd);
  return err;
}

// The fence journal of the access client and its helper: two calls, each begun, started and
// proved. A power cut ends the boot, so on every disk the next boot must find the journal quiet
// (no record torn or refused) and begin the next call.
Workload FenceJournal() {
  Workload w;
  w.name = "fence journal";
  w.run = [](const std::string& scratch, Log& log) {
    // The one state this run acknowledges. It holds from point 0 and each completed call returns
    // to it, so every cut is measured against "quiet".
    log.Acknowledge("quiet", 0);
    testing::FakeClock clock;
    auto fence = macos::openFence(scratch, [] { return base::Result<std::string>("boot-1"); }, clock);
    if (!fence.ok()) Fail("open fence", fence.error());
    for (const char* id : {"call_1", "call_2"}) {
      if (base::Error err = FencedCall(*fence, id)) Fail("fenced call", err);
      // The result can fail in two ways, an error or a false answer, and either one stops the run.
      auto quiet = fence->Quiescent();
      if (!quiet.ok() || !*quiet) Fail("not quiet after the call");
    }
  };
  w.judge = [](const std::string& disk) {
    testing::FakeClock clock;
    // A boot name different from the run's "boot-1" makes a call left pending by the cut belong to
    // a boot that has ended.
    auto fence = macos::openFence(disk, [] { return base::Result<std::string>("boot-2"); }, clock);
    if (!fence.ok()) return Reading{"refused: " + fence.error().Message(), {}};
    auto quiet = fence->Quiescent();
    // An error and a journal still waiting on a call get different keys for the fault report;
    // neither was acknowledged.
    Reading r{!quiet.ok() ? "refused: " + quiet.error().Message() : *quiet ? "quiet" : "unresolved", {}};
    if (base::Error err = FencedCall(*fence, "call_3")) r.next = err.Message();
    return r;
  };
  return w;
}

// The updater's platform: every package verifies and its installer starts; the exit is kept.
class Installer final : public update::Platform {
 public:
  // Must give the file name under which serve offers the package below, for example
  // "tavmin-2026.12.3.pkg".
  std::string Asset(const release::Version& version) const override { return "tavmin-" + version.String() + ".pkg"; }
  base::Error Verify(const base::Context&, const std::string&, const release::Version&,
                     const release::Version&) override {
    return {};
  }
  // Success here means started, not finished: the callback is kept, and the run calls it later to
  // end the installation.
  base::Error Install(const base::Context&, const std::string&, std::function<void(base::Error)> done) override {
    exited = std::move(done);
    return {};
  }
  // Empty until Install has been called.
  std::function<void(base::Error)> exited;
};

std::string StatusKey(const std::string& dir) {
  update::Status status;
  base::Error err = store::Read(dir + "/" + std::string(update::kStatusFile), status);
  if (err) return base::IsErrno(err, ENOENT) ? kAbsent : "unreadable: " + err.Message();
  return strictjson::Marshal(status);
}

// The updater's "status.json": a check that finds the current version, a check that downloads
// and starts a newer one, and that installer's failed exit.
Workload UpdaterStatus() {
  Workload w;
  w.name = "updater status";
  w.setup = [](const std::string& scratch) {
    if (::mkdir((scratch + "/update").c_str(), 0700) != 0) Fail("mkdir update");
  };
  w.run = [](const std::string& scratch, Log& log) {
    const std::string dir = scratch + "/update";
    testing::FakeClock clock{base::Time::Parse("2026-12-16T08:00:00Z").value(), std::chrono::seconds(5000)};
    testing::TestPki pki;
    testing::TestController controller{pki};
    if (base::Error err = controller.Start()) Fail("controller", err);
    // Scripts the controller's next answers. Size and digest are computed from the package itself,
    // so the listing agrees with the download: 4096 bytes of 'p' are listed with size 4096. An
    // empty package leaves the file list empty.
    auto serve = [&](const std::string& version, const std::string& package) {
      std::string files;
      if (!package.empty()) {
        const std::string name = "tavmin-" + version + ".pkg";
        const std::string url = controller.origin() + "/desktop/" + version + "/" + name;
        files = R"({"path":"p","url":")" + url + R"(","size":)" + std::to_string(package.size()) +
                R"(,"sha256":")" + base::Sha256Hex(package) + R"("})";
        controller.Script("GET", "/desktop/" + version + "/" + name,
                          testing::Action::Body(200, "application/octet-stream", package));
      }
      controller.Script("GET", "/desktop/stable/latest.json",
                        testing::Action::Body(200, "application/json",
                                              R"({"schema":"tavmin.downloads/1","channel":"stable","version":")" +
                                                  version + R"(","files":[)" + files + "]}"));
    };
    auto platform = std::make_shared<Installer>();
    auto logger = std::make_shared<const logfmt::Logger>(
        logfmt::Handler([](std::string_view) { return base::Error(); }, logfmt::Level::kError), clock);
    auto u = update::New(release::Parse("2026.12.2").value(), dir, platform, logger, clock);
    // Origin and Client are set before the first check, so that requests go to the test controller
    // and its certificate authority is accepted.
    u->Origin = controller.origin() + "/desktop/";
    u->Client = std::make_shared<const update::Client>(pki.server_ca_pem());
    log.Acknowledge(StatusKey(dir), 0);
    // The actions return no error; what became of them shows only in the status file, which is
    // read once they are done.
    auto step = [&](const std::function<void()>& act) {
      size_t begin = log.Point();
      act();
      log.Acknowledge(StatusKey(dir), begin);
    };
    step([&] {
      serve("2026.12.2", "");
      u->Check(base::Context::Background());
    });
    step([&] {
      // The clock goes from 08:00 to 05:00 the next day before the newer version is offered.
      clock.Advance(std::chrono::hours(21));
      serve("2026.12.3", std::string(4096, 'p'));
      u->Check(base::Context::Background());
    });
    step([&] {
      // A callback is there only if the check got as far as Install. Calling an empty
      // std::function would throw, so the run stops here with a clear message.
      if (!platform->exited) Fail("no installation started");
      platform->exited(base::New("installer failed"));
    });
  };
  w.judge = [](const std::string& disk) {
    const std::string dir = disk + "/update";
    Reading r{StatusKey(dir), {}};
    // The next daemon loads what it finds and can record again.
    auto u = update::New(release::Parse("2026.12.2").value(), dir, std::make_shared<Installer>(), nullptr,
                         base::SystemClock());
    // Writes back the status the new updater holds instead of running a check, so the judge needs
    // no controller.
    if (base::Error err = store::Write(dir + "/" + std::string(update::kStatusFile), u->Status())) r.next = err.Message();
    return r;
  };
  return w;
}

}  // namespace

// Identity, the fence journal and the Firefox journal have no setup, so a caller must test that
// function before calling it. The order here is the order of the rows in the printed table.
std::vector<Workload> Workloads() {
  return {Repository(), Identity(), RecoveryTarget(), StartOver(), SyncJournal(), FenceJournal(), Firefox(), LaunchdDefinitions(), UpdaterStatus()};
}

}  // namespace tavmin::crashcheck
