// The agent's bytes come from another process. Whatever they are, the inbound side reads them in
// bounded memory, hands the authority only messages that pass their contracts, and ends with one
// of the channel's own refusals or a contract error.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "core/engine/status.h"
#include "session/detail.h"
#include "wire/codec.h"

namespace {

using namespace tavmin;

// Each reading is a quarter of a second later than the one before, so the bucket refills now and then.
class SteppingClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time(); }
  base::nanoseconds Monotonic() const override { return now_ += std::chrono::milliseconds(250); }
  std::unique_ptr<base::Timer> AfterFunc(base::nanoseconds, std::function<void()>) override { std::abort(); }

 private:
  mutable base::nanoseconds now_{0};
};

template <class Message>
void mustPass(std::string_view kind, const Message& message) {
  if (!wire::Encode(kind, message).ok()) std::abort();
}

class CheckingAuthority final : public session::Authority, public session::WarningCounter {
 public:
  base::Error LogoutReady(const base::Context&) override { return {}; }
  base::Error RequestTime(const base::Context&, const wire::SessionRequestTimeMessage& message) override {
    if (!status_.ask.allowed) std::abort();
    mustPass("SessionRequestTimeMessage", message);
    return {};
  }
  base::Result<wire::SessionStatus> Status(const base::Context&) override {
    status_.ask.allowed = !status_.ask.allowed;
    return status_;
  }
  base::Error WarningShown(const base::Context&, const wire::SessionWarningShownMessage& message) override {
    mustPass("SessionWarningShownMessage", message);
    return {};
  }

 private:
  wire::SessionStatus status_;
};

bool expected(const base::Error& err) {
  return err.ok() || base::Is(err, session::ErrTooFrequent()) || base::Is(err, session::ErrInvalidMessage()) ||
         base::Is(err, session::ErrInvalidDirection()) || base::Is(err, session::ErrLineTooLong()) ||
         base::Is(err, core::ErrRequestUnavailable()) || base::As<wire::ContractError>(err) != nullptr ||
         base::Is(err, wire::ErrInvalidIntegerToken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets how the stream is cut into reads, so that lines straddle them.
  const size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  SteppingClock clock;
  CheckingAuthority authority;
  session::detail::Inbound inbound(authority, clock, clock.Monotonic());
  const base::Context ctx = base::Context::Background();
  base::Error err;
  while (!rest.empty() && err.ok()) {
    err = inbound.Feed(ctx, rest.substr(0, step));
    rest.remove_prefix(std::min(step, rest.size()));
  }
  if (err.ok()) err = inbound.Finish(ctx);
  if (!expected(err)) std::abort();
  return 0;
}
