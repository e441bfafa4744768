/*
 * Drives a FilterHarness with scripted providers and checks what it records, counts and reports.
 * The table test builds a fresh harness for each case; its factory runs inside the constructor and
 * leaves the test a pointer to the provider. A flow is offered before its bytes are sent, since
 * the harness ignores bytes for an unknown flow and reports a fault. Sends and ends return with
 * their deliveries done, while updates are only queued and need settle before the results are
 * read. Two further tests cover start and stop, and an update made from another thread under the
 * provider's own lock.
 */
#include "sim/ne/harness.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavmin::sim::ne {
namespace {

using Answer = std::function<DataVerdict(FlowDirection, uint64_t offset, size_t size)>;

// A provider that answers by the test's rules and lets the test call updateFlow.
class Scripted final : public FilterDataProvider {
 public:
  using FilterDataProvider::FilterDataProvider;

  NewFlowVerdict newFlow = NewFlowVerdict::allow();
  // Must be set before a filtered direction gets bytes, because calling an empty std::function
  // throws. It may stay empty while newFlow allows or drops, as no chunk is delivered then.
  Answer data;
  DataVerdict completion = DataVerdict::allow();
  bool updateInsideCallback = false;

  void update(const FlowRef& flow, DataVerdict v, FlowDirection d) { updateFlow(flow, v, d); }

  void startFilter(ErrorCompletion done) override {
    // The harness answers done from its delivery thread, so start has to wait for it; a refused
    // submission leaves no settings behind.
    applySettings(FilterSettings({}, FilterAction::kFilterData), std::move(done));
  }
  void stopFilter(StopReason, std::function<void()> done) override { done(); }
  NewFlowVerdict handleNewFlow(const FlowRef&) override { return newFlow; }
  DataVerdict handleInboundDataFromFlow(const FlowRef& f, uint64_t off, std::span<const uint8_t> b) override {
    return answer(f, FlowDirection::kInbound, off, b.size());
  }
  DataVerdict handleOutboundDataFromFlow(const FlowRef& f, uint64_t off, std::span<const uint8_t> b) override {
    return answer(f, FlowDirection::kOutbound, off, b.size());
  }
  DataVerdict handleInboundDataCompleteForFlow(const FlowRef&) override { return completion; }
  DataVerdict handleOutboundDataCompleteForFlow(const FlowRef&) override { return completion; }

 private:
  // With updateInsideCallback the update is recorded before the chunk it interrupts, since the
  // chunk's record is written only after the callback returns. The update changes nothing, because
  // the direction is still being delivered; the returned verdict decides.
  DataVerdict answer(const FlowRef& f, FlowDirection d, uint64_t off, size_t size) {
    if (updateInsideCallback) updateFlow(f, DataVerdict::allow(), d);
    return data(d, off, size);
  }
};

// A chunk reads as direction, offset+size and verdict: "out 40+100 passPeek(100, 100)" is 100
// outbound bytes from offset 40. The newFlow verdict is set only in kNewFlow records and data only
// in the other kinds, so each case reads the one that is there.
std::string Text(const FilterHarness::Record& r) {
  const std::string dir = r.direction == FlowDirection::kInbound ? "in" : "out";
  switch (r.kind) {
    case FilterHarness::Record::Kind::kNewFlow:
      return "new " + r.newFlow->text();
    case FilterHarness::Record::Kind::kData:
      return dir + " " + std::to_string(r.offset) + "+" + std::to_string(r.size) + " " + r.data->text();
    case FilterHarness::Record::Kind::kComplete:
      return dir + " complete " + r.data->text();
    case FilterHarness::Record::Kind::kUpdate:
      return "update " + dir + " " + r.data->text();
  }
  return "";
}

// The count n matters only to kSend and the verdict only to kUpdate.
struct Step {
  enum Op { kSend, kEnd, kUpdate } op;
  FlowDirection dir = FlowDirection::kOutbound;
  size_t n = 0;
  DataVerdict verdict = DataVerdict::allow();
};
Step Send(size_t n, FlowDirection d = FlowDirection::kOutbound) { return {Step::kSend, d, n}; }
Step End(FlowDirection d = FlowDirection::kOutbound) { return {Step::kEnd, d}; }
Step Update(DataVerdict v) { return {Step::kUpdate, FlowDirection::kOutbound, 0, v}; }

using Ledger = FilterHarness::Ledger;

struct Case {
  const char* name;
  NewFlowVerdict newFlow;
  Answer data;
  DataVerdict completion;
  std::vector<Step> steps;
  std::vector<std::string> records;  // after "new ..."
  // Ledger values stand in the order sent, passed, held, dropped, and out comes before in.
  Ledger out;
  Ledger in;
  // The number of faults must match exactly, so an empty list also asserts that none occurred.
  std::vector<std::string> faults;  // each a part of one fault, in order
  bool updateInsideCallback = false;
};

// Passes the whole chunk and asks for 100 more. After Send(40) passes, Send(60) leaves 60 waiting;
// Send(50) makes 110, so 100 go from offset 40 and the last 10 wait for the end.
DataVerdict PassAll(FlowDirection, uint64_t, size_t size) { return DataVerdict::passPeek(size, 100); }

TEST(FilterHarnessTest, DeliversByTheVerdicts) {
  const NewFlowVerdict outOnly = NewFlowVerdict::filterData(false, 0, true, 100);
  const Case cases[] = {
      {"pass-and-peek over several chunks: the next comes once the peek count exists or the end",
       outOnly, PassAll, DataVerdict::allow(),
       {Send(40), Send(60), Send(50), End()},
       {"out 0+40 passPeek(40, 100)", "out 40+100 passPeek(100, 100)", "out 140+10 passPeek(10, 100)",
        "out complete allow"},
       {150, 150, 0, 0}, {}, {}},
      {"a hold re-delivers from offset 0 once its count exists",
       outOnly,
       [](FlowDirection, uint64_t off, size_t size) {
         // At 10 bytes this holds for 30. The second send makes only 20, so nothing comes; the
         // third makes 35 and exactly 30 are shown. The other 5 fall short of the next peek of 100
         // and come when the direction ends.
         return off == 0 && size < 30 ? DataVerdict::passPeek(0, 30) : DataVerdict::passPeek(size, 100);
       },
       DataVerdict::allow(),
       {Send(10), Send(10), Send(15), End()},
       {"out 0+10 passPeek(0, 30)", "out 0+30 passPeek(30, 100)", "out 30+5 passPeek(5, 100)", "out complete allow"},
       {35, 35, 0, 0}, {}, {}},
      {"an allowed direction passes the rest unseen and gets no completion",
       outOnly, [](FlowDirection, uint64_t, size_t) { return DataVerdict::allow(); }, DataVerdict::drop(),
       {Send(10), Send(20), End(), Send(5, FlowDirection::kInbound)},
       {"out 0+10 allow"},
       {30, 30, 0, 0}, {5, 5, 0, 0}, {}},
      {"a completion that drops closes the flow with the bytes it held",
       outOnly,
       [](FlowDirection, uint64_t off, size_t) {
         // Of 40 bytes 20 pass, and the other 20 are shown again only at the end, being fewer than
         // 100. Holding them then cannot bring more, so the completion follows, and its drop turns
         // the 20 held bytes into dropped ones.
         return off == 0 ? DataVerdict::passPeek(20, 100) : DataVerdict::passPeek(0, 100);
       },
       DataVerdict::drop(),
       {Send(5, FlowDirection::kInbound), Send(40), End()},
       {"out 0+40 passPeek(20, 100)", "out 20+20 passPeek(0, 100)", "out complete drop"},
       {40, 20, 0, 20}, {5, 5, 0, 0}, {}},
      {"both directions, each completed once",
       NewFlowVerdict::filterData(true, 8, true, 100), PassAll, DataVerdict::allow(),
       {Send(20, FlowDirection::kInbound), Send(3), End(FlowDirection::kInbound), End()},
       {"in 0+8 passPeek(8, 100)", "out 0+3 passPeek(3, 100)", "in 8+12 passPeek(12, 100)", "in complete allow",
        "out complete allow"},
       {3, 3, 0, 0}, {20, 20, 0, 0}, {}},
      {"an update releases a held prefix with its bytes passed",
       outOnly, [](FlowDirection, uint64_t, size_t size) { return DataVerdict::passPeek(0, size + 500); },
       DataVerdict::allow(),
       {Send(100), Update(DataVerdict::passPeek(100, 64)), Send(64)},
       {"out 0+100 passPeek(0, 600)", "update out passPeek(100, 64)", "out 100+64 passPeek(0, 564)"},
       {164, 100, 64, 0}, {}, {}},
      {"a drop mid-stream: the ledgers add up and later bytes are a fault",
       outOnly,
       [](FlowDirection, uint64_t off, size_t size) {
         // The second chunk is 50 of the 70 waiting bytes, yet the drop counts all 70, including
         // the 20 never shown. The refused Send(1) is not added to the sent count.
         return off == 0 ? DataVerdict::passPeek(size, 50) : DataVerdict::drop();
       },
       DataVerdict::allow(),
       {Send(50), Send(70), Send(1)},
       {"out 0+50 passPeek(50, 50)", "out 50+50 drop"},
       {120, 50, 0, 70}, {}, {"bytes after the flow was dropped"}},
      {"a new flow that drops: nothing is delivered",
       NewFlowVerdict::drop(), PassAll, DataVerdict::allow(), {Send(1)}, {}, {}, {}, {"bytes after the flow was dropped"}},
      {"ending a direction twice is a fault; its completion comes once",
       outOnly, PassAll, DataVerdict::allow(), {Send(10), End(), End()},
       {"out 0+10 passPeek(10, 100)", "out complete allow"}, {10, 10, 0, 0}, {}, {"ended twice"}},
      {"a hold that can never grow at the end goes to the completion",
       outOnly, [](FlowDirection, uint64_t, size_t size) { return DataVerdict::passPeek(0, size + 1); },
       DataVerdict::drop(), {Send(10), End()},
       {"out 0+10 passPeek(0, 11)", "out complete drop"}, {10, 0, 0, 10}, {}, {}},
      {"provider faults: passing unseen bytes, holding for what it saw, pass-and-peek at completion",
       outOnly,
       [](FlowDirection, uint64_t off, size_t size) {
         // passPeek(15, 4) is cut to the 10 bytes shown. Then passPeek(0, 2) on a 4-byte chunk is
         // raised to a hold for 5, which the end makes hopeless, so the completion comes and its
         // passPeek is taken as allow: all 14 pass.
         return off == 0 ? DataVerdict::passPeek(size + 5, 4) : DataVerdict::passPeek(0, 2);
       },
       DataVerdict::passPeek(1, 1), {Send(10), Send(4), End()},
       {"out 0+10 passPeek(15, 4)", "out 10+4 passPeek(0, 2)", "out complete passPeek(1, 1)"},
       {14, 14, 0, 0}, {},
       {"passes bytes it was not shown", "holds for no more than it was shown", "a completion answered"}},
      {"an update from inside a callback is caught",
       outOnly, PassAll, DataVerdict::allow(), {Send(10)},
       {"update out allow", "out 0+10 passPeek(10, 100)"}, {10, 10, 0, 0}, {}, {"from inside a provider callback"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by the factory while the harness is being constructed, so it is usable as soon as the
    // constructor returns.
    std::shared_ptr<Scripted> scripted;
    FilterHarness harness(
        [&](const Environment& env) {
          scripted = std::make_shared<Scripted>(env);
          scripted->newFlow = c.newFlow;
          scripted->data = c.data;
          scripted->completion = c.completion;
          scripted->updateInsideCallback = c.updateInsideCallback;
          return scripted;
        },
        {});
    auto flow = std::make_shared<SocketFlow>();
    flow->identifier[15] = 7;
    EXPECT_EQ(harness.offer(flow), c.newFlow);
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Step::kSend:
          harness.send(flow, s.dir, std::string(s.n, 'x'));
          break;
        case Step::kEnd:
          harness.end(flow, s.dir);
          break;
        case Step::kUpdate:
          // Runs on the test's thread, outside a callback, so it is no fault. In the held-prefix
          // case passPeek(100, 64) moves the waiting offset from 0 to 100, and the next chunk
          // needs 64 bytes from there.
          scripted->update(flow, s.verdict, s.dir);
          harness.settle();
          break;
      }
    }
    std::vector<std::string> got;
    for (const auto& r : harness.records()) got.push_back(Text(r));
    std::vector<std::string> want{"new " + c.newFlow.text()};
    want.insert(want.end(), c.records.begin(), c.records.end());
    // Compares the whole sequence, so a missing, extra or reordered delivery fails, including the
    // interleaving of the two directions.
    EXPECT_EQ(got, want);
    EXPECT_EQ(harness.ledger(flow->identifier, FlowDirection::kOutbound), c.out);
    EXPECT_EQ(harness.ledger(flow->identifier, FlowDirection::kInbound), c.in);
    const Ledger all = harness.ledger(flow->identifier, FlowDirection::kAny);
    EXPECT_EQ(all.passed + all.held + all.dropped, all.sent);
    const std::vector<std::string> faults = harness.faults();
    // Guards the indexing below; a mismatch leaves the test function, so later cases do not run.
    ASSERT_EQ(faults.size(), c.faults.size()) << ::testing::PrintToString(faults);
    for (size_t i = 0; i < faults.size(); ++i) EXPECT_NE(faults[i].find(c.faults[i]), std::string::npos) << faults[i];
  }
}

TEST(FilterHarnessTest, StartsWithTheSystemsAnswerAndStops) {
  for (const std::optional<Error>& answer : {std::optional<Error>(), std::optional<Error>(Error{"NEFilterErrorDomain", 5})}) {
    FilterHarness::Options options;
    options.settingsError = answer;
    // The harness may call this with its mutex held, so it only reports the failure and touches
    // nothing of the harness.
    options.fault = [](const std::string& m) { ADD_FAILURE() << m; };
    FilterHarness harness([](const Environment& env) { return std::make_shared<Scripted>(env); }, options);
    EXPECT_EQ(harness.start(), answer);
    // Settings are stored only when the submission is accepted.
    EXPECT_EQ(harness.settings().has_value(), !answer);
    if (!answer) {
      EXPECT_EQ(*harness.settings(), FilterSettings({}, FilterAction::kFilterData));
    }
    // Also runs after a refused start, where there are no settings to remove.
    harness.stop();
    EXPECT_FALSE(harness.settings());
  }
}

// The provider's lock is held while it calls updateFlow, as a timer handler on another thread
// does; the harness must act on the update later, never by calling back in.
TEST(FilterHarnessTest, AnUpdateUnderTheProvidersLockDoesNotReenter) {
  // The mutex is not recursive, and both release and the outbound handler take it. A harness that
  // delivered from inside updateFlow would lock it twice on one thread.
  struct Locking final : FilterDataProvider {
    using FilterDataProvider::FilterDataProvider;
    std::mutex mu;
    void release(const FlowRef& f) {
      std::lock_guard lock(mu);
      updateFlow(f, DataVerdict::passPeek(10, 10), FlowDirection::kOutbound);
    }
    void startFilter(ErrorCompletion done) override { done(std::nullopt); }
    void stopFilter(StopReason, std::function<void()> done) override { done(); }
    NewFlowVerdict handleNewFlow(const FlowRef&) override { return NewFlowVerdict::filterData(false, 0, true, 64); }
    DataVerdict handleInboundDataFromFlow(const FlowRef&, uint64_t, std::span<const uint8_t>) override {
      return DataVerdict::allow();
    }
    DataVerdict handleOutboundDataFromFlow(const FlowRef&, uint64_t off, std::span<const uint8_t> b) override {
      std::lock_guard lock(mu);
      // Only 30 bytes are ever sent, so the hold for 64 cannot end by itself; the update has to
      // release it.
      return off == 0 ? DataVerdict::passPeek(0, 64) : DataVerdict::passPeek(b.size(), 10);
    }
    DataVerdict handleInboundDataCompleteForFlow(const FlowRef&) override { return DataVerdict::allow(); }
    DataVerdict handleOutboundDataCompleteForFlow(const FlowRef&) override { return DataVerdict::allow(); }
  };
  std::shared_ptr<Locking> provider;
  FilterHarness::Options options;
  options.fault = [](const std::string& m) { ADD_FAILURE() << m; };
  FilterHarness harness(
      [&](const Environment& env) {
        provider = std::make_shared<Locking>(env);
        return provider;
      },
      options);
  auto flow = std::make_shared<SocketFlow>();
  harness.offer(flow);
  harness.send(flow, FlowDirection::kOutbound, std::string(30, 'a'));
  std::thread timer([&] { provider->release(flow); });
  // Joining first ensures the update has been queued before settle takes its turn on the delivery
  // thread.
  timer.join();
  harness.settle();
  // Released: 10 passed, and the rest delivered 10 at a time, as the update asked.
  const auto records = harness.records();
  // The new flow, the held 0+30 chunk, the update and two chunks of 10; the size check also guards
  // the indexing below.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(Text(records[2]), "update out passPeek(10, 10)");
  EXPECT_EQ(Text(records[3]), "out 10+10 passPeek(10, 10)");
  EXPECT_EQ(Text(records[4]), "out 20+10 passPeek(10, 10)");
  EXPECT_EQ(harness.ledger(flow->identifier, FlowDirection::kOutbound), (Ledger{30, 30, 0, 0}));
}

}  // namespace
}  // namespace tavmin::sim::ne
