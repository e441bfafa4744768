#pragma once
// FakeTransport: a scripted ControllerTransport. Each operation answers from its own queue (an
// empty queue answers "agent connection unavailable") and every call is recorded with the request
// it carried, so tests can count requests and compare what was resent.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/sync/transport.h"

namespace tavmin::testing {

class FakeTransport final : public core::ControllerTransport {
 public:
  template <class T>
  using Answer = std::function<base::Result<T>()>;

  struct Call {
    std::string op;  // "Start", "Poll", "Redeem", "Cancel", "Rotate", "Sync"
    std::string id;
    std::string body;  // the request record, canonical JSON
  };

  // Queue answers. A plain value or an error converts to an Answer.
  void OnStart(base::Result<wire::PairingResponse> r) { Push(start_, std::move(r)); }
  void OnPoll(base::Result<wire::PollResponse> r) { Push(poll_, std::move(r)); }
  void OnRedeem(base::Result<wire::RedeemResponse> r) { Push(redeem_, std::move(r)); }
  void OnCancel(base::Error err) { Push(cancel_, std::move(err)); }
  void OnRotate(base::Result<wire::RotateResponse> r) { Push(rotate_, std::move(r)); }
  void OnSync(base::Result<std::string> r) { Push(sync_, std::move(r)); }
  // Computes the answer at call time from the request (e.g. signing a certificate request).
  void OnRedeemWith(std::function<base::Result<wire::RedeemResponse>(const wire::RedeemRequest&)> f);
  void OnRotateWith(std::function<base::Result<wire::RotateResponse>(const wire::RotateRequest&)> f);
  // Answers a sync from the body it posts once the queued answers are used up.
  void OnSyncWith(std::function<base::Result<std::string>(std::string_view body)> f);

  base::Result<wire::PairingResponse> Start(const base::Context& ctx,
                                            const wire::PairingRequest& request) override;
  base::Result<wire::PollResponse> Poll(const base::Context& ctx, std::string_view id,
                                        const wire::PollRequest& request) override;
  base::Result<wire::RedeemResponse> Redeem(const base::Context& ctx, std::string_view id,
                                            const wire::RedeemRequest& request) override;
  base::Error Cancel(const base::Context& ctx, std::string_view id,
                     const wire::PollRequest& request) override;
  base::Result<wire::RotateResponse> Rotate(const base::Context& ctx,
                                            const wire::RotateRequest& request) override;
  base::Result<std::string> Sync(const base::Context& ctx, std::string_view body) override;
  void Close() override {}

  std::vector<Call> Calls() const;
  // Calls of one operation.
  std::vector<Call> Calls(std::string_view op) const;

 private:
  template <class T>
  void Push(std::deque<base::Result<T>>& q, base::Result<T> r) {
    std::lock_guard lock(mu_);
    q.push_back(std::move(r));
  }
  void Push(std::deque<base::Error>& q, base::Error e) {
    std::lock_guard lock(mu_);
    q.push_back(std::move(e));
  }
  template <class T>
  base::Result<T> Pop(std::deque<base::Result<T>>& q);
  void Record(Call call);

  mutable std::mutex mu_;
  std::deque<base::Result<wire::PairingResponse>> start_;
  std::deque<base::Result<wire::PollResponse>> poll_;
  std::deque<base::Result<wire::RedeemResponse>> redeem_;
  std::deque<base::Error> cancel_;
  std::deque<base::Result<wire::RotateResponse>> rotate_;
  std::deque<base::Result<std::string>> sync_;
  std::function<base::Result<wire::RedeemResponse>(const wire::RedeemRequest&)> redeem_with_;
  std::function<base::Result<wire::RotateResponse>(const wire::RotateRequest&)> rotate_with_;
  std::function<base::Result<std::string>(std::string_view)> sync_with_;
  std::vector<Call> calls_;
};

}  // namespace tavmin::testing
