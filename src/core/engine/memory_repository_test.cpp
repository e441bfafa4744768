// The in-memory repository that engine tests use must behave as every repository does.

#include "testing/memory_repository.h"

#include "testing/repository_conformance.h"

namespace tavmin::testing {
namespace {

struct MemoryHarness {
  std::unique_ptr<core::Repository> Open(const core::Capsule& initial) {
    auto repo = std::make_unique<MemoryRepository>(initial);
    repo->SetJournalLimit(JournalLimit());
    return repo;
  }
  int64_t JournalLimit() const { return 64 * 1024; }
  bool FailNextWrite(core::Repository& repo, base::Error err) {
    static_cast<MemoryRepository&>(repo).FailNextWrite(std::move(err));
    return true;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, RepositoryConformance, ::testing::Types<MemoryHarness>);

TEST(MemoryRepositoryTest, NeverRefusesASizeTheRecordAlreadyHas) {
  core::Capsule big = ConformanceRecord();
  big.recovery_code.assign(10'000, 'x');
  MemoryRepository repo(big);
  repo.SetJournalLimit(1'000);
  // Shrinking and keeping the size are fine; growing past both the limit and the size is not.
  EXPECT_FALSE(repo.Commit(base::Context(), [](core::Capsule& c) {
    c.recovery_code.assign(9'000, 'y');
    return base::Error();
  }));
  EXPECT_FALSE(repo.Commit(base::Context(), [](core::Capsule& c) {
    c.recovery_code.assign(9'000, 'z');
    return base::Error();
  }));
  EXPECT_TRUE(base::Is(repo.Commit(base::Context(), [](core::Capsule& c) {
    c.recovery_code.assign(9'001, 'z');
    return base::Error();
  }), core::ErrJournalFull()));
  EXPECT_EQ(repo.Writes(), 2);
}

}  // namespace
}  // namespace tavmin::testing
