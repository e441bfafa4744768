/*
 * Checks when an inventory may be left out of a sync, what the digest and the canonical form tell
 * apart, and which capabilities depend on the website filter. The report tests keep one capsule
 * and move it by hand between calls to unchanged(), since its request sequence and last sync are
 * what turn an offer into an accepted inventory. Their order of calls therefore matters: each
 * expectation builds on the state left by the previous one.
 */
#include "macagent/inventory.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"

namespace tavmin::macagent {
namespace {

// The id also serves as bundle id and in the path, so two entries with one id differ by name
// alone. It is read several times and so is not moved; the publisher is absent.
wire::InventoryApplication App(std::string id, std::string name) {
  return wire::InventoryApplication{id, std::move(name), id, "/Applications/" + id + ".app", std::nullopt};
}

wire::Inventory Inv(std::vector<wire::InventoryApplication> apps) {
  wire::Inventory inv;
  inv.revision = 1;
  inv.applications = std::move(apps);
  return inv;
}

// Sequence 7 is the starting point: a first offer is recorded at 7 and is accepted only at 8.
core::Capsule State() {
  core::Capsule c;
  c.store_incarnation = "0190a000-0000-7000-8000-0000000000aa";
  c.enrollment.enrollment_id = "0190a000-0000-7000-8000-0000000000bb";
  c.request_sequence = 7;
  c.last_sync = base::Time::Parse("2026-01-05T09:00:00Z").value();
  return c;
}

// The runtime's sync: the request goes out with the sequence and the answer records the time.
void Exchange(core::Capsule& c) {
  c.request_sequence += 1;
  c.last_sync = c.last_sync.Add(std::chrono::seconds(30));
}

TEST(InventoryReports, AnInventoryTheControllerHoldsIsLeftOut) {
  inventoryReports reports;
  core::Capsule c = State();
  // Two entries share the id "a", so the order within the id has to come from the name.
  const wire::Inventory first = Inv({App("b", "B"), App("a", "A2"), App("a", "A1")});
  const wire::Inventory reordered = Inv({App("a", "A1"), App("b", "B"), App("a", "A2")});
  EXPECT_EQ(reports.unchanged(c, first).value(), false);
  Exchange(c);
  // Both lists sort to A1, A2, B and give one digest. The sequence went from 7 to 8 and the time
  // moved, so the offer is accepted in this same call.
  EXPECT_EQ(reports.unchanged(c, reordered).value(), true);
  // Still held at the next exchanges.
  Exchange(c);
  // No offer is open now; the accepted digest answers by itself.
  EXPECT_EQ(reports.unchanged(c, first).value(), true);
  // A change is offered in full, and is held once its exchange completed.
  const wire::Inventory changed = Inv({App("a", "A1")});
  // This offer is recorded at sequence 9, and the exchange below brings the 10 that it needs.
  EXPECT_EQ(reports.unchanged(c, changed).value(), false);
  Exchange(c);
  EXPECT_EQ(reports.unchanged(c, changed).value(), true);
}

// Each case breaks one half of the acceptance rule. With the offer made at 7, the second call sees
// 7, 8 with the old time, or 9, and none of these accepts it.
TEST(InventoryReports, AnExchangeThatDidNotCompleteOffersAgain) {
  const wire::Inventory inv = Inv({App("a", "A")});
  const struct {
    const char* name;
    int sequence_step;
    bool sync_time_changes;
  } cases[] = {
      {"sequence unchanged", 0, true},
      {"sync time unchanged", 1, false},
      {"sequence moved by two", 2, true},
  };
  for (const auto& k : cases) {
    // A new object for each case, so that no offer or accepted digest carries over.
    inventoryReports reports;
    core::Capsule c = State();
    EXPECT_FALSE(reports.unchanged(c, inv).value()) << k.name;
    c.request_sequence += k.sequence_step;
    if (k.sync_time_changes) c.last_sync = c.last_sync.Add(std::chrono::seconds(1));
    EXPECT_FALSE(reports.unchanged(c, inv).value()) << k.name;
  }
}

TEST(InventoryReports, APendingEnvelopeAlwaysGetsTheFullInventory) {
  inventoryReports reports;
  core::Capsule c = State();
  const wire::Inventory inv = Inv({App("a", "A")});
  EXPECT_FALSE(reports.unchanged(c, inv).value());
  Exchange(c);
  // The exchange has already moved the capsule to sequence 8, so without the pending envelope the
  // next call would answer true.
  c.pending = core::Pending{};
  EXPECT_FALSE(reports.unchanged(c, inv).value());
  // Asked twice to show that the first answer recorded nothing.
  EXPECT_FALSE(reports.unchanged(c, inv).value());
  // The offer survived the pending envelope.
  c.pending = std::nullopt;
  // The offer still stands at sequence 7. Had a pending call offered again at 8, this capsule
  // would not be one step ahead and the answer would be false.
  EXPECT_TRUE(reports.unchanged(c, inv).value());
}

TEST(InventoryReports, RequiredForgetsWhatTheControllerHolds) {
  inventoryReports reports;
  core::Capsule c = State();
  const wire::Inventory inv = Inv({App("a", "A")});
  EXPECT_FALSE(reports.unchanged(c, inv).value());
  Exchange(c);
  // Called while the offer is one check away from being accepted: the exchange is done, but
  // unchanged() has not seen it yet.
  reports.required();
  EXPECT_FALSE(reports.unchanged(c, inv).value());
  Exchange(c);
  // The offer made after the reset was recorded at 8 and is accepted at 9.
  EXPECT_TRUE(reports.unchanged(c, inv).value());
  // This time an accepted digest is forgotten, not an open offer.
  reports.required();
  EXPECT_FALSE(reports.unchanged(c, inv).value());
}

TEST(InventoryReports, TheDigestBindsTheEnrollment) {
  inventoryReports reports;
  core::Capsule c = State();
  const wire::Inventory inv = Inv({App("a", "A")});
  EXPECT_FALSE(reports.unchanged(c, inv).value());
  Exchange(c);
  // The exchange completed, so the old digest is accepted, but the same inventory under another
  // enrollment has a different digest and is offered anew.
  c.enrollment.enrollment_id = "0190a000-0000-7000-8000-0000000000cc";
  EXPECT_FALSE(reports.unchanged(c, inv).value());
}

TEST(InventoryDigest, LengthPrefixedFields) {
  // The explicit length 15 (4+1, 4+2 and 4+0) keeps the zero bytes, at which a plain C string
  // would end. The literals are split because "\x01a" would be read as one hexadecimal escape.
  const std::string want = base::Sha256Hex(std::string("\0\0\0\x01" "a" "\0\0\0\x02" "bc" "\0\0\0\0", 15));
  EXPECT_EQ(inventoryDigest("a", "bc", ""), want);
  // Joined without lengths, both calls would hash "abc".
  EXPECT_NE(inventoryDigest("ab", "c", ""), want);
  EXPECT_EQ(want.size(), 64u);
}

TEST(InventoryDigest, CanonicalFormOrdersTheApplicationsAndTellsInventoriesApart) {
  const wire::Inventory inv = Inv({App("b", "B"), App("a", "Z"), App("a", "A")});
  const std::string canonical = canonicalInventory(inv).value();
  EXPECT_EQ(canonicalInventory(Inv({App("a", "A"), App("b", "B"), App("a", "Z")})).value(), canonical);
  // A one-letter name follows its length byte 1, which makes it findable. The expected order is
  // a/A, a/Z, b/B: Z comes before B because the id is compared before the name.
  EXPECT_LT(canonical.find("\x01" "A"), canonical.find("\x01" "Z"));
  EXPECT_LT(canonical.find("\x01" "Z"), canonical.find("\x01" "B"));
  EXPECT_EQ(inv.applications.front().native_id, "b");  // the caller's order is left alone

  // Field boundaries, absent and empty values, the revision and the accounts all count.
  wire::Inventory moved = Inv({App("ab", "c")});
  wire::Inventory shifted = Inv({App("a", "bc")});
  // With bundle id and path made equal to those of moved, only the boundary between id and name
  // differs: "ab","c" against "a","bc".
  shifted.applications[0].bundle_id = "ab";
  shifted.applications[0].path = "/Applications/ab.app";
  wire::Inventory absent = Inv({App("a", "A")});
  absent.applications[0].publisher = std::nullopt;
  wire::Inventory empty = absent;
  // An empty publisher adds a presence byte and a zero length, where the absent one adds only the
  // 0 byte.
  empty.applications[0].publisher = "";
  wire::Inventory revised = absent;
  // The revision and the account below reach the form through its JSON head, not through the
  // application fields.
  revised.revision = 2;
  wire::Inventory account = absent;
  wire::InventoryAccount login;
  login.native_identity.text = R"({"platform":"macos"})";
  account.accounts.push_back(login);
  const wire::Inventory all[] = {moved, shifted, absent, empty, revised, account};
  for (size_t i = 0; i < std::size(all); ++i) {
    // Starting at i + 1 compares each of the 15 pairs once and none with itself.
    for (size_t j = i + 1; j < std::size(all); ++j) {
      EXPECT_NE(canonicalInventory(all[i]).value(), canonicalInventory(all[j]).value()) << i << " " << j;
    }
  }
}

TEST(HostCapabilities, WithAndWithoutAWebsiteFilter) {
  wire::Capabilities base;
  base.revision = 1;
  base.platform = "macos";
  base.agent_version = "1.2.3";
  base.applications.mapping_version = "2026.11.1";
  // A value the host does not set itself, so that the test can see it kept without the filter and
  // replaced with it.
  base.websites.enforcement = "unsupported";

  const wire::Capabilities without = hostCapabilities(base, "26.1", "25B78", false);
  EXPECT_EQ(without.os_version, "26.1");
  EXPECT_EQ(without.os_build, "25B78");
  EXPECT_EQ(without.measurement, "foreground_unlocked");
  EXPECT_EQ(without.enforcement, "sign_out");
  EXPECT_EQ(without.tamper_signals,
            (std::vector<std::string>{"agent_stopped", "agent_uninstalled", "application_removed", "clock_changed",
                                      "desktop_helper_off", "extra_admin", "protected_bypass", "timezone_changed"}));
  EXPECT_EQ(without.limitations,
            (std::vector<std::string>{"preboot_unmanaged", "admin_tampering", "application_controls_v1_best_effort",
                                      "application_observer_partial", "website_filter_unavailable"}));
  EXPECT_EQ(without.applications.measurement, "partial");
  EXPECT_EQ(without.applications.enforcement, "quit_best_effort");
  // Fields the host does not fill come through from base unchanged.
  EXPECT_EQ(without.applications.mapping_version, "2026.11.1");
  EXPECT_EQ(without.websites.enforcement, "unsupported");
  EXPECT_EQ(without.agent_version, "1.2.3");

  const wire::Capabilities with = hostCapabilities(base, "26.1", "25B78", true);
  // The eight signals checked above and one more at the end.
  ASSERT_EQ(with.tamper_signals.size(), 9u);
  EXPECT_EQ(with.tamper_signals.back(), "protection_off");
  // Still five: the filter swaps the last limitation instead of adding one.
  EXPECT_EQ(with.limitations.size(), 5u);
  EXPECT_EQ(with.limitations.back(), "website_filter_partial");
  EXPECT_EQ(with.websites.enforcement, "system_filter");
}

}  // namespace
}  // namespace tavmin::macagent
