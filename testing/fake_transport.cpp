/*
 * Records each request, then answers it from what the test has scripted. Every operation calls
 * Record before it looks for an answer, so calls that end in an error are counted too. Redeem,
 * Rotate and Sync use queued answers first and turn to their function once the queue is empty. One
 * mutex guards the queues, functions and call record, and it is released before a scripted
 * function runs.
 */
#include "testing/fake_transport.h"

#include "strictjson/record.h"

namespace tavmin::testing {
namespace {

template <class T>
std::string Canonical(const T& record) {
  auto bytes = strictjson::Marshal(record);
  return bytes;
}

}  // namespace

void FakeTransport::OnRedeemWith(
    std::function<base::Result<wire::RedeemResponse>(const wire::RedeemRequest&)> f) {
  std::lock_guard lock(mu_);
  redeem_with_ = std::move(f);
}

void FakeTransport::OnRotateWith(
    std::function<base::Result<wire::RotateResponse>(const wire::RotateRequest&)> f) {
  std::lock_guard lock(mu_);
  rotate_with_ = std::move(f);
}

// Takes the lock itself, so callers must not hold mu_, which is not recursive. The answer is moved
// out before pop_front destroys its slot.
template <class T>
base::Result<T> FakeTransport::Pop(std::deque<base::Result<T>>& q) {
  std::lock_guard lock(mu_);
  if (q.empty()) return core::ErrAgentConnectionUnavailable;
  base::Result<T> r = std::move(q.front());
  q.pop_front();
  return r;
}

void FakeTransport::Record(Call call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

base::Result<wire::PairingResponse> FakeTransport::Start(const base::Context&,
                                                         const wire::PairingRequest& request) {
  Record({"Start", "", Canonical(request)});
  return Pop(start_);
}

base::Result<wire::PollResponse> FakeTransport::Poll(const base::Context&, std::string_view id,
                                                     const wire::PollRequest& request) {
  Record({"Poll", std::string(id), Canonical(request)});
  return Pop(poll_);
}

base::Result<wire::RedeemResponse> FakeTransport::Redeem(const base::Context&, std::string_view id,
                                                         const wire::RedeemRequest& request) {
  Record({"Redeem", std::string(id), Canonical(request)});
  std::function<base::Result<wire::RedeemResponse>(const wire::RedeemRequest&)> with;
  {
    // The function is copied under the lock and called after it, so it may use this transport or
    // be replaced while running. With one queued answer and a function set, the first Redeem takes
    // the queued answer and the second calls the function; with neither, Pop returns the
    // unavailable error.
    std::lock_guard lock(mu_);
    if (redeem_.empty()) with = redeem_with_;
  }
  if (with) return with(request);
  return Pop(redeem_);
}

base::Error FakeTransport::Cancel(const base::Context&, std::string_view id,
                                  const wire::PollRequest& request) {
  Record({"Cancel", std::string(id), Canonical(request)});
  std::lock_guard lock(mu_);
  // Unlike the other operations, an empty queue here gives a default base::Error, so tests need
  // not script a Cancel.
  if (cancel_.empty()) return {};
  base::Error e = std::move(cancel_.front());
  cancel_.pop_front();
  return e;
}

base::Result<wire::RotateResponse> FakeTransport::Rotate(const base::Context&,
                                                         const wire::RotateRequest& request) {
  Record({"Rotate", "", Canonical(request)});
  std::function<base::Result<wire::RotateResponse>(const wire::RotateRequest&)> with;
  {
    std::lock_guard lock(mu_);
    if (rotate_.empty()) with = rotate_with_;
  }
  if (with) return with(request);
  return Pop(rotate_);
}

void FakeTransport::OnSyncWith(std::function<base::Result<std::string>(std::string_view)> f) {
  std::lock_guard lock(mu_);
  sync_with_ = std::move(f);
}

base::Result<std::string> FakeTransport::Sync(const base::Context&, std::string_view body) {
  // The body is stored exactly as posted, without passing through Canonical.
  Record({"Sync", "", std::string(body)});
  std::function<base::Result<std::string>(std::string_view)> with;
  {
    std::lock_guard lock(mu_);
    if (sync_.empty()) with = sync_with_;
  }
  if (with) return with(body);
  return Pop(sync_);
}

std::vector<FakeTransport::Call> FakeTransport::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Returns copies in call order, so the result stays valid while further calls are recorded; a name
// that never occurred gives an empty vector.
std::vector<FakeTransport::Call> FakeTransport::Calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

}  // namespace tavmin::testing
