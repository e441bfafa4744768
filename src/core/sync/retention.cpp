#include "core/sync/retention.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "calendar/calendar.h"
#include "core/engine/status.h"
#include "wire/codec.h"
#include "wire/sync_request.h"

namespace tavmin::core {
namespace {

using View = std::string_view;

// Identifiers are time-ordered UUIDs that share their leading digits; their last 16 characters
// (random bits, or the distinct tail of a date) tell them apart, so hashing those alone is enough.
// Equal keys still compare whole.
size_t tailHash(View text) {
  const View tail = text.size() > 16 ? text.substr(text.size() - 16) : text;
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : tail) h = (h ^ c) * 1099511628211ull;
  // The table indexes by the low bits, which the multiplications above leave poorly mixed.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// Views (each with a view as its value) in one flat table with linear probing. Retention builds
// its sets afresh every second from a few hundred identifiers; a node-based table spends most of
// that time allocating.
class Views {
 public:
  explicit Views(size_t expected = 0) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity <<= 1;
    slots_.resize(capacity);
  }

  // Adds key with value; a key already present keeps its first value.
  void insert(View key, View value = {}) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(tailHash(key), key, value);
  }
  bool contains(View key) const { return find(key) != nullptr; }
  // The value of key, or null.
  const View* find(View key) const {
    const size_t hash = tailHash(key);
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.hash == hash && slot.key == key) return &slot.value;
    }
  }
  template <class F>
  void each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.used) f(slot.key, slot.value);
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    View key;
    View value;
    bool used = false;
  };

  void place(size_t hash, View key, View value) {
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = Slot{hash, key, value, true};
        ++size_;
        return;
      }
      if (slot.hash == hash && slot.key == key) return;
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.used) place(slot.hash, slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

constexpr nanoseconds kResultHorizon = std::chrono::hours(720);
constexpr int kWholeDays = 7;
constexpr int kTotalDays = 89;

// What one journalled envelope refers to.
struct BodyRefs {
  std::vector<std::string> usage_dates;
  std::vector<std::string> time_ids;
  std::vector<std::string> lease_request_ids;
  std::vector<std::string> lease_ids;
};

BodyRefs refsOf(const wire::SyncRequest& request) {
  BodyRefs refs;
  for (const wire::UsageBatch& batch : request.usage_batches) {
    for (const wire::UsageDay& day : batch.days) refs.usage_dates.push_back(day.local_date);
    for (const wire::Settlement& settlement : batch.settlements) refs.lease_ids.push_back(settlement.lease_id);
  }
  for (const wire::TimeRequest& req : request.time_requests) refs.time_ids.push_back(req.request_id);
  for (const wire::LeaseRequest& req : request.lease_requests) {
    refs.lease_request_ids.push_back(req.request_id);
    if (req.previous_lease_id) refs.lease_ids.push_back(*req.previous_lease_id);
  }
  return refs;
}

// The references of recently seen envelopes. Decoding a stored body costs milliseconds and
// retention runs every second against the same one or two bodies; prepare journals every body
// with its own digest, so the digest and length name a body's references.
class RefCache {
 public:
  base::Result<std::shared_ptr<const BodyRefs>> Get(const Pending& pending) {
    const std::size_t length = pending.body.size();
    {
      std::lock_guard lock(mu_);
      for (const Entry& entry : entries_) {
        if (entry.refs && entry.length == length && entry.digest == pending.digest) return entry.refs;
      }
    }
    wire::SyncRequest request;
    const View body(reinterpret_cast<const char*>(pending.body.data()), length);
    if (base::Error err = wire::Decode("SyncRequest", body, request)) {
      return base::Annotate("retention pending envelope", err);
    }
    auto refs = std::make_shared<const BodyRefs>(refsOf(request));
    std::lock_guard lock(mu_);
    entries_[next_] = Entry{pending.digest, length, refs};
    next_ = (next_ + 1) % entries_.size();
    return refs;
  }

 private:
  struct Entry {
    std::string digest;
    std::size_t length = 0;
    std::shared_ptr<const BodyRefs> refs;
  };
  std::mutex mu_;
  // pending and replaying, and the envelope that replaced one of them.
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

RefCache& refCache() {
  static RefCache cache;
  return cache;
}

// Removes key from a table the record may share with the committed one; the record gets a copy of
// its own only when the key is there.
template <class V>
void eraseShared(Shared<Table<V>>& table, const std::string& key) {
  if (table && table->count(key) != 0) table.edit().erase(key);
}

void addAll(Views& set, const std::vector<std::string>& values) {
  for (const std::string& value : values) set.insert(value);
}


}  // namespace

base::Error Retain(Capsule& s, const base::Time& now) {
  const std::string& zone_name = s.desired_state ? s.desired_state->timezone : s.enrollment.timezone;
  if (zone_name.empty() || now.IsZero()) return {};
  base::Result<calendar::Zone> zone = calendar::Location(zone_name);
  if (!zone.ok()) return zone.error();

  const calendar::Date today = calendar::LocalDate(*zone, now);
  const calendar::Date week_cut = calendar::AddDays(today, -kWholeDays);
  const calendar::Date day_cut = calendar::AddDays(today, -kTotalDays);
  const base::Time cutoff = now.Add(-kResultHorizon);

  // The sets hold views into the record and into the cached envelope references, so nothing is
  // removed from the record until every lookup is done (accounting days excepted: no set refers
  // to them).
  const size_t leases = s.lease_history ? s.lease_history->size() : 0;
  Views usage_dates;
  Views time_ids;
  Views lease_request_ids(2 * leases);
  Views lease_ids(2 * leases);
  if (s.usage_batches) {
    for (const wire::UsageBatch& batch : *s.usage_batches) {
      for (const wire::UsageDay& day : batch.days) usage_dates.insert(day.local_date);
      for (const wire::Settlement& settlement : batch.settlements) lease_ids.insert(settlement.lease_id);
    }
  }
  if (s.time_requests) {
    for (const wire::TimeRequest& req : *s.time_requests) time_ids.insert(req.request_id);
  }
  if (s.lease_requests) {
    for (const wire::LeaseRequest& req : *s.lease_requests) {
      lease_request_ids.insert(req.request_id);
      if (req.previous_lease_id) lease_ids.insert(*req.previous_lease_id);
    }
  }
  std::array<std::shared_ptr<const BodyRefs>, 2> journalled;
  const std::array<const Shared<Pending>*, 2> envelopes{&s.pending, &s.replaying};
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    if (!*envelopes[i]) continue;
    base::Result<std::shared_ptr<const BodyRefs>> refs = refCache().Get(**envelopes[i]);
    if (!refs.ok()) return refs.error();
    journalled[i] = std::move(*refs);
    addAll(usage_dates, journalled[i]->usage_dates);
    addAll(time_ids, journalled[i]->time_ids);
    addAll(lease_request_ids, journalled[i]->lease_request_ids);
    addAll(lease_ids, journalled[i]->lease_ids);
  }
  if (s.desired_state && s.lease_grants) {
    for (const wire::Credit& grant : *s.lease_grants) lease_ids.insert(grant.id);
  }

  // Accounting days the controller accepted and no queued or journalled batch still reports.
  // Nothing is edited that retention leaves as it was: an edit copies a table the committed record
  // still shares, and the encoding then has to look at the copy again.
  if (s.accounting.days) {
    enum class DayFate { kKept, kHoursDropped, kRemoved };
    auto fate = [&](const std::string& key, const DayTotal& day) {
      if (!day.accepted || usage_dates.contains(key)) return DayFate::kKept;
      base::Result<calendar::Date> date = calendar::ParseDate(key);
      if (!date.ok()) return DayFate::kKept;
      if (*date < day_cut) return DayFate::kRemoved;
      return *date < week_cut && day.hours ? DayFate::kHoursDropped : DayFate::kKept;
    };
    const bool changes = std::any_of(s.accounting.days->begin(), s.accounting.days->end(),
                                     [&](const auto& entry) { return fate(entry.first, entry.second) != DayFate::kKept; });
    if (changes) {
      DayTable& days = s.accounting.days.edit();
      for (auto it = days.begin(); it != days.end();) {
        const DayFate f = fate(it->first, it->second);
        if (f == DayFate::kRemoved) {
          it = days.erase(it);
          continue;
        }
        if (f == DayFate::kHoursDropped) it->second.hours.reset();
        ++it;
      }
    }
  }

  // Answers to requests for more time: kept while pending, queued, undated or recent.
  std::vector<bool> keep_result;
  if (s.time_request_results) {
    keep_result.reserve(s.time_request_results->size());
    for (const wire::TimeRequestResult& result : *s.time_request_results) {
      base::Time at;
      if (result.answered_at) {
        at = parse(*result.answered_at);
      } else if (result.expires_at) {
        at = parse(*result.expires_at);
      } else if (s.time_intents) {
        auto intent = s.time_intents->find(result.request_id);
        if (intent != s.time_intents->end()) at = parse(intent->second.created_at);
      }
      const bool keep = result.status == "pending" || time_ids.contains(result.request_id) || at.IsZero() ||
                        !at.Before(cutoff);
      if (keep) time_ids.insert(result.request_id);
      keep_result.push_back(keep);
    }
  }
  std::vector<std::string> stale_time_intents;
  if (s.time_intents) {
    for (const auto& [id, intent] : *s.time_intents) {
      if (time_ids.contains(id)) continue;
      base::Result<base::Time> created = base::Time::Parse(intent.created_at);
      if (created.ok() && created->Before(cutoff)) stale_time_intents.push_back(id);
    }
  }

  // The lease ledger's links between leases and the requests that produced them.
  Views request_of_lease(leases);
  Views lease_of_request(leases);
  auto link = [&](View lease, View request) {
    request_of_lease.insert(lease, request);
    lease_of_request.insert(request, lease);
  };
  if (s.lease_history) {
    for (const auto& [lease, entry] : *s.lease_history) {
      if (!entry.request_id.empty()) link(lease, entry.request_id);
      if (entry.settled_at.IsZero()) lease_ids.insert(lease);
    }
  }
  if (s.lease_results) {
    for (const wire::LeaseResult& result : *s.lease_results) {
      if (result.lease_id) link(*result.lease_id, result.request_id);
    }
  }
  // Today's newest settled lease stays, so the day's renewal chain can still be read.
  if (s.lease_history && s.lease_intents) {
    const std::string today_text = today.String();
    const std::string* newest = nullptr;
    for (const auto& [lease, entry] : *s.lease_history) {
      if (entry.settled_at.IsZero() || entry.request_id.empty()) continue;
      auto intent = s.lease_intents->find(entry.request_id);
      if (intent == s.lease_intents->end() || intent->second.local_date != today_text) continue;
      if (newest == nullptr || *newest < lease) newest = &lease;
    }
    if (newest != nullptr) lease_ids.insert(*newest);
  }
  // Exactly four passes, each reading one set whole and adding to the other.
  auto requests_of_leases = [&] {
    lease_ids.each([&](View lease, View) {
      if (const View* request = request_of_lease.find(lease)) lease_request_ids.insert(*request);
    });
  };
  requests_of_leases();
  if (s.lease_intents) {
    // Every intent of a request in the set, read from the intents' side: no key is built per lookup.
    for (const auto& [request, intent] : *s.lease_intents) {
      if (intent.previous_lease_id && lease_request_ids.contains(request)) lease_ids.insert(*intent.previous_lease_id);
    }
  }
  requests_of_leases();
  lease_request_ids.each([&](View request, View) {
    if (const View* lease = lease_of_request.find(request)) lease_ids.insert(*lease);
  });

  std::vector<std::string> stale_lease_intents;
  if (s.lease_intents) {
    for (const auto& [request, intent] : *s.lease_intents) {
      if (!lease_request_ids.contains(request)) stale_lease_intents.push_back(request);
    }
  }
  std::vector<std::string> stale_leases;
  if (s.lease_history) {
    for (const auto& [lease, entry] : *s.lease_history) {
      if (!entry.settled_at.IsZero() && !lease_ids.contains(lease)) stale_leases.push_back(lease);
    }
  }

  // Every lookup is done: remove.
  if (s.time_request_results && std::find(keep_result.begin(), keep_result.end(), false) != keep_result.end()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < keep_result.size(); ++i) {
      if (!keep_result[i]) continue;
      if (kept != i) s.time_request_results.edit()[kept] = std::move(s.time_request_results.edit()[i]);
      ++kept;
    }
    s.time_request_results.edit().resize(kept);
  }
  for (const std::string& id : stale_time_intents) {
    eraseShared(s.request_amounts, id);
    eraseShared(s.time_intents, id);
  }
  for (const std::string& request : stale_lease_intents) eraseShared(s.lease_intents, request);
  for (const std::string& lease : stale_leases) {
    eraseShared(s.lease_spent, lease);
    eraseShared(s.lease_closed, lease);
    s.lease_basis.erase(lease);
    eraseShared(s.lease_history, lease);
  }
  // Keys first, then the erasing: the first erase may give this record its own copy of the table,
  // where an iterator into the shared one means nothing.
  if (s.accounting_attribution) {
    std::vector<std::string> orphans;
    for (const auto& [date, attribution] : *s.accounting_attribution) {
      if (!s.accounting.days || s.accounting.days->count(date) == 0) orphans.push_back(date);
    }
    for (const std::string& date : orphans) eraseShared(s.accounting_attribution, date);
  }
  return {};
}

}  // namespace tavmin::core
