/*
 * Brings two boolean Firefox preferences of one selected account to true and gives earlier
 * accounts back what they had, with a journal on disk as the memory between passes.
 * reconcileFirefoxPolicy guards a pass with the installation check, the directory check and the
 * lock, loads the journal and hands it to reconcileFirefox, which restores first and applies
 * second. Both steps reach the preferences through one callback, by default
 * callFirefoxPreferences, which runs a helper process and decodes its reply. When an account is
 * being applied, the save callback has to succeed before the preference write it describes.
 */
#include "macos/firefox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/unique_fd.h"
#include "filesecurity/filesecurity.h"
#include "macos/accounts.h"
#include "macos/access_client.h"
#include "macos/helper/console.h"
#include "macos/helper/directory.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "store/store.h"
#include "strictjson/strictjson.h"

namespace tavmin::macos {
namespace {

using Values = std::array<FirefoxValue, 2>;

// True only for ENOENT. Any other lstat failure counts as present, so a doubtful state goes
// through the full pass, and so does a dangling symlink.
bool absent(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The journal as it is stored. One past the read bound is refused rather than written: the next
// pass could not read it and would lose every value it remembers.
base::Error writeFirefoxJournal(const std::string& path, const firefoxJournal& journal) {
  base::Result<std::string> compact = strictjson::MarshalChecked(journal);
  if (!compact.ok()) return ErrUnavailable.error();
  std::string text = strictjson::Indent(*compact);
  text.push_back('\n');
  // Indentation and the final newline count too, since they are read back with the rest. A text of
  // exactly 262144 bytes still passes.
  if (text.size() > kFirefoxJournalLimit) return ErrUnavailable.error();
  return store::WriteFile(path, text, 0600);
}

// The key indexes owner.values unchecked, so it has to be 0 or 1 and the owner has to hold both
// values.
FirefoxRequest putBack(const firefoxOwner& owner, int key) {
  FirefoxRequest request;
  request.Account = owner.account;
  request.Key = key;
  request.Write = true;
  request.Restore = true;
  request.Value = owner.values[static_cast<size_t>(key)].before;
  return request;
}

FirefoxRequest forceOn(const helper::Account& account, int key) {
  FirefoxRequest request;
  request.Account = account;
  request.Key = key;
  request.Write = true;
  request.Value.True = true;
  return request;
}

}  // namespace

std::optional<firefoxJournal> decodeFirefoxJournal(std::string_view bytes) {
  std::string_view rest;
  base::Result<strictjson::Value> v = strictjson::DecodeFirst(bytes, &rest);
  // This first value serves only the null check. store::Decode parses the same bytes again and is
  // what refuses trailing data such as a second {}.
  if (!v.ok() || v->is_null()) return std::nullopt;
  firefoxJournal journal;
  if (store::Decode(bytes, journal)) return std::nullopt;
  for (const auto& [key, owner] : journal) {
    // Later code indexes values 0 and 1 unchecked and finds entries by generated_uid, so both
    // rules are settled here.
    if (owner.account.GeneratedUID != key || owner.values.size() != 2) return std::nullopt;
  }
  return journal;
}

std::optional<Values> decodeFirefoxReply(std::string_view bytes) {
  std::vector<FirefoxValue> values;
  if (store::Decode(bytes, values) || values.size() != 2) return std::nullopt;
  for (const FirefoxValue& v : values) {
    // Plist holds decoded bytes, so the limit is not measured on the longer base64 text of the
    // reply.
    if (v.Plist.size() > helper::kFirefoxPlistLimit) return std::nullopt;
  }
  return Values{values[0], values[1]};
}

helper::Account firefoxAccount(const Account& account) {
  return helper::Account{account.generated_uid, account.record_name, account.uid};
}

base::Error forgetFirefox(const std::string& journal_path) {
  // A journal that is already gone counts as success, so a release can be repeated.
  if (::unlink(journal_path.c_str()) != 0) return errno == ENOENT ? base::Error() : ErrUnavailable.error();
  // Without the directory sync the removed name could come back after a power loss, and with it
  // entries that were already released.
  if (store::SyncDir(filesecurity::Parent(journal_path))) return ErrUnavailable.error();
  return {};
}

// Leaves the entry and its owned flags alone. The caller decides whether to drop it, and a kept
// entry has all its owned keys tried again.
base::Error restoreFirefox(const base::Context& ctx, const firefoxOwner& owner, const firefoxPreferences& preferences) {
  std::vector<base::Error> errs;
  // The reverse of the order in which applyFirefox writes.
  for (int key : {1, 0}) {
    if (!owner.values[static_cast<size_t>(key)].owned) continue;
    base::Result<Values> done = preferences(ctx, putBack(owner, key));
    if (done.ok()) continue;
    if (base::Is(done.error(), helper::ErrFirefoxIdentityChanged)) return done.error();
    errs.push_back(done.error());
  }
  return base::Join(std::move(errs));
}

base::Error applyFirefox(const base::Context& ctx, firefoxJournal& journal, const helper::Account& account,
                         const firefoxPreferences& preferences, const firefoxSave& save) {
  FirefoxRequest read;
  read.Account = account;
  // Read before the journal is touched: these values become the before values of a new entry, and
  // a failed read leaves no entry behind.
  base::Result<Values> now = preferences(ctx, read);
  if (!now.ok()) return now.error();

  auto it = journal.find(account.GeneratedUID);
  // A new account gets an entry with the values just read, neither owned. A known one whose name
  // or uid changed keeps its before values and owned flags, so alice renamed to alicia with key 1
  // owned still gets key 1's first value back.
  if (it == journal.end() || it->second.account != account) {
    if (it == journal.end()) {
      firefoxOwner owner;
      owner.values = {firefoxPreference{(*now)[0], false}, firefoxPreference{(*now)[1], false}};
      it = journal.emplace(account.GeneratedUID, std::move(owner)).first;
    }
    it->second.account = account;
    if (base::Error err = save(journal)) return err;
  }
  for (int key : {0, 1}) {
    const auto k = static_cast<size_t>(key);
    // A true already there may be the user's own: it is never taken over.
    if ((*now)[k].True) continue;
    // Already owned but not true means an earlier write did not happen or was changed since. The
    // key is written again without a save, and before keeps the first value found.
    if (!it->second.values[k].owned) {
      it->second.values[k].owned = true;
      if (base::Error err = save(journal)) return err;
    }
    base::Result<Values> done = preferences(ctx, forceOn(account, key));
    if (!done.ok()) return done.error();
  }
  return {};
}

FirefoxOutcome reconcileFirefox(const base::Context& ctx, firefoxJournal& journal,
                                const std::optional<helper::Account>& account, const firefoxPreferences& preferences,
                                const firefoxSave& save, const logfmt::Logger& logger) {
  // The keys are copied because the loop below erases entries from the map it would otherwise be
  // walking.
  std::vector<std::string> earlier;
  for (const auto& [key, owner] : journal) {
    if (!account || key != account->GeneratedUID) earlier.push_back(key);
  }
  std::vector<base::Error> errs;
  for (const std::string& key : earlier) {
    base::Error err = restoreFirefox(ctx, journal.at(key), preferences);
    // A release drops the entry even after a failed restore. With an account selected, a failed
    // entry stays so that the next pass can try again.
    bool drop = !err || !account;
    if (base::Is(err, helper::ErrFirefoxIdentityChanged)) {
      logger.Warn("Skipped Firefox preference restore because the account disappeared or changed",
                  "macos.firefox_account_changed");
      drop = true;
    } else if (err) {
      errs.push_back(err);
    }
    if (!drop) continue;
    journal.erase(key);
    if (base::Error saved = save(journal)) errs.push_back(saved);
  }
  FirefoxOutcome out;
  out.restore = base::Join(std::move(errs));
  // Runs whatever the restores gave, so an earlier account cannot hold up the selected one.
  if (account) out.apply = applyFirefox(ctx, journal, *account, preferences, save);
  return out;
}

FirefoxOutcome reconcileFirefoxPolicy(const base::Context& ctx, const std::string& dir,
                                      const std::optional<Account>& account, const logfmt::Logger& logger,
                                      const firefoxSystem& system) {
  const std::string journal_path = dir + "/" + std::string(kFirefoxJournal);
  const std::string lock_path = dir + "/" + std::string(kFirefoxLock);
  // Nothing was ever changed here: nothing to put back, and no reason to ask about the installation.
  if (!account && absent(journal_path) && absent(lock_path)) return {};

  FirefoxOutcome out;
  // Failures up to and including the lock are reported in apply, even for a release, where no
  // account is selected.
  if (base::Error err = system.install()) {
    out.apply = err;
    return out;
  }
  if (filesecurity::CheckPrivate(dir, true)) {
    out.apply = ErrUnavailable.error();
    return out;
  }
  auto [pass, cancel] = base::WithTimeout(ctx, kFirefoxPassDeadline);
  // The descriptor holds the lock until this function returns, so loading, saving and deleting the
  // journal all happen under it.
  base::Result<base::UniqueFd> lock = lockNative(pass, lock_path, O_RDWR | O_CREAT, kFirefoxLockRetry);
  if (!lock.ok()) {
    out.apply = lock.error();
    return out;
  }

  // Stays empty when the journal is unreadable, which is kept apart from a missing file: that one
  // gives an empty journal.
  std::optional<firefoxJournal> journal;
  base::Result<std::string> bytes = store::ReadFile(journal_path, kFirefoxJournalLimit);
  if (bytes.ok()) {
    journal = decodeFirefoxJournal(*bytes);
  } else if (base::IsErrno(bytes.error(), ENOENT)) {
    journal.emplace();
  }
  if (!journal) {
    // With an account the unreadable file is left as it is. A release deletes it and still reports
    // the failure.
    if (account) {
      out.apply = ErrUnavailable.error();
    } else {
      out.restore = base::Join({ErrUnavailable.error(), forgetFirefox(journal_path)});
    }
    return out;
  }

  std::optional<helper::Account> selected;
  if (account) selected = firefoxAccount(*account);
  const firefoxSave save = [&](const firefoxJournal& j) -> base::Error {
    // A release saves nothing until the whole file is deleted, so one that is cut short finds all
    // its entries again.
    return account ? writeFirefoxJournal(journal_path, j) : base::Error();
  };
  out = reconcileFirefox(pass, *journal, selected, system.preferences, save, logger);
  if (!account) out.restore = base::Join({out.restore, forgetFirefox(journal_path)});
  return out;
}

FirefoxOutcome ReconcileFirefoxPolicy(const base::Context& ctx, const std::string& dir,
                                      const std::optional<Account>& account, const logfmt::Logger& logger) {
  return reconcileFirefoxPolicy(ctx, dir, account, logger, firefoxSystem{installGate, callFirefoxPreferences});
}

sim::Command killFirefoxCommandOnCancel(sim::Command command) {
  command.on_deadline = sim::DeadlineAction::kKillGroup;
  command.pipe_grace = kFirefoxPipeGrace;
  return command;
}

base::Result<sim::Command> firefoxPreferencesCommand(const helper::Account& account, bool graphical) {
  sim::Command c;
  const std::string helper_path = sim::Path(kInstalledHelper);
  if (graphical) {
    // The role becomes the user itself, inside the user's login session.
    c.path = sim::Path("/bin/launchctl");
    c.args = {"asuser", std::to_string(account.UID), helper_path, "firefox-preferences"};
    c.env = {"LANG=C"};
  } else {
    std::optional<helper::firefoxUser> user = helper::lookupFirefoxUser(account.UID);
    // The uid alone is not enough: if it now belongs to another name, the role must not run as
    // that user.
    if (!user || user->name != account.RecordName || user->home.empty() || user->home.front() != '/' ||
        user->home == "/") {
      return helper::ErrAccountUnavailable;
    }
    c.path = helper_path;
    c.args = {"firefox-preferences"};
    c.env = {"HOME=" + user->home, "LANG=C"};
    c.uid = account.UID;
    c.gid = user->gid;
  }
  c.fds[0] = sim::Descriptor::Pipe();
  c.fds[1] = sim::Descriptor::Pipe();
  c.fds[2] = sim::Descriptor::Null();
  c.output_limit = helper::kFirefoxReplyLimit;
  return killFirefoxCommandOnCancel(std::move(c));
}

base::Result<Values> callFirefoxPreferences(const base::Context& ctx, const FirefoxRequest& request) {
  if (ctx.Done()) return ctx.Err();
  // Returned unchanged, because restoreFirefox has to recognise ErrFirefoxIdentityChanged.
  // Failures from the run itself all become ErrUnavailable.
  if (base::Error err = helper::ValidateFirefoxAccount(request.Account, request.Restore)) return err;
  base::Result<std::string> encoded = strictjson::MarshalChecked(request);
  if (!encoded.ok()) return ErrUnavailable.error();
  // Unknown counts as a session: the role then drops to the user itself.
  const bool graphical = helper::GUISessionPresent(request.Account.UID, request.Account.RecordName).value_or(true);
  base::Result<sim::Command> command = firefoxPreferencesCommand(request.Account, graphical);
  if (!command.ok()) return command.error();
  command->input = std::move(*encoded);
  base::Result<sim::Outcome> out = sim::Run(ctx, *command);
  if (!out.ok() || !out->status.Success()) return ErrUnavailable.error();
  std::optional<Values> values = decodeFirefoxReply(out->out);
  if (!values) return ErrUnavailable.error();
  return *values;
}

}  // namespace tavmin::macos
