/*
 * Holds the daemon's side of the setup conversation with the window over one connected socket. A
 * reader thread passes the window's answers through a one-slot mailbox to the main loop, which
 * checks for an existing enrolment, asks for an account, pairs, and sends an event at each step.
 * Both sides share one cancellable context: a failed read, a failed write or the loop's end
 * cancels it and so releases the waits of the other. A failed pairing is either renewed without
 * asking, a limited number of times in a row, or reported so that the window can retry.
 */
#include "desktop/firstrun/setup_app.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "cli/pair_core.h"
#include "localcontrol/protocol.h"
#include "pairing/pairing.h"

namespace tavmin::desktop::firstrun {

using base::Error;

namespace {

cli::result Failed(std::string_view code, std::string_view message) {
  return {.status = std::string(cli::kFailed), .code = std::string(code), .message = std::string(message)};
}

cli::result Completed(const cli::cli& c) {
  return {.status = std::string(cli::kCompleted), .message = std::string(cli::kCoreSetupMessage),
          .hints = c.setup_hints};
}

// Answers that carry an attempt belong to an offer; the account choice and the failure wait
// want only the others.
base::Result<Answer> TakeUnattempted(const base::Context& ctx, answers& in) {
  for (;;) {
    auto a = in.Take(ctx);
    // A join for attempt 2 that arrives after its offer ended is dropped here, which also frees
    // the slot for the reader.
    if (!a.ok() || a->attempt == 0) return a;
  }
}

}  // namespace

// Hands over one answer and returns once it has been taken, so the reader never runs ahead of the
// conversation. False means the context ended first; the answer may then still be in the slot.
bool answers::Offer(const base::Context& ctx, Answer a) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return !answer_; })) return false;
  answer_ = std::move(a);
  // The number is a ticket: the third answer gets 3 and is finished when taken_ reaches 3, even if
  // the slot has been filled again by then.
  const uint64_t mine = ++offered_;
  cv_.notify_all();
  return cv_.wait(lock, ctx.StopToken(), [&] { return taken_ >= mine; });
}

// The slot is checked even when the context has already ended, so a waiting answer is returned in
// preference to the cancellation.
base::Result<Answer> answers::Take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return answer_.has_value(); })) return ctx.Err();
  Answer a = std::move(*answer_);
  answer_.reset();
  ++taken_;
  cv_.notify_all();
  return a;
}

// Success is an empty Error, so it is the optional being filled, not the error's value, that tells
// waiters a result has come. A second post would replace one not yet taken.
void answers::PostApproval(Error result) {
  {
    std::lock_guard lock(mu_);
    approval_ = std::move(result);
  }
  cv_.notify_all();
}

// Index 0 is an answer and index 1 an approval result. When both are there the approval goes first
// and the answer stays in the slot for the next call.
base::Result<std::variant<Answer, Error>> answers::TakeEither(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return approval_.has_value() || answer_.has_value(); })) {
    return ctx.Err();
  }
  if (approval_) {
    Error result = std::move(*approval_);
    approval_.reset();
    return std::variant<Answer, Error>(std::in_place_index<1>, std::move(result));
  }
  Answer a = std::move(*answer_);
  answer_.reset();
  ++taken_;
  cv_.notify_all();
  return std::variant<Answer, Error>(std::in_place_index<0>, std::move(a));
}

// Has no context and waits without limit, so the caller must be sure that a result has been or
// will be posted.
Error answers::TakeApproval() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return approval_.has_value(); });
  Error result = std::move(*approval_);
  approval_.reset();
  return result;
}

// The callbacks keep references to c and identity, so both must outlive the returned ports.
setupAppPorts installedSetupPorts(cli::cli& c, core::Identity& identity,
                                  std::function<base::Result<std::vector<std::string>>(const base::Context&)>
                                      standardAccounts) {
  setupAppPorts p;
  p.enrolledLogin = [&c] { return cli::enrolledLogin(c); };
  p.activateService = [&c](const base::Context& ctx, bool no_start) { return cli::activateService(c, ctx, no_start); };
  p.standardAccounts = std::move(standardAccounts);
  p.pairCore = [&c, &identity](const base::Context& ctx, std::string_view user, bool no_start,
                               const cli::setupHooks& hooks) {
    return cli::pairCore(c, ctx, user, no_start, identity, &hooks);
  };
  p.newApproval = [&c] { return NewApproval(*c.clock); };
  return p;
}

// Gives the reason a fresh code may be issued without asking, or an empty string when the window
// has to decide.
std::string renewal(std::string_view failure, base::Time shown, base::Time now) {
  if (failure == "pairing_declined") return "declined";
  if (failure == "pairing_review_required") return "review";
  // An expiry counts only if a code was shown, and for at least kRenewableAfter; a zero time means
  // none was.
  if (failure == "pairing_expired" && !shown.IsZero() && now.Sub(shown) >= kRenewableAfter) return "expired";
  return {};
}

std::pair<bool, Error> awaitJoin(const base::Context& ctx, answers& in, int64_t attempt) {
  for (;;) {
    auto a = in.Take(ctx);
    if (!a.ok()) return {false, a.error()};
    // Answers for other attempts are discarded. Anything but join for this attempt counts as a
    // refusal.
    if (a->attempt == attempt) return {a->answer == "join", {}};
  }
}

// Waits for the approval while still listening for a decline. A join answer does not end the wait;
// the approval's own result does.
Error awaitApproval(const base::Context& ctx, answers& in, int64_t attempt, const waitFunc& wait) {
  auto [child, cancel] = base::WithCancel(ctx);
  // The thread uses in and wait by reference, so it has to be joined before this function returns.
  std::jthread waiter([&in, &wait, waiting = child] { in.PostApproval(wait(waiting)); });
  // Every way out stops the waiter and empties the slot, so no result outlives this offer.
  auto stop = [&] {
    cancel();
    waiter.join();
    return in.TakeApproval();
  };
  for (;;) {
    auto got = in.TakeEither(ctx);
    if (!got.ok()) {
      (void)stop();
      return got.error();
    }
    if (got->index() == 1) {
      // The result has already been taken from the slot and the thread has nothing left to do, so
      // neither a cancel nor TakeApproval is needed; the latter would block forever.
      waiter.join();
      return std::get<1>(std::move(*got));
    }
    const Answer& a = std::get<0>(*got);
    if (a.attempt == attempt && a.answer == "decline") {
      // The approval may have come in just before the decline: then it stands.
      if (stop()) return cli::errPairingCancelled;
      return {};
    }
  }
}

// Runs one pairing and returns its failure code, empty on success, with the time the last code was
// shown. The attempt counter belongs to the caller, so numbers go on rising across renewals and a
// late answer to an earlier offer cannot match a new one.
std::pair<std::string, base::Time> pairApp(const base::Context& ctx, std::string_view user, std::string_view renewed,
                                           int64_t& attempts, const sendFunc& send, answers& in,
                                           bool service_managed, const setupAppPorts& ports, base::Clock& clock) {
  bool offline = false;
  base::Time shown;
  cli::setupHooks hooks;
  hooks.serviceManaged = service_managed;
  hooks.stage = false;
  hooks.code = [&](const wire::PairingResponse& response) {
    // A fresh code clears the flag without an event, so a later loss of the connection is reported
    // again.
    offline = false;
    shown = clock.Now();
    std::string link = ScanLink(pairing::DefaultURL, response.locator);
    // The controller's own link is passed on only when it is exactly the one the window would
    // make; anything else could send the phone elsewhere.
    if (link != response.verification_uri_complete) link.clear();
    (void)send({.event = "code",
                .code = response.locator,
                .expires_at = response.expires_at,
                .verification_uri_complete = link,
                .renewed = std::string(renewed)});
  };
  hooks.offline = [&](bool now) {
    if (now == offline) return;
    offline = now;
    (void)send({.event = "offline", .offline = now});
  };
  hooks.confirm = [&](const base::Context& cctx, const core::PairingOffer& offer) -> Error {
    // Counting up before use makes the first attempt 1; 0 is kept for answers that belong to no
    // offer.
    const int64_t attempt = ++attempts;
    if (offer.Rejoin) {
      (void)send({.event = "matched", .group = offer.Group, .manager = offer.Manager, .attempt = attempt});
      auto [join, err] = awaitJoin(cctx, in, attempt);
      if (err) return err;
      return join ? Error() : cli::errPairingCancelled;
    }
    auto approval = ports.newApproval();
    if (!approval.ok()) return approval.error();
    Approval& a = **approval;
    (void)send({.event = "matched",
                .group = offer.Group,
                .manager = offer.Manager,
                .attempt = attempt,
                .approval = a.Dir()});
    Error err = awaitApproval(cctx, in, attempt, [&a](const base::Context& wctx) { return a.Wait(wctx); });
    // The waiting thread has been joined by now, so nothing is using the approval when it is
    // closed.
    a.Close();
    return err;
  };
  hooks.activating = [&] { (void)send({.event = "activating"}); };

  cli::pairingOutcome outcome = ports.pairCore(ctx, user, service_managed, hooks);
  // renewal() looks for "pairing_declined" and does not match "declined", so a cancelled pairing
  // is reported to the window instead of bringing up a new code.
  if (outcome.code == "cancelled") outcome.code = "declined";
  return {outcome.code, shown};
}

int runSetupApp(cli::cli& c, const base::Context& ctx, base::UniqueFd conn, bool service_managed,
                const setupAppPorts& ports) {
  // Not the installed executable, so no installed state to set up.
  if (c.state.empty()) return c.o.emit(Failed("state_unavailable", cli::kUsageState));

  base::Clock& clock = *c.clock;
  const int fd = conn.get();
  // Every wait on the connection polls it beside the conversation's end.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  auto [conv, cancel] = base::WithCancel(ctx);
  answers in;

  std::mutex send_mu;
  // The lock keeps events whole when they come from different threads, and each gets its own write
  // limit. A failed write ends the conversation, which is why callers can ignore the returned
  // error.
  const sendFunc send = [&](const Event& event) -> Error {
    std::lock_guard lock(send_mu);
    localcontrol::SocketStream stream(fd, conv, clock, kEventWriteLimit);
    Error err = Write(stream, event);
    if (err) cancel();
    return err;
  };

  // The reader ends the conversation when the window goes, and shuts the connection down when the
  // conversation ends, whoever ended it, so that the window sees the end at once.
  std::jthread reader([&] {
    localcontrol::SocketStream stream(fd, conv);
    LineReader lines(stream);
    for (;;) {
      Answer a;
      if (Read(lines, a)) break;
      if (!in.Offer(conv, std::move(a))) break;
    }
    cancel();
    ::shutdown(fd, SHUT_RDWR);
  });

  const cli::result outcome = [&]() -> cli::result {
    std::string user;
    std::string renewed;
    int renewals = 0;
    int64_t attempts = 0;
    // first separates a computer that was already enrolled when the window connected from one that
    // reached this point after a retry or renewal.
    for (bool first = true;; first = false) {
      std::string failure;
      base::Time shown;

      // 1. An enrolled computer only needs its service.
      if (auto [login, enrolled] = ports.enrolledLogin(); enrolled) {
        (void)send({.event = "activating"});
        if (!ports.activateService(conv, service_managed)) {
          (void)send({.event = "done", .account = login});
          return first ? cli::resultAlreadySetUp() : Completed(c);
        }
        // The enrolment stands, so a retry comes back to step 1 and only tries the service again.
        failure = "service_failed";
      } else {
        // 2. The login to manage, unless one was chosen earlier in this conversation.
        if (user.empty()) {
          auto listed = ports.standardAccounts(conv);
          if (!listed.ok()) {
            failure = "identity_unavailable";
          } else if (listed->empty()) {
            failure = "no_standard_account";
          } else {
            (void)send({.event = "accounts", .accounts = *listed});
            auto a = TakeUnattempted(conv, in);
            if (!a.ok()) return cli::resultCancelled();
            // The account must be one of those just listed. Anything else ends the conversation
            // without a failed event or a retry.
            if (a->answer != "select" || std::find(listed->begin(), listed->end(), a->account) == listed->end()) {
              return Failed("setup_protocol", kUnexpectedAnswer);
            }
            user = a->account;
          }
        }
        // 3. Pairing.
        if (failure.empty()) {
          std::tie(failure, shown) = pairApp(conv, user, renewed, attempts, send, in, service_managed, ports, clock);
          if (failure.empty()) {
            (void)send({.event = "done", .account = user});
            return Completed(c);
          }
          // This login cannot be kept, so the next pass lists the accounts again; after other
          // failures the choice stays.
          if (failure == "protected_scope") user.clear();
        }
      }

      // 4.
      if (conv.Done()) return cli::resultCancelled();

      // 5. A declined, reviewed or expired code is replaced without asking, a few times in a row.
      if (std::string reason = renewal(failure, shown, clock.Now()); !reason.empty() && renewals < kRenewalsInARow) {
        // Sleep reports an error when the conversation ends during the pause.
        if (clock.Sleep(conv, kRenewalPause)) return cli::resultCancelled();
        ++renewals;
        renewed = std::move(reason);
        continue;
      }

      // 6. The window may retry; the chosen login stays.
      (void)send({.event = "failed", .code = failure});
      auto a = TakeUnattempted(conv, in);
      if (!a.ok() || a->answer != "retry") return cli::resultCancelled();
      // A retry asked for by the window starts afresh: the next code carries no renewal reason and
      // the full number of renewals is available again.
      renewed.clear();
      renewals = 0;
    }
  }();

  // Cancelling first releases the reader from its read or its offer. The descriptor is closed
  // after the join, since the reader still uses its number until then.
  cancel();
  reader.join();
  conn.reset();
  return c.o.emit(outcome);
}

}  // namespace tavmin::desktop::firstrun
