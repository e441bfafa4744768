#include "sim/ne/harness.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "base/bytes.h"

namespace tavmin::sim::ne {
namespace {

// The harness whose provider callback this thread is inside, if any.
thread_local const void* tl_in_callback = nullptr;

struct CallbackScope {
  explicit CallbackScope(const void* h) : previous(std::exchange(tl_in_callback, h)) {}
  ~CallbackScope() { tl_in_callback = previous; }
  const void* previous;
};

enum class DirState { kOpen, kAllowed, kDropped };

// Offsets count from the direction's start; buf holds the bytes from base on, which are the only
// ones that can still be delivered, so a long flow keeps no more than its window. Only the delivery
// thread changes buf (sends, ends and deliveries all run there), so a chunk is handed to the
// provider in place.
struct Direction {
  uint64_t base = 0;
  std::string buf;
  bool ended = false;
  DirState state = DirState::kAllowed;
  uint64_t passed = 0;    // [0, passed) went through
  uint64_t next = 0;      // where the next chunk starts
  uint64_t want = 0;      // the peek count of the next chunk
  bool holding = false;   // the last verdict passed nothing: the next chunk waits for want bytes
  uint64_t seen_end = 0;  // end of the last delivered chunk
  uint64_t last_size = 0;
  bool delivered = false;  // a chunk has come
  bool delivering = false;
  bool completed = false;  // the completion was answered

  uint64_t size() const { return base + buf.size(); }
  void append(std::string_view bytes) {
    if (state == DirState::kOpen) buf.append(bytes);
    else base += bytes.size();
  }
  void forget(uint64_t upto) {
    buf.erase(0, upto - base);
    base = upto;
  }
  // What can no longer be delivered goes: everything once the direction is decided, else the
  // bytes before the next chunk, in steps large enough that the copying stays a small share.
  void trim() {
    if (state != DirState::kOpen) {
      forget(size());
    } else if (next == size() || (next - base >= 65536 && (next - base) * 2 >= buf.size())) {
      forget(next);
    }
  }
};

struct Flow {
  FlowRef ref;
  Direction in;
  Direction out;
};

const char* DirName(FlowDirection d) { return d == FlowDirection::kInbound ? "inbound" : "outbound"; }

std::string FlowName(const UUID& id) { return base::FormatUUID(id); }

}  // namespace

class FilterHarness::Core final : public FilterSystem {
 public:
  Core(Options options) : options_(std::move(options)), queue_(std::make_unique<SerialQueue>("ne.harness")) {}

  // --- FilterSystem

  void applySettings(const FilterDataProvider& /*provider*/, std::optional<FilterSettings> settings,
                     ErrorCompletion completion) override {
    std::optional<Error> answer;
    {
      std::lock_guard lock(mu_);
      if (closing_) answer = Error{std::string(kFilterErrorDomain), 1};
      else answer = options_.settingsError;
      if (!answer) settings_ = std::move(settings);
    }
    // The platform answers later, never on the caller's stack.
    post([completion = std::move(completion), answer] {
      if (completion) completion(answer);
    });
  }

  void updateFlow(const FilterDataProvider& /*provider*/, const FlowRef& flow, DataVerdict verdict,
                  FlowDirection direction) override {
    if (!flow) return;
    if (tl_in_callback == this) {
      fault("updateFlow for " + FlowName(flow->identifier) + " from inside a provider callback");
    }
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      record(Record{Record::Kind::kUpdate, flow->identifier, direction, 0, 0, std::nullopt, verdict});
      auto it = flows_.find(flow->identifier);
      if (it == flows_.end()) {
        faultLocked("updateFlow for unknown flow " + FlowName(flow->identifier));
        return;
      }
      for (FlowDirection d : {FlowDirection::kOutbound, FlowDirection::kInbound}) {
        if (direction != d && direction != FlowDirection::kAny) continue;
        Direction& dir = pick(it->second, d);
        // An allowed, dropped or completed direction has nothing to update; a direction under
        // judgement gets its answer from the callback under way.
        if (dir.state != DirState::kOpen || dir.completed || dir.delivering || !dir.delivered) continue;
        applyLocked(it->second, d, verdict, false);
      }
      ready_.insert(flow->identifier);
    }
    post([this] { pump(); });
  }

  // --- driving

  void post(std::function<void()> fn) {
    std::lock_guard lock(queue_mu_);
    if (queue_) queue_->async(std::move(fn));
  }

  // Runs fn on the delivery thread and waits; false when called from a callback.
  bool onQueue(const char* what, const std::function<void()>& fn) {
    if (tl_in_callback == this) {
      fault(std::string(what) + " called from inside a provider callback");
      return false;
    }
    SerialQueue* queue = nullptr;
    {
      std::lock_guard lock(queue_mu_);
      queue = queue_.get();
    }
    // Only the destructor removes the queue, and it never runs beside a caller of this.
    if (queue == nullptr) return false;
    queue->sync(fn);
    return true;
  }

  void fault(const std::string& message) {
    std::lock_guard lock(mu_);
    faultLocked(message);
  }

  void faultLocked(const std::string& message) {
    faults_.push_back(message);
    if (options_.fault) options_.fault(message);
  }

  void record(Record r) {
    if (options_.record) records_.push_back(std::move(r));
  }

  static Direction& pick(Flow& f, FlowDirection d) { return d == FlowDirection::kInbound ? f.in : f.out; }

  // A verdict for the chunk that dir last delivered (or, for an update, the offset it waits at).
  void applyLocked(Flow& f, FlowDirection d, const DataVerdict& v, bool completion) {
    Direction& dir = pick(f, d);
    auto name = [&] { return FlowName(f.ref->identifier) + " " + DirName(d); };
    switch (v.kind()) {
      case DataVerdict::Kind::kAllow:
        dir.state = DirState::kAllowed;
        dir.passed = dir.size();
        break;
      case DataVerdict::Kind::kDrop:
        // The flow closes: what either direction has not passed yet never goes.
        for (Direction* x : {&f.in, &f.out}) {
          if (x->state == DirState::kAllowed) x->passed = x->size();
          x->state = DirState::kDropped;
        }
        break;
      case DataVerdict::Kind::kPassPeek: {
        if (completion) {
          faultLocked(name() + ": a completion answered " + v.text() + "; taken as allow");
          dir.state = DirState::kAllowed;
          dir.passed = dir.size();
          break;
        }
        uint64_t pass = v.passBytes();
        if (pass > dir.seen_end - dir.next) {
          faultLocked(name() + ": " + v.text() + " passes bytes it was not shown");
          pass = dir.seen_end - dir.next;
        }
        uint64_t peek = v.peekBytes();
        if (pass == 0 && peek <= dir.seen_end - dir.next) {
          faultLocked(name() + ": " + v.text() + " holds for no more than it was shown");
          peek = dir.seen_end - dir.next + 1;
        }
        dir.next += pass;
        dir.passed = std::max(dir.passed, dir.next);
        dir.want = peek;
        dir.holding = pass == 0;
        break;
      }
    }
  }

  // The next chunk dir may deliver, as (offset, size); size 0 when none.
  std::pair<uint64_t, uint64_t> chunkOf(const Direction& dir) const {
    if (dir.state != DirState::kOpen || dir.completed || dir.delivering) return {0, 0};
    const uint64_t avail = dir.size() - dir.next;
    if (avail == 0) return {0, 0};
    const uint64_t size = dir.want == 0 ? avail : std::min(avail, dir.want);
    const bool ready = !dir.delivered || dir.ended || avail >= dir.want || (options_.eager && !dir.holding);
    if (!ready) return {0, 0};
    // A hold at the end that can never grow: the same chunk again would get the same answer.
    if (dir.ended && dir.delivered && dir.next + size == dir.seen_end && size == dir.last_size &&
        dir.next == dir.seen_end - dir.last_size) {
      return {0, 0};
    }
    return {dir.next, size};
  }

  bool completable(const Direction& dir) const {
    return dir.state == DirState::kOpen && dir.ended && !dir.completed && !dir.delivering && chunkOf(dir).second == 0;
  }

  // Delivers until nothing more can go; runs on the delivery thread only.
  void pump() {
    for (;;) {
      FlowRef flow;
      FlowDirection d = FlowDirection::kOutbound;
      bool complete = false;
      uint64_t offset = 0;
      std::string_view chunk;
      std::shared_ptr<FilterDataProvider> provider;
      {
        std::lock_guard lock(mu_);
        provider = provider_;
        bool found = false;
        // Only flows that something happened to can have a chunk; a flow leaves the set once it
        // has none, so one delivery costs the same however many flows are open.
        while (!found && !ready_.empty()) {
          auto fit = flows_.find(*ready_.begin());
          if (fit == flows_.end()) {
            ready_.erase(ready_.begin());
            continue;
          }
          Flow& f = fit->second;
          for (FlowDirection x : {FlowDirection::kOutbound, FlowDirection::kInbound}) {
            Direction& dir = pick(f, x);
            auto [off, size] = chunkOf(dir);
            if (size > 0 || completable(dir)) {
              found = true;
              flow = f.ref;
              d = x;
              complete = size == 0;
              offset = off;
              if (size > 0) chunk = std::string_view(dir.buf).substr(off - dir.base, size);
              dir.delivering = true;
              if (!complete) {
                dir.delivered = true;
                dir.seen_end = off + size;
                dir.last_size = size;
              }
              break;
            }
          }
          if (!found) ready_.erase(ready_.begin());
        }
        if (!found || !provider) return;
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
      DataVerdict v = DataVerdict::allow();
      {
        CallbackScope scope(this);
        if (complete) {
          v = d == FlowDirection::kInbound ? provider->handleInboundDataCompleteForFlow(flow)
                                           : provider->handleOutboundDataCompleteForFlow(flow);
        } else if (d == FlowDirection::kInbound) {
          v = provider->handleInboundDataFromFlow(flow, offset, {bytes, chunk.size()});
        } else {
          v = provider->handleOutboundDataFromFlow(flow, offset, {bytes, chunk.size()});
        }
      }
      {
        std::lock_guard lock(mu_);
        Flow& f = flows_.at(flow->identifier);
        Direction& dir = pick(f, d);
        dir.delivering = false;
        if (complete) {
          record(Record{Record::Kind::kComplete, flow->identifier, d, 0, 0, std::nullopt, v});
          dir.completed = true;
        } else {
          record(Record{Record::Kind::kData, flow->identifier, d, offset, chunk.size(), std::nullopt, v});
        }
        if (dir.state == DirState::kOpen) applyLocked(f, d, v, complete);
        f.in.trim();
        f.out.trim();
      }
    }
  }

  Ledger ledgerOf(const Direction& dir) const {
    Ledger l;
    l.sent = dir.size();
    switch (dir.state) {
      case DirState::kAllowed:
        l.passed = l.sent;
        break;
      case DirState::kDropped:
        l.passed = dir.passed;
        l.dropped = l.sent - dir.passed;
        break;
      case DirState::kOpen:
        l.passed = dir.passed;
        l.held = l.sent - dir.passed;
        break;
    }
    return l;
  }

  Options options_;
  std::mutex queue_mu_;  // guards queue_ itself; taken before mu_, never inside it
  std::unique_ptr<SerialQueue> queue_;

  mutable std::mutex mu_;
  bool closing_ = false;
  std::shared_ptr<FilterDataProvider> provider_;
  std::optional<FilterSettings> settings_;
  std::map<UUID, Flow> flows_;
  std::set<UUID> ready_;  // flows that may have a chunk or a completion to deliver
  std::vector<Record> records_;
  std::vector<std::string> faults_;
};

FilterHarness::FilterHarness(const FilterFactory& factory) : FilterHarness(factory, Options()) {}

FilterHarness::FilterHarness(const FilterFactory& factory, Options options)
    : core_(std::make_shared<Core>(std::move(options))) {
  std::shared_ptr<FilterDataProvider> provider = factory(core_->options_.environment);
  provider->system_ = core_;
  std::lock_guard lock(core_->mu_);
  core_->provider_ = std::move(provider);
}

FilterHarness::~FilterHarness() {
  // The delivery thread goes first, with the work it has; later updates find the harness closing.
  std::unique_ptr<SerialQueue> queue;
  {
    std::lock_guard qlock(core_->queue_mu_);
    queue = std::move(core_->queue_);
  }
  queue.reset();
  std::shared_ptr<FilterDataProvider> provider;
  {
    std::lock_guard lock(core_->mu_);
    core_->closing_ = true;
    provider = std::move(core_->provider_);
  }
  // The provider may outlive this in a timer handler under way; its link to the system stays
  // valid (it shares the core) and answers nothing.
  provider.reset();
}

FilterDataProvider& FilterHarness::provider() const {
  std::lock_guard lock(core_->mu_);
  return *core_->provider_;
}

std::optional<Error> FilterHarness::start() {
  if (tl_in_callback == core_.get()) {
    core_->fault("start called from inside a provider callback");
    return Error{std::string(kFilterErrorDomain), 1};
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    std::optional<Error> error;
  };
  auto w = std::make_shared<Wait>();
  std::weak_ptr<Core> weak = core_;
  provider().startFilter([w, weak](std::optional<Error> e) {
    std::lock_guard lock(w->mu);
    if (++w->calls == 2) {
      if (auto core = weak.lock()) core->fault("startFilter completed twice");
    }
    w->error = std::move(e);
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_for(lock, core_->options_.completionLimit, [&] { return w->calls > 0; })) {
    lock.unlock();
    core_->fault("startFilter did not complete");
    return Error{std::string(kFilterErrorDomain), 1};
  }
  return w->error;
}

void FilterHarness::stop(StopReason reason) {
  if (tl_in_callback == core_.get()) {
    core_->fault("stop called from inside a provider callback");
    return;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
  };
  auto w = std::make_shared<Wait>();
  std::weak_ptr<Core> weak = core_;
  provider().stopFilter(reason, [w, weak] {
    std::lock_guard lock(w->mu);
    if (++w->calls == 2) {
      if (auto core = weak.lock()) core->fault("stopFilter completed twice");
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_for(lock, core_->options_.completionLimit, [&] { return w->calls > 0; })) {
    lock.unlock();
    core_->fault("stopFilter did not complete");
  }
  std::lock_guard slock(core_->mu_);
  core_->settings_.reset();
}

std::optional<FilterSettings> FilterHarness::settings() const {
  std::lock_guard lock(core_->mu_);
  return core_->settings_;
}

NewFlowVerdict FilterHarness::offer(const FlowRef& flow) {
  NewFlowVerdict verdict = NewFlowVerdict::allow();
  Core* core = core_.get();
  core->onQueue("offer", [&] {
    std::shared_ptr<FilterDataProvider> provider;
    {
      std::lock_guard lock(core->mu_);
      if (core->flows_.contains(flow->identifier)) {
        core->faultLocked("flow " + FlowName(flow->identifier) + " offered twice");
        return;
      }
      provider = core->provider_;
    }
    {
      CallbackScope scope(core);
      verdict = provider->handleNewFlow(flow);
    }
    std::lock_guard lock(core->mu_);
    core->record(Record{Record::Kind::kNewFlow, flow->identifier, flow->direction, 0, 0, verdict, std::nullopt});
    Flow f;
    f.ref = flow;
    switch (verdict.kind()) {
      case NewFlowVerdict::Kind::kAllow:
        break;
      case NewFlowVerdict::Kind::kDrop:
        f.in.state = f.out.state = DirState::kDropped;
        break;
      case NewFlowVerdict::Kind::kFilterData:
        if (verdict.filterInbound()) {
          f.in.state = DirState::kOpen;
          f.in.want = verdict.peekInboundBytes();
        }
        if (verdict.filterOutbound()) {
          f.out.state = DirState::kOpen;
          f.out.want = verdict.peekOutboundBytes();
        }
        break;
    }
    core->flows_.emplace(flow->identifier, std::move(f));
  });
  return verdict;
}

void FilterHarness::send(const FlowRef& flow, FlowDirection direction, std::string_view bytes) {
  Core* core = core_.get();
  core->onQueue("send", [&] {
    {
      std::lock_guard lock(core->mu_);
      auto it = core->flows_.find(flow->identifier);
      auto name = [&] { return FlowName(flow->identifier) + " " + DirName(direction); };
      if (it == core->flows_.end()) {
        core->faultLocked(name() + ": bytes for a flow never offered");
        return;
      }
      Direction& dir = Core::pick(it->second, direction);
      if (dir.state == DirState::kDropped) {
        core->faultLocked(name() + ": bytes after the flow was dropped");
        return;
      }
      if (dir.ended) {
        core->faultLocked(name() + ": bytes after the direction ended");
        return;
      }
      dir.append(bytes);
      if (dir.state == DirState::kAllowed) dir.passed = dir.size();
      core->ready_.insert(flow->identifier);
    }
    core->pump();
  });
}

void FilterHarness::end(const FlowRef& flow, FlowDirection direction) {
  Core* core = core_.get();
  core->onQueue("end", [&] {
    {
      std::lock_guard lock(core->mu_);
      auto it = core->flows_.find(flow->identifier);
      auto name = [&] { return FlowName(flow->identifier) + " " + DirName(direction); };
      if (it == core->flows_.end()) {
        core->faultLocked(name() + ": end of a flow never offered");
        return;
      }
      Direction& dir = Core::pick(it->second, direction);
      if (dir.ended) {
        core->faultLocked(name() + ": ended twice");
        return;
      }
      dir.ended = true;
      core->ready_.insert(flow->identifier);
    }
    core->pump();
  });
}

void FilterHarness::settle() {
  Core* core = core_.get();
  // Updates post their deliveries before they return, so one more turn of the queue runs them.
  core->onQueue("settle", [core] { core->pump(); });
}

FilterHarness::Ledger FilterHarness::ledger(const UUID& flow, FlowDirection direction) const {
  std::lock_guard lock(core_->mu_);
  auto it = core_->flows_.find(flow);
  if (it == core_->flows_.end()) return {};
  if (direction != FlowDirection::kAny) return core_->ledgerOf(Core::pick(it->second, direction));
  const Ledger a = core_->ledgerOf(it->second.in);
  const Ledger b = core_->ledgerOf(it->second.out);
  return Ledger{a.sent + b.sent, a.passed + b.passed, a.held + b.held, a.dropped + b.dropped};
}

std::optional<DataVerdict::Kind> FilterHarness::decided(const UUID& flow, FlowDirection direction) const {
  std::lock_guard lock(core_->mu_);
  auto it = core_->flows_.find(flow);
  if (it == core_->flows_.end()) return std::nullopt;
  switch (Core::pick(it->second, direction).state) {
    case DirState::kOpen:
      return std::nullopt;
    case DirState::kAllowed:
      return DataVerdict::Kind::kAllow;
    case DirState::kDropped:
      return DataVerdict::Kind::kDrop;
  }
  return std::nullopt;
}

void FilterHarness::forget(const UUID& flow) {
  Core* core = core_.get();
  core->onQueue("forget", [&] {
    std::lock_guard lock(core->mu_);
    core->flows_.erase(flow);
    core->ready_.erase(flow);
  });
}

std::vector<FilterHarness::Record> FilterHarness::records() const {
  std::lock_guard lock(core_->mu_);
  return core_->records_;
}

std::vector<std::string> FilterHarness::faults() const {
  std::lock_guard lock(core_->mu_);
  return core_->faults_;
}

}  // namespace tavmin::sim::ne
