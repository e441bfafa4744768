#pragma once
// Firefox policy reconciliation. Firefox can hide the server name of its connections from the
// website filter (Encrypted Client Hello); for the managed account the daemon therefore forces two
// of that user's Firefox preferences to true, through the helper's firefox-preferences role, and
// puts back what was there when the account stops being managed, another one is selected, or the
// system is released.
//
// The journal "firefox-policy.json" in the state directory remembers, per account, the values found
// when the account was first managed and which keys this system wrote. It is saved before a
// preference changes, so a crash between the two leaves an entry that the next pass repairs. The
// lock "firefox-policy.lock" beside it serialises whole passes across processes (the daemon's
// worker and a release run from the command line); inside a pass everything runs on the caller's
// task, one role process at a time.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "logfmt/logfmt.h"
#include "macos/access.h"
#include "macos/helper/firefox.h"
#include "sim/subprocess.h"
#include "strictjson/record.h"

namespace tavmin::macos {

using helper::FirefoxRequest;
using helper::FirefoxValue;

inline constexpr std::string_view kFirefoxJournal = "firefox-policy.json";
inline constexpr std::string_view kFirefoxLock = "firefox-policy.lock";
inline constexpr size_t kFirefoxJournalLimit = 262144;
// One whole pass, the wait for the lock included.
inline constexpr std::chrono::seconds kFirefoxPassDeadline{12};
// How long a killed role's pipes are waited for.
inline constexpr std::chrono::seconds kFirefoxPipeGrace{3};
inline constexpr std::chrono::milliseconds kFirefoxLockRetry{50};

// One key of one account: the value found when the account was first managed, and whether this
// system has written the key and must put it back.
struct firefoxPreference {
  FirefoxValue before;
  bool owned = false;

  friend bool operator==(const firefoxPreference&, const firefoxPreference&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("before", &firefoxPreference::before),
                      strictjson::Field("owned", &firefoxPreference::owned)};
  }
};

struct firefoxOwner {
  helper::Account account;
  std::vector<firefoxPreference> values;  // exactly two, index = key

  friend bool operator==(const firefoxOwner&, const firefoxOwner&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("account", &firefoxOwner::account),
                      strictjson::Field("values", &firefoxOwner::values)};
  }
};

// Entries by the account's generated_uid.
using firefoxJournal = std::map<std::string, firefoxOwner>;

// The preference operation: the role's two values after a read, two empty ones after a write.
using firefoxPreferences =
    std::function<base::Result<std::array<FirefoxValue, 2>>(const base::Context&, const FirefoxRequest&)>;
// The save operation: stores the whole journal.
using firefoxSave = std::function<base::Error(const firefoxJournal&)>;

// The two outcomes of a pass, kept apart: restore concerns earlier accounts, apply the selected one.
struct FirefoxOutcome {
  base::Error restore;
  base::Error apply;
};

// The journal from its bytes; nullopt when they are unreadable: not one strict record, a JSON
// null, an entry filed under another key than its own generated_uid, or not exactly two values.
std::optional<firefoxJournal> decodeFirefoxJournal(std::string_view bytes);

// The role's reply: exactly two values (unknown keys and trailing data refused), neither carrying
// more than the role may serialise; nullopt otherwise.
std::optional<std::array<FirefoxValue, 2>> decodeFirefoxReply(std::string_view bytes);

// The helper's account record of an account.
helper::Account firefoxAccount(const Account& account);

// One pass over the state directory for the selected account (none: release everything and
// delete the journal).
FirefoxOutcome ReconcileFirefoxPolicy(const base::Context& ctx, const std::string& dir,
                                      const std::optional<Account>& account, const logfmt::Logger& logger);

// What a pass calls outside itself; the defaults are the installation check (installGate) and the
// role.
struct firefoxSystem {
  std::function<base::Error()> install;
  firefoxPreferences preferences;
};
FirefoxOutcome reconcileFirefoxPolicy(const base::Context& ctx, const std::string& dir,
                                      const std::optional<Account>& account, const logfmt::Logger& logger,
                                      const firefoxSystem& system);

FirefoxOutcome reconcileFirefox(const base::Context& ctx, firefoxJournal& journal,
                                const std::optional<helper::Account>& account, const firefoxPreferences& preferences,
                                const firefoxSave& save, const logfmt::Logger& logger);
base::Error applyFirefox(const base::Context& ctx, firefoxJournal& journal, const helper::Account& account,
                         const firefoxPreferences& preferences, const firefoxSave& save);
base::Error restoreFirefox(const base::Context& ctx, const firefoxOwner& owner, const firefoxPreferences& preferences);
base::Error forgetFirefox(const std::string& journal_path);

// Runs the helper's role for the request, after the role's own account check here. A failed start
// or run, or a reply that does not decode, is macos_native_unavailable.
base::Result<std::array<FirefoxValue, 2>> callFirefoxPreferences(const base::Context& ctx,
                                                                 const FirefoxRequest& request);
// The role's command for the account: through "launchctl asuser" into a graphical session, else
// directly as the user with only HOME and LANG. account_unavailable when the user database does not
// name the account with a usable home.
base::Result<sim::Command> firefoxPreferencesCommand(const helper::Account& account, bool graphical);
// The command made to kill its whole process group when the context ends, its pipes abandoned
// 3 s later.
sim::Command killFirefoxCommandOnCancel(sim::Command command);

}  // namespace tavmin::macos
