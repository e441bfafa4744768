/*
 * Moves one view of a setup from state to state as daemon events, user answers and session
 * failures arrive. Event checks that the view is connected, that the current state takes the event
 * and that its fields are in range before it writes anything, so a refusal leaves the machine as
 * it was. The usual path runs from authorizing through accounts, starting, waiting, matched,
 * approving and activating to active. Begin has to come first, then Connected, because Event
 * refuses everything on an unconnected view. The approval and attempt of an offer sit beside the
 * snapshot.
 */
#include "desktop/firstrun/machine.h"

#include <algorithm>
#include <utility>

namespace tavmin::desktop::firstrun {

namespace {

bool is(std::string_view state, std::string_view want) { return state == want; }

bool validRenewal(std::string_view renewed) {
  return renewed.empty() || renewed == "expired" || renewed == "declined" || renewed == "review";
}

bool validLength(std::string_view text, size_t min, size_t max) { return text.size() >= min && text.size() <= max; }

}  // namespace

bool validFailureCode(std::string_view code) {
  // The empty check is needed because all_of is true for an empty range.
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool validPairingCode(std::string_view code) {
  if (code.size() < 4 || code.size() > 16) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '-'; });
}

base::Error Machine::Event(const base::Time& now, const firstrun::Event& e) {
  // The type is written with its namespace because the method Snapshot hides the name inside
  // Machine.
  firstrun::Snapshot& s = snapshot;
  if (!s.connected) return ErrSetupProtocol;
  // This views the string in s.state, so every test of state has to come before the branch assigns
  // a new one.
  const std::string_view state = s.state;

  if (e.event == "accounts") {
    if (!is(state, kAuthorizing) && !is(state, kError)) return ErrSetupProtocol;
    if (e.accounts.size() > 64) return ErrSetupProtocol;
    for (const std::string& name : e.accounts) {
      if (!validLength(name, 1, 128)) return ErrSetupProtocol;
    }
    s = firstrun::Snapshot{};
    s.state = kAccounts;
    s.accounts = e.accounts;
    s.connected = true;
    return {};
  }

  if (e.event == "code") {
    // An offer already on screen gives way to a new code only if the event says why it was
    // renewed; starting and waiting take a plain code too.
    const bool offer = (is(state, kMatched) || is(state, kApproving)) && !e.renewed.empty();
    if (!is(state, kStarting) && !is(state, kWaiting) && !offer) return ErrSetupProtocol;
    if (!validPairingCode(e.code) || !validRenewal(e.renewed)) return ErrSetupProtocol;
    base::Result<base::Time> expires = base::Time::Parse(e.expires_at);
    // An expiry equal to now is already too late.
    if (!expires.ok() || !expires->After(now)) return ErrSetupProtocol;
    if (!e.verification_uri_complete.empty() && e.verification_uri_complete != ScanLink(Origin, e.code)) {
      return ErrSetupProtocol;
    }
    s.state = kWaiting;
    s.user_code = e.code;
    s.expires_at = e.expires_at;
    s.verification_uri_complete = e.verification_uri_complete;
    s.renewed = e.renewed;
    s.offline = false;
    s.code.clear();
    s.group.clear();
    s.manager.clear();
    s.approval_prompt = false;
    approval.clear();
    return {};
  }

  if (e.event == "offline") {
    if (!is(state, kStarting) && !is(state, kWaiting)) return ErrSetupProtocol;
    s.offline = e.offline;
    return {};
  }

  if (e.event == "matched") {
    if (!is(state, kWaiting)) return ErrSetupProtocol;
    // An empty approval passes and means no prompt is shown; 260 bytes is the longest accepted.
    if (!validLength(e.group, 1, 256) || !validLength(e.manager, 1, 256) || e.approval.size() > 260 ||
        e.attempt <= 0) {
      return ErrSetupProtocol;
    }
    s.state = kMatched;
    s.user_code.clear();
    s.expires_at.clear();
    s.verification_uri_complete.clear();
    s.renewed.clear();
    s.offline = false;
    s.group = e.group;
    s.manager = e.manager;
    s.approval_prompt = !e.approval.empty();
    approval = e.approval;
    attempt = e.attempt;
    return {};
  }

  if (e.event == "activating") {
    // Matched is missing here, so Join must move the view to approving first.
    if (!is(state, kAuthorizing) && !is(state, kStarting) && !is(state, kWaiting) && !is(state, kApproving)) {
      return ErrSetupProtocol;
    }
    s.state = kActivating;
    s.user_code.clear();
    s.expires_at.clear();
    s.offline = false;
    s.code.clear();
    s.verification_uri_complete.clear();
    s.renewed.clear();
    return {};
  }

  if (e.event == "done") {
    if (!is(state, kAuthorizing) && !is(state, kActivating)) return ErrSetupProtocol;
    if (e.account.size() > 128) return ErrSetupProtocol;
    // The group is taken out before the reset and put back after it, since the active view still
    // names it. The reset also clears connected.
    std::string group = std::move(s.group);
    s = firstrun::Snapshot{};
    s.state = kActive;
    s.selected = e.account;
    s.group = std::move(group);
    return {};
  }

  if (e.event == "failed") {
    if (state.empty() || is(state, kIntro) || is(state, kActive)) return ErrSetupProtocol;
    if (!validFailureCode(e.code)) return ErrSetupProtocol;
    // Accounts and selection are carried over, and connected stays true so that Retry can still
    // reach the daemon.
    firstrun::Snapshot next;
    next.state = kError;
    next.code = e.code;
    next.accounts = std::move(s.accounts);
    next.selected = std::move(s.selected);
    next.connected = true;
    s = std::move(next);
    return {};
  }

  return ErrSetupProtocol;
}

void Machine::Fail(std::string_view code) {
  firstrun::Snapshot& s = snapshot;
  if (is(s.state, kActive)) return;
  // The daemon already gave its reason. Losing the connection afterwards keeps that code and only
  // turns Retry off.
  if (is(s.state, kError) && s.connected) {
    s.connected = false;
    return;
  }
  const std::string_view used = validFailureCode(code) ? code : kSetupFailed;
  // A cancellation before the daemon connected returns to the intro with the code kept; later it
  // is an ordinary error.
  if (used == "authorization_cancelled" && is(s.state, kAuthorizing) && !s.connected) {
    s = firstrun::Snapshot{};
    s.state = kIntro;
    s.code = used;
    return;
  }
  firstrun::Snapshot next;
  next.state = kError;
  next.code = used;
  next.accounts = std::move(s.accounts);
  next.selected = std::move(s.selected);
  s = std::move(next);
}

firstrun::Snapshot Machine::Snapshot() const {
  firstrun::Snapshot view = snapshot;
  if (view.state.empty()) view.state = kIntro;
  return view;
}

void Machine::Begin() {
  snapshot = firstrun::Snapshot{};
  snapshot.state = kAuthorizing;
  approval.clear();
  attempt = 0;
}

void Machine::Connected() { snapshot.connected = true; }

bool Machine::Select(std::string_view account) {
  firstrun::Snapshot& s = snapshot;
  if (!is(s.state, kAccounts)) return false;
  // The match is exact, so case counts and an unlisted name changes nothing.
  if (std::find(s.accounts.begin(), s.accounts.end(), account) == s.accounts.end()) return false;
  s.state = kStarting;
  s.selected = account;
  return true;
}

bool Machine::Join() {
  if (!is(snapshot.state, kMatched)) return false;
  snapshot.state = kApproving;
  snapshot.code.clear();
  return true;
}

bool Machine::Decline() {
  firstrun::Snapshot& s = snapshot;
  // While approving, the answer can be taken back only if the offer came with an approval prompt.
  if (!is(s.state, kMatched) && !(is(s.state, kApproving) && s.approval_prompt)) return false;
  s.state = kStarting;
  return true;
}

bool Machine::Retry() {
  firstrun::Snapshot& s = snapshot;
  if (!is(s.state, kError) || !s.connected) return false;
  // With no account chosen, or after one of these two codes, the accounts must be listed again,
  // which authorizing allows. Otherwise the chosen account is kept and the view resumes at
  // starting.
  const bool again = s.selected.empty() || s.code == "no_standard_account" || s.code == "protected_scope";
  std::string selected = std::move(s.selected);
  s = firstrun::Snapshot{};
  s.connected = true;
  if (again) {
    s.state = kAuthorizing;
  } else {
    s.state = kStarting;
    s.selected = std::move(selected);
  }
  return true;
}

void Machine::ApprovalFailed(std::string_view code) {
  // Group, manager and approval stay in place, so the same offer can be joined again or declined.
  snapshot.state = kMatched;
  snapshot.code = code;
}

}  // namespace tavmin::desktop::firstrun
