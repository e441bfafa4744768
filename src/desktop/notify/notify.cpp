/*
 * Carries a notice out to the native side and a click back to the shell. Notify checks the
 * actions, records the offered ids under the notice's id, then show registers a token and passes
 * it along with the texts. A click returns with that token, which leads through the registry to
 * the adapter, and invoke dispatches the action only if the table lists it for that notice. The
 * table must therefore be filled before the native call, not after.
 */
#include "desktop/notify/notify.h"

#include <utility>

#include "desktop/notify/native.h"

namespace tavmin::desktop::notify {

namespace {

// Tokens are never reused, so a click on a notification from an adapter long gone can never reach
// a newer one.
struct registry {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::weak_ptr<Adapter>> handles;
};

registry& handles() {
  // Never deleted, so adapters destroyed or clicks arriving during static destruction still find a
  // valid lock and map.
  static auto* const r = new registry();
  return *r;
}

uint64_t makeHandle(const std::shared_ptr<Adapter>& adapter) {
  registry& r = handles();
  std::lock_guard lock(r.mu);
  uint64_t token = r.next++;
  r.handles.emplace(token, adapter);
  return token;
}

void releaseHandle(uint64_t token) {
  registry& r = handles();
  std::lock_guard lock(r.mu);
  r.handles.erase(token);
}

bool knownAction(std::string_view id) { return id == "ask" || id == "details"; }

}  // namespace

const base::Error& ErrActionLimit() {
  static const base::Error err = base::New("notification action limit");
  return err;
}
const base::Error& ErrUnknownAction() {
  static const base::Error err = base::New("unknown notification action");
  return err;
}
const base::Error& ErrUnavailable() {
  static const base::Error err = base::New("native notification unavailable");
  return err;
}

size_t LiveHandles() {
  registry& r = handles();
  std::lock_guard lock(r.mu);
  return r.handles.size();
}

Adapter::Adapter(private_tag, base::Context context, dispatchFunc dispatch_fn, base::Clock& clock)
    : ctx(std::move(context)), dispatch(std::move(dispatch_fn)), clock_(clock) {}

std::shared_ptr<Adapter> Adapter::New(base::Context ctx, dispatchFunc dispatch, base::Clock& clock) {
  auto adapter = std::make_shared<Adapter>(private_tag{}, std::move(ctx), std::move(dispatch), clock);
  // Runs at once when the context has already ended.
  adapter->on_end_.emplace(adapter->ctx.StopToken(), [raw = adapter.get()] { raw->releaseHandles(); });
  return adapter;
}

Adapter::~Adapter() {
  // Waits for a release running on another thread. The call after it covers a context that never
  // ended, and finds tokens_ empty otherwise.
  on_end_.reset();
  releaseHandles();
}

void Adapter::releaseHandles() {
  registry& r = handles();
  std::lock_guard lock(r.mu);
  // Set under the same lock that erases the tokens: a concurrent show has either added its token
  // already, to be erased here, or sees the flag and erases it itself.
  released_ = true;
  for (uint64_t token : tokens_) r.handles.erase(token);
  tokens_.clear();
}

base::Error Adapter::Notify(const base::Context& call_ctx, const Notice& notice) {
  if (notice.actions.size() > kMaxActions) return ErrActionLimit();
  std::set<std::string> offered;
  for (const NoticeAction& a : notice.actions) {
    if (!knownAction(a.id)) return ErrUnknownAction();
    offered.insert(a.id);
  }
  {
    std::lock_guard lock(mu);
    // Tested before the insert: at 127 entries the table still grows to 128, and the next Notify,
    // even for a known id, empties it first. Buttons of the forgotten notices then do nothing.
    if (actions.size() > kKeptNotices) actions.clear();
    actions[notice.id] = std::move(offered);
  }
  return show(call_ctx, notice);
}

base::Error Adapter::show(const base::Context&, const Notice& notice) {
  const NoticeAction none;
  const NoticeAction& first = notice.actions.size() > 0 ? notice.actions[0] : none;
  const NoticeAction& second = notice.actions.size() > 1 ? notice.actions[1] : none;
  uint64_t token = makeHandle(shared_from_this());
  if (tavmin_notify(clock_, token, notice.id.c_str(), notice.title.c_str(), notice.body.c_str(), first.id.c_str(),
                    first.label.c_str(), second.id.c_str(), second.label.c_str()) != 0) {
    releaseHandle(token);
    return ErrUnavailable();
  }
  registry& r = handles();
  std::lock_guard lock(r.mu);
  // The context may have ended while the center was answering.
  if (released_) {
    r.handles.erase(token);
  } else {
    tokens_.push_back(token);
  }
  return {};
}

void Adapter::Withdraw(std::string_view identifier) { tavmin_notify_withdraw(std::string(identifier).c_str()); }

void Adapter::invoke(std::string_view identifier, std::string_view action) {
  if (ctx.Done()) return;
  bool offered = false;
  {
    std::lock_guard lock(mu);
    auto it = actions.find(std::string(identifier));
    offered = it != actions.end() && it->second.contains(std::string(action));
  }
  if (offered) dispatch(std::string(action));
}

void tavmin_notification_action(uint64_t token, const char* identifier, const char* action) {
  if (!identifier || !action) return;
  // Declared outside the lock's block on purpose. If this becomes the last reference, the
  // destructor takes the registry's lock, which would deadlock were it still held here.
  std::shared_ptr<Adapter> adapter;
  {
    registry& r = handles();
    std::lock_guard lock(r.mu);
    auto it = r.handles.find(token);
    if (it == r.handles.end()) return;
    adapter = it->second.lock();
  }
  if (adapter) adapter->invoke(identifier, action);
}

}  // namespace tavmin::desktop::notify
