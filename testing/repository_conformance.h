#pragma once
// The behaviour every core::Repository must show, written once against the interface. A test
// file of an implementation includes this header once and instantiates the suite with a harness:
//
//   struct MyHarness {
//     // A repository whose last committed record is initial.
//     std::unique_ptr<core::Repository> Open(const core::Capsule& initial);
//     // The disk-form size beyond which a growing commit is refused with ErrJournalFull.
//     int64_t JournalLimit() const;
//     // Makes the next write of repo fail with err; false when the implementation cannot
//     // (those tests are skipped).
//     bool FailNextWrite(core::Repository& repo, base::Error err);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, RepositoryConformance, ::testing::Types<MyHarness>);

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "failure/failure.h"

namespace tavmin::testing {

// A record with the trust keys set, as a new state directory holds it, plus members of each kind
// whose copies must stay apart: lists, tables, an optional record, raw text.
inline core::Capsule ConformanceRecord() {
  core::Capsule c;
  c.origin = "https://controller.example.invalid";
  c.server_ca_pem = "-----BEGIN CERTIFICATE-----\nSERVER\n-----END CERTIFICATE-----\n";
  c.client_ca_pem = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n";
  c.store_incarnation = "01890a5d-ac96-7010-8000-000000000010";
  c.selected_login = "robin";
  c.selected_identity.text = R"({"platform":"macos","uid":501})";
  c.lease_spent = core::Table<int64_t>{{"a", 1}};
  c.usage_batches.emplace();  // empty, not absent
  c.holds = {core::Hold{"extra_admin", "core.audit", base::Time::Unix(1'763'000'000)}};
  c.overflow = core::Span{base::Time::Unix(1'763'000'000), base::Time::Unix(1'763'000'600)};
  return c;
}

inline std::string BodyOf(const core::Capsule& c) {
  base::Result<std::string> body = core::EncodeCapsule(c);
  return body.ok() ? *body : "unencodable: " + body.error().Message();
}

template <class Harness>
class RepositoryConformance : public ::testing::Test {
 protected:
  std::unique_ptr<core::Repository> Open(const core::Capsule& initial = ConformanceRecord()) {
    return harness_.Open(initial);
  }
  Harness harness_;
};

TYPED_TEST_SUITE_P(RepositoryConformance);

TYPED_TEST_P(RepositoryConformance, SnapshotIsADeepCopyThatKeepsAbsentAndEmptyApart) {
  auto repo = this->Open();
  core::Capsule a = repo->Snapshot();
  const std::string stored = BodyOf(a);
  EXPECT_EQ(stored, BodyOf(ConformanceRecord()));
  ASSERT_TRUE(a.usage_batches.has_value());
  EXPECT_TRUE(a.usage_batches->empty());
  EXPECT_FALSE(a.lease_requests.has_value());

  a.selected_login = "other";
  a.selected_identity.text = "null";
  a.lease_spent.edit()["b"] = 2;
  a.usage_batches.edit().emplace_back();
  a.holds.clear();
  a.overflow.reset();
  EXPECT_EQ(BodyOf(repo->Snapshot()), stored);
}

TYPED_TEST_P(RepositoryConformance, CommitRunsOnTheLastRecordAndStoresBeforeReturning) {
  auto repo = this->Open();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(repo->Commit(base::Context(), [&](core::Capsule& c) {
      EXPECT_EQ(c.request_sequence, i - 1);
      // The change works on a copy: readers still see the committed record.
      c.request_sequence = i;
      EXPECT_EQ(repo->Snapshot().request_sequence, i - 1);
      return base::Error();
    }));
    EXPECT_EQ(repo->Snapshot().request_sequence, i);
  }
  // A change that leaves the record as it is succeeds and changes nothing.
  const std::string before = BodyOf(repo->Snapshot());
  EXPECT_FALSE(repo->Commit(base::Context(), [](core::Capsule&) { return base::Error(); }));
  EXPECT_EQ(BodyOf(repo->Snapshot()), before);
}

TYPED_TEST_P(RepositoryConformance, ChangeErrorIsReturnedAsItIsWithNothingStored) {
  static const base::Error sentinel = base::New("selection changed");
  const std::vector<base::Error> errors = {
      sentinel,
      base::Wrap(base::New("pairing failed"), sentinel),
      failure::Code("native_lock_timeout"),
      core::ErrJournalFull(),
  };
  auto repo = this->Open();
  const std::string before = BodyOf(repo->Snapshot());
  for (const base::Error& want : errors) {
    SCOPED_TRACE(want.Message());
    base::Error got = repo->Commit(base::Context(), [&](core::Capsule& c) {
      c.selected_login = "changed";
      c.holds.clear();
      return want;
    });
    EXPECT_EQ(got.node(), want.node());  // that very error, not a copy or a wrapper
    EXPECT_EQ(BodyOf(repo->Snapshot()), before);
  }
  // The repository stays usable.
  EXPECT_FALSE(repo->Commit(base::Context(), [](core::Capsule& c) {
    c.selected_login = "after";
    return base::Error();
  }));
  EXPECT_EQ(repo->Snapshot().selected_login, "after");
}

TYPED_TEST_P(RepositoryConformance, RecordBeyondTheAllowanceIsJournalFull) {
  auto repo = this->Open();
  const std::string before = BodyOf(repo->Snapshot());
  const auto limit = static_cast<size_t>(this->harness_.JournalLimit());
  base::Error err = repo->Commit(base::Context(), [&](core::Capsule& c) {
    c.recovery_code.assign(limit, 'x');
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, core::ErrJournalFull())) << err.Message();
  EXPECT_EQ(BodyOf(repo->Snapshot()), before);
  // Full is a refusal of that change, not a failure of the repository.
  EXPECT_FALSE(repo->Commit(base::Context(), [](core::Capsule& c) {
    c.recovery_code = "enrollment_revoked";
    return base::Error();
  }));
  EXPECT_EQ(repo->Snapshot().recovery_code, "enrollment_revoked");
}

TYPED_TEST_P(RepositoryConformance, TrustKeysNeverChange) {
  const std::vector<void (*)(core::Capsule&)> changes = {
      [](core::Capsule& c) { c.origin = "https://other.example.invalid"; },
      [](core::Capsule& c) { c.server_ca_pem.clear(); },
      [](core::Capsule& c) { c.client_ca_pem += "x"; },
      [](core::Capsule& c) { c.store_incarnation = "01890a5d-ac96-7011-8000-000000000011"; },
  };
  auto repo = this->Open();
  const std::string before = BodyOf(repo->Snapshot());
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    base::Error err = repo->Commit(base::Context(), [&](core::Capsule& c) {
      changes[i](c);
      c.selected_login = "changed";
      return base::Error();
    });
    EXPECT_TRUE(err);
    EXPECT_EQ(BodyOf(repo->Snapshot()), before);
  }
}

TYPED_TEST_P(RepositoryConformance, EndedContextStoresNothing) {
  auto repo = this->Open();
  const std::string before = BodyOf(repo->Snapshot());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  base::Error err = repo->Commit(ctx, [](core::Capsule& c) {
    c.selected_login = "changed";
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Message();
  EXPECT_EQ(BodyOf(repo->Snapshot()), before);
}

TYPED_TEST_P(RepositoryConformance, WaitingForTheTurnEndsWithTheContext) {
  auto repo = this->Open();
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    EXPECT_FALSE(repo->Commit(base::Context(), [&](core::Capsule& c) {
      entered = true;
      while (!release) std::this_thread::yield();
      c.request_sequence = 7;
      return base::Error();
    }));
  });
  while (!entered) std::this_thread::yield();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<bool> ran{false};
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  base::Error err = repo->Commit(ctx, [&](core::Capsule&) {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Message();
  EXPECT_FALSE(ran);
  release = true;
  holder.join();
  canceller.join();
  EXPECT_EQ(repo->Snapshot().request_sequence, 7);
}

TYPED_TEST_P(RepositoryConformance, CommitsNeverInterleave) {
  auto repo = this->Open();
  constexpr int kThreads = 4;
  constexpr int kCommits = 25;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommits; ++i) {
        EXPECT_FALSE(repo->Commit(base::Context(), [&](core::Capsule& c) {
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++c.request_sequence;
          (void)repo->Snapshot();  // readers are not blocked by a change in progress
          inside.fetch_sub(1);
          return base::Error();
        }));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(repo->Snapshot().request_sequence, kThreads * kCommits);
}

TYPED_TEST_P(RepositoryConformance, CurrentIsTheLastRecordAndAHeldOneNeverChanges) {
  auto repo = this->Open();
  const std::shared_ptr<const core::Capsule> held = repo->Current();
  ASSERT_TRUE(held);
  const std::string stored = BodyOf(*held);
  EXPECT_EQ(stored, BodyOf(ConformanceRecord()));

  ASSERT_FALSE(repo->Commit(base::Context(), [&](core::Capsule& c) {
    c.selected_login = "other";
    c.lease_spent.edit()["a"] = 5;
    c.usage_batches.edit().emplace_back();
    c.holds.clear();
    c.overflow.reset();
    ++c.request_sequence;
    // The change works apart: the record readers get is still the committed one.
    EXPECT_EQ(BodyOf(*repo->Current()), stored);
    return base::Error();
  }));
  // Kept across the commit, the old record is as it was, members shared with the new one too.
  EXPECT_EQ(BodyOf(*held), stored);
  EXPECT_EQ(held->selected_login, "robin");
  EXPECT_EQ(held->lease_spent->at("a"), 1);
  EXPECT_TRUE(held->usage_batches->empty());
  EXPECT_EQ(held->holds.size(), 1u);
  EXPECT_TRUE(held->overflow.has_value());

  const std::shared_ptr<const core::Capsule> now = repo->Current();
  EXPECT_EQ(now->selected_login, "other");
  EXPECT_EQ(now->lease_spent->at("a"), 5);
  EXPECT_EQ(now->usage_batches->size(), 1u);
  EXPECT_EQ(now->request_sequence, 1);
  EXPECT_EQ(BodyOf(*now), BodyOf(repo->Snapshot()));
}

TYPED_TEST_P(RepositoryConformance, RefusedCommitLeavesCurrentAsItWas) {
  static const base::Error refused = base::New("selection changed");
  static const base::Error disk_full = base::New("no space left on device");
  struct Case {
    const char* name;
    base::Error (*change)(core::Capsule&);
    bool ended = false;       // the context has ended before the commit
    bool failed_write = false;  // the write fails (skipped where it cannot be injected)
  };
  const std::vector<Case> cases = {
      {"change error",
       [](core::Capsule& c) {
         c.selected_login = "changed";
         return refused;
       }},
      {"trust change",
       [](core::Capsule& c) {
         c.server_ca_pem.clear();
         return base::Error();
       }},
      {"unencodable",
       [](core::Capsule& c) {
         c.native_evidence.text = "[1,";
         return base::Error();
       }},
      {"ended context",
       [](core::Capsule& c) {
         c.selected_login = "changed";
         return base::Error();
       },
       true},
      {"failed write",
       [](core::Capsule& c) {
         c.selected_login = "changed";
         return base::Error();
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = this->Open();
    if (c.failed_write && !this->harness_.FailNextWrite(*repo, disk_full)) continue;
    const std::shared_ptr<const core::Capsule> before = repo->Current();
    const std::string stored = BodyOf(*before);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    if (c.ended) cancel();
    EXPECT_TRUE(repo->Commit(ctx, c.change));
    EXPECT_EQ(BodyOf(*before), stored);
    EXPECT_EQ(BodyOf(*repo->Current()), stored);
  }
  // Beyond the allowance.
  auto repo = this->Open();
  const std::string stored = BodyOf(*repo->Current());
  const auto limit = static_cast<size_t>(this->harness_.JournalLimit());
  EXPECT_TRUE(base::Is(repo->Commit(base::Context(),
                                    [&](core::Capsule& c) {
                                      c.recovery_code.assign(limit, 'x');
                                      return base::Error();
                                    }),
                       core::ErrJournalFull()));
  EXPECT_EQ(BodyOf(*repo->Current()), stored);
}

TYPED_TEST_P(RepositoryConformance, ReadersDuringCommitsSeeWholeRecordsThatStayPut) {
  auto repo = this->Open();
  constexpr int kCommits = 100;
  constexpr int kReaders = 3;
  // Every commit sets these members to agree with request_sequence, so a reader that met a record
  // changed under it, or half of one commit and half of another, sees them disagree.
  auto agrees = [](const core::Capsule& c) {
    const wire::Counter n = c.request_sequence;
    return c.selected_login == (n == 0 ? std::string("robin") : "user-" + std::to_string(n)) &&
           c.lease_spent->at("a") == std::max<wire::Counter>(n, 1) &&
           c.recovery_code == std::string(static_cast<size_t>(n % 7), 'r') &&
           c.usage_batches->size() == static_cast<size_t>(n % 3);
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::vector<std::shared_ptr<const core::Capsule>> kept;
      wire::Counter last = 0;
      while (!done.load()) {
        std::shared_ptr<const core::Capsule> c = repo->Current();
        if (!agrees(*c)) ++torn;
        if (c->request_sequence < last) ++backwards;
        last = c->request_sequence;
        if (kept.size() < 64) kept.push_back(std::move(c));
      }
      // Records held all along are still whole.
      for (const auto& c : kept) {
        if (!agrees(*c)) ++torn;
      }
    });
  }
  for (int i = 1; i <= kCommits; ++i) {
    ASSERT_FALSE(repo->Commit(base::Context(), [i](core::Capsule& c) {
      c.request_sequence = i;
      c.selected_login = "user-" + std::to_string(i);
      c.lease_spent.edit()["a"] = i;
      c.recovery_code.assign(static_cast<size_t>(i % 7), 'r');
      c.usage_batches.edit().resize(static_cast<size_t>(i % 3));
      return base::Error();
    }));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(repo->Current()->request_sequence, kCommits);
}

TYPED_TEST_P(RepositoryConformance, StoredRecordIsWhatAReaderOfTheBytesSees) {
  auto repo = this->Open();
  ASSERT_FALSE(repo->Commit(base::Context(), [](core::Capsule& c) {
    c.selected_login = "ro\xFF" "bin";                      // invalid UTF-8 from the system
    c.native_evidence.text = "{ \"boot\" : \"B\" }";       // raw text, not yet compact
    c.session.notice.key = "warning:5";
    c.session.notice.shown = true;                         // lives only in memory
    return base::Error();
  }));
  core::Capsule c = repo->Snapshot();
  EXPECT_EQ(c.selected_login, "ro\xEF\xBF\xBD" "bin");
  EXPECT_EQ(c.native_evidence.text, R"({"boot":"B"})");
  EXPECT_EQ(c.session.notice.key, "warning:5");
  EXPECT_FALSE(c.session.notice.shown);
}

TYPED_TEST_P(RepositoryConformance, UnencodableRecordIsRefused) {
  auto repo = this->Open();
  const std::string before = BodyOf(repo->Snapshot());
  base::Error err = repo->Commit(base::Context(), [](core::Capsule& c) {
    c.native_evidence.text = "{\"truncated\":";
    return base::Error();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(BodyOf(repo->Snapshot()), before);
}

TYPED_TEST_P(RepositoryConformance, JournalBytesIsTheSizeOfTheStoredRecord) {
  auto repo = this->Open();
  ASSERT_FALSE(repo->Commit(base::Context(), [](core::Capsule& c) {
    c.recovery_code = "enrollment_revoked";
    return base::Error();
  }));
  base::Result<std::string> body = core::EncodeCapsule(repo->Snapshot());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(core::JournalBytes(*repo), static_cast<int64_t>(core::IndentCapsule(*body).size()));
}

TYPED_TEST_P(RepositoryConformance, FailedWriteIsLatchedByCommitButNotByCommitReport) {
  static const base::Error disk_full = base::New("no space left on device");
  {
    auto repo = this->Open();
    if (!this->harness_.FailNextWrite(*repo, disk_full)) GTEST_SKIP() << "no write fault injection";
    const std::string before = BodyOf(repo->Snapshot());
    base::Error err = repo->Commit(base::Context(), [](core::Capsule& c) {
      c.selected_login = "changed";
      return base::Error();
    });
    EXPECT_TRUE(base::Is(err, disk_full)) << err.Message();
    EXPECT_EQ(BodyOf(repo->Snapshot()), before);
    // Later commits fail too, while the last good state stays readable.
    EXPECT_TRUE(repo->Commit(base::Context(), [](core::Capsule& c) {
      c.selected_login = "later";
      return base::Error();
    }));
    EXPECT_EQ(BodyOf(repo->Snapshot()), before);
  }
  {
    auto repo = this->Open();
    ASSERT_TRUE(this->harness_.FailNextWrite(*repo, disk_full));
    base::Error err = core::CommitReport(*repo, base::Context(), [](core::Capsule& c) {
      c.session.warning_report = "2026-11-20/allowance";
      return base::Error();
    });
    EXPECT_TRUE(base::Is(err, disk_full)) << err.Message();
    EXPECT_EQ(repo->Snapshot().session.warning_report, "");
    EXPECT_FALSE(repo->Commit(base::Context(), [](core::Capsule& c) {
      c.selected_login = "later";
      return base::Error();
    }));
    EXPECT_EQ(repo->Snapshot().selected_login, "later");
  }
}

REGISTER_TYPED_TEST_SUITE_P(RepositoryConformance, SnapshotIsADeepCopyThatKeepsAbsentAndEmptyApart,
                            CommitRunsOnTheLastRecordAndStoresBeforeReturning,
                            ChangeErrorIsReturnedAsItIsWithNothingStored, RecordBeyondTheAllowanceIsJournalFull,
                            TrustKeysNeverChange, EndedContextStoresNothing, WaitingForTheTurnEndsWithTheContext,
                            CommitsNeverInterleave, StoredRecordIsWhatAReaderOfTheBytesSees,
                            UnencodableRecordIsRefused, JournalBytesIsTheSizeOfTheStoredRecord,
                            FailedWriteIsLatchedByCommitButNotByCommitReport,
                            CurrentIsTheLastRecordAndAHeldOneNeverChanges, RefusedCommitLeavesCurrentAsItWas,
                            ReadersDuringCommitsSeeWholeRecordsThatStayPut);

}  // namespace tavmin::testing
