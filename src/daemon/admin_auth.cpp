/*
 * Lets a privileged action run only when two requests carrying the same 32-byte form arrive in
 * order. handle screens a request and hashes its form; prepare then stores one waiting prompt per
 * actor and operation, while confirm matches that prompt, uses it up, checks the right and runs
 * the action. Both phases share one mutex over two maps, the waiting prompts and the retired
 * digests with their retirement times. The second map is what lets confirm tell a late form from
 * an unknown one.
 */
#include "daemon/admin_auth.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"

namespace tavmin::daemon {

namespace {

localcontrol::Response completed() {
  localcontrol::Response r;
  r.status = localcontrol::kCompleted;
  return r;
}

}  // namespace

macAuthorization::macAuthorization(base::Clock& clock, UngrantedFunc ungranted, VerifyFunc verify)
    : clock_(clock), ungranted_(std::move(ungranted)), verify_(std::move(verify)) {}

localcontrol::Response macAuthorization::handle(const localcontrol::Actor& actor,
                                                const localcontrol::Request& request,
                                                const std::function<localcontrol::Response()>& action) {
  // Checked ahead of both phases, so a malformed request changes no state and reaches neither
  // callback.
  if (actor.id.empty() || request.authorization.size() != 32) {
    return localcontrol::Failed(localcontrol::kAdministratorRequired);
  }
  const formDigest digest = base::Sha256(std::string_view(
      reinterpret_cast<const char*>(request.authorization.data()), request.authorization.size()));
  const macPromptKey key{actor.id, request.operation};
  if (request.prepare_authorization) return prepare(key, digest, request);
  return confirm(key, digest, request, action);
}

localcontrol::Response macAuthorization::prepare(const macPromptKey& key, const formDigest& digest,
                                                 const localcontrol::Request& request) {
  std::lock_guard lock(mu_);
  const base::nanoseconds now = clock_.Monotonic();
  // The sweep covers the prompts of all actors. A prompt recorded at 0 s is live at 299.999 s and
  // swept at 300 s, and its retirement counts from now, not from expires.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now < it->second.expires) {
      // One form names one approval: a form another actor or operation is waiting on cannot
      // start a second one.
      if (it->first != key && it->second.form == digest) {
        return localcontrol::Failed(localcontrol::kAdministratorRequired);
      }
      ++it;
      continue;
    }
    expire(lock, it->second.form, now);
    it = pending_.erase(it);
  }
  // A form whose right is granted already was not made for this prompt.
  if (!ungranted_ || !ungranted_(request.operation, request.authorization)) {
    return localcontrol::Failed(localcontrol::kAdministratorRequired);
  }
  auto it = pending_.find(key);
  // Reached only once the new form is accepted, so a refused phase one leaves a live earlier
  // prompt usable. The same form again is not retired; the assignment below renews its 300
  // seconds.
  if (it != pending_.end() && it->second.form != digest) expire(lock, it->second.form, now);
  pending_[key] = macPrompt{digest, request.endpoint, request.erase_data, now + kPromptLifetime};
  return completed();
}

localcontrol::Response macAuthorization::confirm(const macPromptKey& key, const formDigest& digest,
                                                 const localcontrol::Request& request,
                                                 const std::function<localcontrol::Response()>& action) {
  {
    std::lock_guard lock(mu_);
    const base::nanoseconds now = clock_.Monotonic();
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.form != digest) {
      auto retired = expired_.find(digest);
      if (retired == expired_.end()) return localcontrol::Failed(localcontrol::kAdministratorRequired);
      const base::nanoseconds at = retired->second;
      // Erased whichever answer follows, so one retirement is reported at most once.
      expired_.erase(retired);
      if (now - at <= kRetiredAnswerWindow) return localcontrol::Failed(kApprovalExpired);
      return localcontrol::Failed(localcontrol::kAdministratorRequired);
    }
    if (it->second.endpoint != request.endpoint || it->second.eraseData != request.erase_data) {
      return localcontrol::Failed(localcontrol::kAdministratorRequired);
    }
    if (now >= it->second.expires) {
      // Not retired through expire: this answer is already the one report of the expiry.
      pending_.erase(it);
      return localcontrol::Failed(kApprovalExpired);
    }
    // Used up before the right is checked, so a failed check costs the prompt too and a new phase
    // one is needed.
    pending_.erase(it);
    if (!verify_ || verify_(request.operation, request.authorization)) {
      return localcontrol::Failed(localcontrol::kAdministratorRequired);
    }
  }
  return action();
}

void macAuthorization::expire(const std::lock_guard<std::mutex>&, const formDigest& form, base::nanoseconds now) {
  auto known = expired_.find(form);
  if (known != expired_.end()) {
    known->second = now;
    return;
  }
  // Only a new digest needs room: with 64 held, the earliest retired one goes and the size stays
  // at 64.
  if (expired_.size() >= kRetiredDigests) {
    auto oldest = std::min_element(expired_.begin(), expired_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    expired_.erase(oldest);
  }
  expired_.emplace(form, now);
}

}  // namespace tavmin::daemon
