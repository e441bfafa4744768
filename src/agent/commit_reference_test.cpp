// The repository keeps its body member by member and re-encodes only what a change replaced. These
// tests hold it to a straightforward model that encodes, indents and decodes the whole record on
// every commit: over random sequences of commits the two must write the same bytes at the same
// moments and give the same answers (deferral, progress only, journal limit, encoding failures).
// A writer double counts the writes.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/detail.h"
#include "agent/repository.h"
#include "agent/test_support.h"
#include "calendar/calendar.h"
#include "core/engine/accounting.h"
#include "core/engine/progress.h"
#include "testing/fake_clock.h"

namespace tavmin::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testsupport::BodyOf;

// Captures every write of the record and passes it on to the private write.
struct CountingWriter {
  // The count goes up before the private write runs, so a write that fails is counted too.
  int writes = 0;
  std::string last;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive the repository that calls it. The tests declare it before the repository for that
  // reason.
  CapsuleWriter Writer() {
    return [this](const std::string& path, std::string_view data) {
      ++writes;
      last.assign(data);
      return writePrivateFile(path, data);
    };
  }
};

// N with previous's members put back encodes to the previous body: the plain way, one full
// encoding per question.
template <class... M>
bool encodesToWith(const core::Capsule& previous, core::Capsule next, const std::string& body,
                   M core::Capsule::*... members) {
  ((next.*members = previous.*members), ...);
  // The record arrives by value, so putting members back leaves the caller's copy alone. Equality
  // means that whatever changed lies within the listed members; a record with no change at all
  // passes for any list.
  return BodyOf(next) == body;
}

// Works out how large the disk form may become by asking which members the change was confined to.
// The questions are asked in a fixed order: the usage-batch rule replaces the base limit, the
// pending rule can only raise the result, and the overflow rule replaces both.
int64_t referenceLimit(const core::Capsule& previous, const core::Capsule& next, const std::string& body,
                       int64_t disk_size) {
  const auto envelope = static_cast<int64_t>(strictjson::Marshal(previous.pending).size());
  // The previous pending request widens the first two limits by its encoded size less 4, never by
  // a negative amount: 1,004 encoded bytes give an allowance of 1,000.
  const int64_t allowance = std::max<int64_t>(envelope - 4, 0);
  int64_t limit = allowance + kJournalBaseLimit;
  if (encodesToWith(previous, next, body, &core::Capsule::usage_batches)) limit = allowance + 31'453'184;
  // A change to the pending request and its sequence number alone may grow the file by 2,097,152
  // bytes up to a fixed cap. From 30,000,000 the bound is 32,097,152; from 32,000,000 the sum
  // would be 34,097,152, so the cap of 33,550,336 holds.
  if (encodesToWith(previous, next, body, &core::Capsule::pending, &core::Capsule::request_sequence)) {
    limit = std::max(limit, std::min<int64_t>(disk_size + 2'097'152, 33'550'336));
  }
  // Only a record that has an overflow span gets the full size. A change that clears the span is
  // held to the limits above.
  if (next.overflow && encodesToWith(previous, next, body, &core::Capsule::overflow)) limit = kMaxCapsuleBytes;
  // The limit never falls below the present size, so a record already past its limit can still be
  // replaced by one no larger.
  return std::max(limit, disk_size);
}

// The repository's rules with every body encoded in full.
struct Reference {
  // The state, body and disk size describe the last accepted commit, which may be ahead of the
  // file while a write is deferred.
  core::Capsule state;
  std::string body;
  int64_t disk_size = 0;
  // True while an accepted change has not reached the disk.
  bool pending = false;
  bool intact = true;  // the file is still the one last written
  base::nanoseconds written_at{0};

  struct Outcome {
    bool ok = true;
    bool journal_full = false;
    std::optional<std::string> written;  // the disk form, when written
  };

  // Answers whether the write can be put off. It records the pending mark only when the answer is
  // yes, so a refusal changes nothing and the question can be asked again in the same commit.
  bool defer(const std::string& next_body, const core::Capsule& next, base::nanoseconds now) {
    const bool same = next_body == body;
    const bool want_pending = pending || !same;
    // The minute counts only when something is unwritten. A pending change is still deferred at 59
    // seconds and written at 60, while an unchanged, fully written record is not rewritten however
    // long it sits.
    if (want_pending && now - written_at >= 60s) return false;
    if (!intact) return false;
    if (!same && !core::ProgressOnly(state, next)) return false;
    pending = want_pending;
    return true;
  }

  Outcome Commit(const std::function<base::Error(core::Capsule&)>& change, base::nanoseconds now) {
    // The change runs on a copy, so a refused change or a failed encoding leaves the model as it
    // was.
    core::Capsule next = state;
    if (change(next)) return {.ok = false, .journal_full = false, .written = std::nullopt};
    base::Result<std::string> encoded = core::EncodeCapsule(next);
    if (!encoded.ok()) return {.ok = false, .journal_full = false, .written = std::nullopt};
    const std::string& next_body = *encoded;
    // An unchanged body normally ends here without a write. If the deferral is refused, because an
    // earlier change is due or the file was replaced, the same body goes on to be written below.
    if (next_body == body && defer(next_body, next, now)) return {};
    std::string disk = core::IndentCapsule(next_body);
    const auto size = static_cast<int64_t>(disk.size());
    // The costly limit is computed only for a record larger than both the present file and the
    // base limit. A refusal returns before any field moves, so the next commit starts from the old
    // record.
    if (size > std::max(disk_size, kJournalBaseLimit) && size > referenceLimit(state, next, body, disk_size)) {
      return {.ok = false, .journal_full = true, .written = std::nullopt};
    }
    base::Result<core::Capsule> decoded = core::DecodeCapsule(next_body);
    EXPECT_TRUE(decoded.ok());
    Outcome out;
    // This must come before the state and body are replaced, because the deferral compares the new
    // record with the previous commit.
    if (!defer(next_body, next, now)) {
      out.written = disk;
      written_at = now;
      pending = false;
      intact = true;
    }
    // The model keeps the decoded record rather than the one the change produced, and it moves on
    // even when the write was deferred. The next progress check therefore compares neighbouring
    // commits, not a commit with the file.
    state = std::move(decoded).value();
    body = next_body;
    disk_size = size;
    return out;
  }
};

core::Capsule Initial() {
  core::Capsule c = testsupport::Record();
  const calendar::Zone zone = calendar::Location("Europe/Berlin").value();
  c.accounting.days.emplace();
  for (const char* date : {"2026-11-18", "2026-11-19"}) {
    core::DayTotal day;
    day.date = date;
    // Noon UTC falls on the same calendar date in Berlin, so the hours belong to the day they are
    // stored under.
    day.hours = core::Hours(base::Time::Parse(std::string(date) + "T12:00:00Z").value(), zone);
    c.accounting.days.edit()[date] = std::move(day);
  }
  c.lease_history.emplace();
  for (int i = 0; i < 50; ++i) {
    const std::string id = "lease-" + std::to_string(i);
    c.lease_history.edit()[id] = core::LeaseRetention{id, base::Time::Unix(1'767'000'000 + i)};
  }
  c.session.policy_time = base::Time::Unix(1'767'600'000);
  return c;
}

// One random change of the kinds a running daemon makes, cold members included.
base::Error RandomChange(std::mt19937& rng, core::Capsule& c) {
  // Gives 0 to n - 1. The count must be positive, which is why callers test for empty containers
  // first.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // An hour of a day that still has its hours, if any.
  auto hour = [&](core::Capsule& r) -> core::HourTotal* {
    if (!r.accounting.days || r.accounting.days->empty()) return nullptr;
    // The days are made writable before the chosen day is known to have hours, so a draw that
    // finds none still leaves a member opened for editing but unchanged.
    auto& days = r.accounting.days.edit();
    auto it = std::next(days.begin(), pick(static_cast<int>(days.size())));
    if (!it->second.hours || it->second.hours->empty()) return nullptr;
    return &it->second.hours.edit()[static_cast<size_t>(pick(static_cast<int>(it->second.hours->size())))];
  };
  const calendar::Zone zone = calendar::Location("Europe/Berlin").value();
  // Values 0 to 22 have cases and 23 changes nothing. Moving the policy time alone takes three of
  // the 24 values, so plain clock progress is the most frequent change.
  switch (pick(24)) {
    case 0:
    case 1:
    case 2:
      c.session.policy_time = c.session.policy_time.Add(1s);
      break;
    case 3:
      c.session.policy_time = c.session.policy_time.Add(1s);
      // Adding 0 to 11 seconds sometimes stays within a 10-second step and sometimes crosses one,
      // so both deferred and immediate writes come up.
      c.session.no_credit += std::chrono::seconds(pick(12));
      break;
    case 4:
      c.session.notice.present += std::chrono::seconds(pick(12));
      // With two possible keys, the new key is sometimes the one already there.
      if (pick(4) == 0) c.session.notice.key = "notice-" + std::to_string(pick(2));
      break;
    case 5:
      c.native_verified_at = pick(5) == 0 ? base::Time() : c.native_verified_at.Add(std::chrono::seconds(pick(90)));
      break;
    case 6:
      // The step runs from -5 to 24 seconds, so the event time can also go backwards.
      c.last_event = c.last_event.Add(std::chrono::seconds(pick(30) - 5));
      break;
    case 7:
      if (core::HourTotal* h = hour(c)) {
        h->covered_ms += 1000;
        h->quality = "partial";
      }
      break;
    case 8:
      if (core::HourTotal* h = hour(c)) h->reported_ms += 1000;
      break;
    case 9: {
      if (!c.accounting.days || c.accounting.days->empty()) break;
      auto& days = c.accounting.days.edit();
      days.begin()->second.accepted = !days.begin()->second.accepted;
      break;
    }
    case 10:
      c.usage_batches.edit().emplace_back().sample_at = "2026-11-19T15:00:00Z";
      break;
    case 11: {
      core::Pending p;
      // The sequence and the pending request move together, which is the pair the journal limit
      // treats specially.
      p.sequence = ++c.request_sequence;
      p.body = strictjson::Bytes(static_cast<size_t>(pick(200)), static_cast<uint8_t>(pick(256)));
      c.pending = std::move(p);
      break;
    }
    case 12: {
      const base::Time at = base::Time::Unix(1'767'000'000 + pick(10'000));
      // The first draw creates a ten-second span. Later draws can only move its start earlier; the
      // end stays, and a later instant changes nothing.
      if (!c.overflow) {
        c.overflow = core::Span{at, at.Add(10s)};
      } else if (at.Before(c.overflow->start)) {
        c.overflow->start = at;
      }
      break;
    }
    case 13: {
      // The initial record holds leases 0 to 49, so numbers 50 to 79 insert an entry the first
      // time they are drawn and the rest alter an existing one.
      const std::string id = "lease-" + std::to_string(pick(80));
      c.lease_history.edit()[id].settled_at = base::Time::Unix(1'767'100'000 + pick(100));
      break;
    }
    case 14:
      c.sync_rejection = pick(2) ? "client_update_required" : "";
      break;
    case 15:
      // Made writable and left as it was.
      (void)c.lease_history.edit();
      (void)c.desired_state.edit();
      break;
    case 16:
      c.desired_state.edit().revision += 1;
      break;
    case 17:
      if (pick(8) == 0) c.native_evidence.text = "{";  // not one JSON value: the encoding fails
      break;
    case 18:
      if (pick(4) == 0) return base::New("change refused");
      break;
    case 19: {
      // The next local day begins.
      if (!c.accounting.days) c.accounting.days.emplace();
      auto& days = c.accounting.days.edit();
      // ISO dates sort in calendar order, so the last key is the latest day: after 2026-11-19
      // comes 2026-11-20.
      const calendar::Date last =
          days.empty() ? calendar::ParseDate("2026-11-19").value() : calendar::ParseDate(days.rbegin()->first).value();
      core::DayTotal day;
      day.date = calendar::AddDays(last, 1).String();
      day.hours = core::Hours(calendar::Midnight(zone, calendar::AddDays(last, 1)).Add(12h), zone);
      days[day.date] = std::move(day);
      break;
    }
    case 20:
      // Retention lets the oldest day go, or keeps it without its hours.
      if (c.accounting.days && c.accounting.days->size() > 1) {
        auto& days = c.accounting.days.edit();
        if (pick(2) == 0) {
          days.erase(days.begin());
        } else {
          days.begin()->second.hours.reset();
          days.begin()->second.accepted = true;
        }
      }
      break;
    case 21:
    case 22: {
      // A second metered into the latest day, in use or away.
      if (!c.accounting.days || c.accounting.days->empty()) break;
      const core::DayTotal& last = c.accounting.days->rbegin()->second;
      if (!last.hours || last.hours->empty()) break;
      core::Observation o;
      o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
      // The offset is at most 85,999 seconds, so the one-second observation ends within 24 hours
      // of the day's first hour.
      o.start = last.hours->front().starts_at.Add(std::chrono::seconds(pick(86'000)));
      o.end = o.start.Add(1s);
      o.last_input = pick(2) == 0 ? o.start : o.start.Add(-1h);
      (void)core::Observe(c.accounting, &zone, o);
      break;
    }
    default:
      break;  // unchanged
  }
  return {};
}

TEST(CommitReference, RandomSequencesWriteWhatAFullEncodeWrites) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    testing::TempDir temp;
    const std::string dir = temp.Join("state");
    ASSERT_FALSE(InitializeCore(dir, Initial()));
    FakeClock clock;
    CountingWriter writer;
    auto opened = OpenCore(dir, clock, writer.Writer());
    ASSERT_TRUE(opened.ok());
    CoreRepository& repo = **opened;

    Reference ref;
    // The model starts from what the repository loaded and takes the opening as its last write, so
    // both count the first minute from the same instant.
    ref.state = repo.Snapshot();
    ref.body = BodyOf(ref.state);
    ref.disk_size = static_cast<int64_t>(core::IndentCapsule(ref.body).size());
    ref.written_at = clock.Monotonic();
    ASSERT_EQ(repo.JournalBytes(), ref.disk_size);

    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // A step advances less than 25 seconds, so at least three steps pass before a pending change
      // falls due.
      clock.Advance(std::chrono::milliseconds(rng() % 25'000));
      if (rng() % 40 == 0) {
        // Rewritten behind the repository's back: the next commit must write, deferrable or not.
        struct ::stat st {};
        ASSERT_EQ(::stat((dir + "/capsule.json").c_str(), &st), 0);
        // This write bypasses the counting writer, and the content is the last accepted body, so
        // only the file's identity tells the repository that something happened.
        ASSERT_FALSE(writePrivateFile(dir + "/capsule.json", core::IndentCapsule(ref.body)));
        ref.intact = false;
      }
      // One change, applied to both sides: the random choices are drawn once.
      const uint32_t change_seed = rng();
      auto change = [&](core::Capsule& c) {
        // Each call builds a fresh generator from the same seed, so the model and the repository
        // get identical changes.
        std::mt19937 local(change_seed);
        return RandomChange(local, c);
      };
      const int writes_before = writer.writes;
      Reference::Outcome want = ref.Commit(change, clock.Monotonic());
      base::Error got = repo.Commit(base::Context(), change);

      ASSERT_EQ(!got, want.ok) << got.Message();
      EXPECT_EQ(base::Is(got, core::ErrJournalFull()), want.journal_full);
      ASSERT_EQ(writer.writes - writes_before, want.written ? 1 : 0);
      if (want.written) {
        ASSERT_EQ(writer.last, *want.written);
      }
      ASSERT_EQ(BodyOf(repo.Snapshot()), ref.body);
      ASSERT_EQ(repo.JournalBytes(), ref.disk_size);
    }
    // Closing must bring any deferred progress to the disk: the file is then compared with the
    // last accepted body, not the last written one.
    repo.Close();
    EXPECT_EQ(BodyOf(*readCoreCapsule(dir)), ref.body);
  }
}

// Calls the limit function directly with chosen disk sizes, so the rules near the large limits are
// tested without building records that big.
TEST(CommitReference, JournalLimitAgreesWithFullEncodes) {
  std::mt19937 rng(7);
  core::Capsule previous = Initial();
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    core::Capsule next = previous;
    // Mostly single changes, so that the "touches only" rules are reached; sometimes two.
    const int changes = rng() % 3 == 0 ? 2 : 1;
    for (int i = 0; i < changes; ++i) (void)RandomChange(rng, next);
    // The random change may leave text that cannot be encoded; this test needs a body at every
    // step.
    next.native_evidence.text.clear();
    base::Result<core::CapsuleBody> previous_body = core::CapsuleBody::Encode(previous);
    // Encoding against the previous body and record is the incremental path. Its text, disk size
    // and disk form must equal those of a full encoding.
    base::Result<core::CapsuleBody> next_body = core::CapsuleBody::Encode(next, &*previous_body, &previous);
    ASSERT_TRUE(previous_body.ok() && next_body.ok());
    ASSERT_EQ(next_body->Text(), BodyOf(next));
    ASSERT_EQ(next_body->DiskSize(), static_cast<int64_t>(core::IndentCapsule(BodyOf(next)).size()));
    ASSERT_EQ(next_body->Disk(), core::IndentCapsule(BodyOf(next)));
    const std::string body = BodyOf(previous);
    for (int64_t disk_size : {int64_t{1'000}, int64_t{30'000'000}, int64_t{32'000'000}, int64_t{33'000'000}}) {
      EXPECT_EQ(detail::JournalLimit(next, *previous_body, *next_body, disk_size),
                referenceLimit(previous, next, body, disk_size));
    }
    EXPECT_EQ(core::ProgressOnly(previous, *previous_body, next, *next_body), core::ProgressOnly(previous, next));
    previous = std::move(next);
  }
}

// Clock progress reaches the disk at most once a minute; a counter that crosses its 10-second
// step is a real change and is written at once.
TEST(CommitReference, WritesNoMoreOftenThanTheRulesRequire) {
  struct Case {
    const char* name;
    std::function<void(core::Capsule&)> each_second;
    // Clock progress alone is written at seconds 60, 120 and so on to 600, which makes 10. A
    // running counter crosses a 10-second step 60 times, and each of those writes restarts the
    // minute.
    int want_writes;  // in 600 commits one second apart
  };
  const std::vector<Case> cases = {
      {"decision instant only", [](core::Capsule& c) { c.session.policy_time = c.session.policy_time.Add(1s); }, 10},
      {"no-credit clock running",
       [](core::Capsule& c) {
         c.session.policy_time = c.session.policy_time.Add(1s);
         c.session.no_credit += 1s;
       },
       60},
      {"nothing", [](core::Capsule&) {}, 0},
      {"a cold member made writable, unchanged", [](core::Capsule& c) { (void)c.lease_history.edit(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const std::string dir = temp.Join("state");
    ASSERT_FALSE(InitializeCore(dir, Initial()));
    FakeClock clock;
    CountingWriter writer;
    auto opened = OpenCore(dir, clock, writer.Writer());
    ASSERT_TRUE(opened.ok());
    for (int i = 0; i < 600; ++i) {
      // The clock moves before the commit, so the last commit falls at second 600 and the tenth
      // minute is counted.
      clock.Advance(1s);
      ASSERT_FALSE((*opened)->Commit(base::Context(), [&](core::Capsule& r) {
        c.each_second(r);
        return base::Error();
      }));
    }
    // Counted while the repository is still open, so a write made on closing does not enter the
    // total.
    EXPECT_EQ(writer.writes, c.want_writes);
  }
}

}  // namespace
}  // namespace tavmin::agent
