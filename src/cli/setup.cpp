/*
 * Runs the setup command along one of two paths, a listing of local accounts or the pairing of one
 * named login. The options, the terminal and the administrator are checked in that order before
 * either path starts. The pairing path keeps the --yes choice in the shared cli object, fills its
 * confirm_pairing callback if none is set, and turns the outcome of pairCore into output and an
 * exit status. That callback leads to confirmPairing, which quotes the group name, writes the
 * question and reads a bounded answer while watching the context.
 */
#include "cli/setup.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>

#include "cli/pair_core.h"
#include "cli/unicode.h"
#include "localcontrol/endpoint.h"
#include "strictjson/record.h"

namespace tavmin::cli {

namespace {

constexpr std::string_view kAdministratorRequired = "Run setup as an administrator.";
constexpr std::string_view kAccountsUnavailable = "Cannot verify local login accounts.";

// What the listing's value holds: {"accounts": [...]}.
struct accountList {
  std::vector<macos::Inspection> accounts;
  static constexpr auto JsonFields() { return std::tuple{strictjson::Field("accounts", &accountList::accounts)}; }
};

// Letters, marks, numbers, punctuation and symbols, and the plain space; no other space, no
// control, format, private-use, surrogate or unassigned code point.
bool Printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes the highest nibble first at a fixed width: two digits use shifts 4 and 0, so 0x1B gives
// \x1b. Bits above that width are dropped, so the caller must pick enough digits for the value.
void AppendHex(std::string& out, char prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Reads the answer's line one byte at a time, so that nothing after it is taken from the input,
// waiting on the input and on ctx together. The line ends at a line feed, the end of input or
// kMaxConfirmAnswer bytes.
base::Result<std::string> ReadAnswer(int in, const base::Context& ctx) {
  std::string line;
  std::array<pollfd, 2> fds{pollfd{.fd = in, .events = POLLIN, .revents = 0},
                            pollfd{.fd = ctx.WaitFd(), .events = POLLIN, .revents = 0}};
  const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
  while (line.size() < kMaxConfirmAnswer) {
    const int ready = ::poll(fds.data(), count, -1);
    // Looked at before the poll's result, so that the end of ctx wins over an EINTR or over input
    // that arrived with it.
    if (ctx.Done()) return ctx.Err();
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "poll standard input");
    }
    // Only the context's descriptor woke the poll; a read now could block on an input that has
    // nothing.
    if (fds[0].revents == 0) continue;
    // Poll itself succeeds for a closed descriptor, so errno says nothing and EBADF is supplied. A
    // hang-up goes on to the read, which tells the end of input from an error.
    if ((fds[0].revents & POLLNVAL) != 0) return base::Errno(EBADF, "read standard input");
    char byte = 0;
    const ssize_t got = ::read(in, &byte, 1);
    if (ctx.Done()) return ctx.Err();
    if (got < 0) {
      // A non-blocking input that had nothing after all is waited for again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Errno(errno, "read standard input");
    }
    if (got == 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  return line;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, and a byte such as 0xC3 would then compare as negative and pass
    // for ASCII.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Advanced before the switch, because its cases continue the outer loop directly.
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (b < 0x20 || b == 0x7F) {
        AppendHex(out, 'x', b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    const auto [cp, len] = DecodeUtf8Char(s.substr(i));
    // Just one byte is escaped before decoding resumes, so a stray byte does not swallow the
    // character after it: FF C3 A9 gives \xff and then é.
    if (len == 0) {
      AppendHex(out, 'x', b, 2);
      ++i;
      continue;
    }
    if (Printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      AppendHex(out, 'u', cp, 4);
    } else {
      AppendHex(out, 'U', cp, 8);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

base::Error confirmPairing(cli& c, const base::Context& ctx, const core::PairingOffer& offer) {
  // Comes before the --yes shortcut, so that even --yes cannot accept a join once ctx has ended.
  if (ctx.Done()) return ctx.Err();
  if (c.setup_yes) return {};
  // The manager's address passed the contract's address form (printable ASCII) on its way in; the
  // group name is the controller's free text and is quoted so that it cannot act on the terminal.
  const std::string question = "Join " + quoteText(offer.Group) + ", managed by " + offer.Manager + "? [y/N] ";
  if (!c.o.err) return base::New("no standard error to ask on");
  // A failed write returns before anything is read, so no answer is taken to a question that was
  // not shown.
  if (base::Error err = c.o.err->Write(question)) return err;
  base::Result<std::string> answer = ReadAnswer(c.in, ctx);
  if (!answer.ok()) return answer.error();
  return AnswersYes(*answer) ? base::Error() : errPairingCancelled;
}

int setupSelectedCore(cli& c, std::string_view user, bool no_start, core::Identity& identity) {
  if (!c.confirm_pairing) {
    // Captures c by reference while being stored in c, so c must stay in place for as long as the
    // callback can be called.
    c.confirm_pairing = [&c](const base::Context& ctx, const core::PairingOffer& offer) {
      return confirmPairing(c, ctx, offer);
    };
  }
  const pairingOutcome outcome = pairCore(c, c.ctx, user, no_start, identity, nullptr);
  // Tested before ok(), so that a cancellation is emitted as a result of its own and not as a
  // failure.
  if (outcome.code == "cancelled") return c.o.emit(resultCancelled());
  if (!outcome.ok()) return c.o.fail(outcome.code, outcome.message);
  return c.o.emit(result{.status = std::string(kCompleted),
                         .message = std::string(kCoreSetupMessage),
                         .hints = c.setup_hints});
}

int setupCore(cli& c, const std::vector<std::string>& args) {
  std::string user;
  bool yes = false, no_start = false, list = false;
  auto define = [&](FlagSet& f) {
    f.String("user", &user, "selected standard login");
    f.Bool("yes", &yes, "accept the join after owner approval");
    f.Bool("no-start", &no_start, "leave service stopped");
    f.Bool("list-accounts", &list, "list local logins and account protection");
  };
  if (!flags(c, "setup", args, true, define).ok || (user.empty() && !list)) return c.o.usage(kUsageSetup);
  // The join is confirmed at the terminal: without one, and without --yes, nobody could answer.
  termios attributes{};
  // Used purely as a test: the call fails on a pipe or a closed descriptor, and the attributes are
  // not used.
  if (!yes && !list && ::tcgetattr(c.in, &attributes) != 0) return c.o.usage(kSetupNeedsTerminal);
  if (!localcontrol::CurrentAdministrator()) return c.o.fail("administrator_required", kAdministratorRequired);

  const CliHooks& h = *c.hooks;
  if (!list) {
    if (!h.coreIdentity) return c.o.fail("unsupported_capability", "tavmin setup is not available in this build.");
    c.setup_yes = yes;
    return setupSelectedCore(c, user, no_start, *h.coreIdentity);
  }
  // Follows the administrator check, so an ordinary user who mixes these options is told about the
  // rights, an administrator about the usage.
  if (!user.empty() || yes || no_start) return c.o.usage(kUsageListAccounts);
  base::Result<std::vector<macos::Inspection>> accounts =
      h.coreAccountList ? h.coreAccountList(c.ctx) : base::Result<std::vector<macos::Inspection>>(base::New("no listing"));
  if (!accounts.ok()) return c.o.fail("identity_unavailable", kAccountsUnavailable);
  return c.o.emit(result{.value = strictjson::Marshal(accountList{std::move(*accounts)}),
                         .status = std::string(kCompleted)});
}

}  // namespace tavmin::cli
