// "commit.json" and "target.json" are read back after crashes and disk damage. Whatever the bytes,
// both readers answer without a crash, and what they accept keeps its promises: a journal's aside
// is a bare old-sibling name of the state directory (it is joined to the parent and renamed), and
// a recovery target names a login only together with an identity.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/commit_journal.h"
#include "agent/startover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin::agent;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto journal = startover::DecodeCommitJournal(input, "state");
  if (journal.ok()) {
    if (journal->phase != "committing" && journal->phase != "erase") std::abort();
    if (journal->aside.find('/') != std::string_view::npos) std::abort();
    if (!startover::SiblingIndex("state", kOldKind, journal->aside)) std::abort();
  }

  auto target = startover::DecodeRecoveryTarget(input);
  if (target && target->first.selected_login.empty() != target->first.selected_identity.text.empty()) std::abort();
  return 0;
}
