#pragma once
// FilterHarness plays the system for one content-filter provider: tests script flows through it,
// and the extension process's flow hook feeds it real ones.
//
// It constructs the provider, starts it (the settings it submits are accepted, or refused with the
// error the harness was given), stops it, offers new flows and delivers each filtered direction's
// bytes by the verdicts:
// - the first chunk of a direction comes with its first bytes, at most the new-flow verdict's peek
//   count of them;
// - passPeek(p, k) passes p of the bytes just delivered; the next chunk (k bytes from there) comes
//   once k more bytes exist or the direction has ended, with what is left;
// - passPeek(0, n) therefore holds the chunk: it comes again from the same offset once n bytes
//   exist. Asking for no more than was delivered is a fault (the hold could never end);
// - allow passes the rest of the direction unseen; drop closes the flow, both directions;
// - once an ended direction has nothing left to deliver (or a hold can never grow), the provider
//   gets that direction's completion, exactly once, and answers allow or drop.
// updateFlow answers for a direction that waits: its pass-and-peek counts from the offset the
// direction waits at. The harness acts on it later, on its delivery thread, never from inside
// updateFlow: the provider calls it with its own lock held.
//
// Every verdict and update is recorded, and each direction keeps a ledger: the bytes sent are
// passed, held (delivered or waiting, not yet judged) or dropped. Breaking the rules is a fault,
// reported to the fault handler (a test makes it fail the test) and kept: a script sending bytes
// after a drop or after a direction's end, ending a direction twice, a provider passing bytes it
// was never shown, answering a completion with pass-and-peek, calling updateFlow from inside one
// of its callbacks, or calling into the system from a callback.
//
// Provider callbacks for flows run on the harness's delivery thread, one at a time; start and
// stop run on the caller's thread. The harness's methods may be called from any thread but not
// from a provider callback.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/ne/provider.h"

namespace tavmin::sim::ne {

class FilterHarness {
 public:
  struct Options {
    Environment environment;
    // The system's answer to submitted settings; nullopt accepts them.
    std::optional<Error> settingsError;
    // Called on any thread for each fault, which is kept as well; it must not call the harness.
    std::function<void(const std::string&)> fault;
    // How long start and stop wait for the provider's completion before that is a fault.
    std::chrono::milliseconds completionLimit{10000};
    // Keep the records; a feed that runs for long turns this off.
    bool record = true;
    // Real traffic: a chunk comes as soon as bytes are there, whatever the peek count asked (a
    // peer may never send as many), except while a direction is held by passPeek(0, n).
    bool eager = false;
  };

  struct Ledger {
    uint64_t sent = 0;
    uint64_t passed = 0;
    uint64_t held = 0;
    uint64_t dropped = 0;
    friend bool operator==(const Ledger&, const Ledger&) = default;
  };

  struct Record {
    enum class Kind { kNewFlow, kData, kComplete, kUpdate };
    Kind kind = Kind::kNewFlow;
    UUID flow{};
    FlowDirection direction = FlowDirection::kAny;
    uint64_t offset = 0;  // kData
    uint64_t size = 0;    // kData
    std::optional<NewFlowVerdict> newFlow;
    std::optional<DataVerdict> data;
  };

  explicit FilterHarness(const FilterFactory& factory);
  FilterHarness(const FilterFactory& factory, Options options);
  ~FilterHarness();
  FilterHarness(const FilterHarness&) = delete;
  FilterHarness& operator=(const FilterHarness&) = delete;

  FilterDataProvider& provider() const;

  // startFilter; the error its completion handler gave (nullopt: started).
  std::optional<Error> start();
  void stop(StopReason reason = StopReason::kUserInitiated);
  // The settings in force: accepted and not removed.
  std::optional<FilterSettings> settings() const;

  // handleNewFlow and what it answered. A flow's identifier must be new.
  NewFlowVerdict offer(const FlowRef& flow);
  // Bytes arriving in a direction, delivered as far as the verdicts let them.
  void send(const FlowRef& flow, FlowDirection direction, std::string_view bytes);
  // The direction ends; its remaining bytes are delivered, then its completion.
  void end(const FlowRef& flow, FlowDirection direction);
  // Waits until the deliveries that updates made possible have run.
  void settle();

  Ledger ledger(const UUID& flow, FlowDirection direction) const;  // kAny: both directions
  // How a direction stands: nullopt while it is judged, else allow or drop.
  std::optional<DataVerdict::Kind> decided(const UUID& flow, FlowDirection direction) const;
  // The flow leaves the harness (its connection is gone); its records stay.
  void forget(const UUID& flow);
  std::vector<Record> records() const;
  std::vector<std::string> faults() const;

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tavmin::sim::ne
