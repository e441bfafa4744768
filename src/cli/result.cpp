/*
 * Turns one finished result into bytes on the two output streams and the exit status of the
 * process. emit drives it: it copies the record, fixes the schema, takes the status from exitCode,
 * offers a failure to the exits log, and then writes rendered text, the marshalled record or the
 * raw value. Each form is built whole in memory before its first Write, so a value refused by the
 * JSON writer leaves both streams untouched. Nothing is kept between calls.
 */
#include "cli/result.h"

#include <algorithm>
#include <cstdio>

#include "strictjson/writer.h"

namespace tavmin::cli {

namespace {

std::string_view YesNo(bool b) { return b ? "yes" : "no"; }

// Left-justified in width columns; a longer word is kept whole.
void AppendPadded(std::string& out, std::string_view word, size_t width) {
  // Width counts bytes, not screen columns. "pass" at width 5 gets one space, and the separating
  // space that callers add puts the next word at offset 6.
  out += word;
  if (word.size() < width) out.append(width - word.size(), ' ');
}

void Line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// A call with one text prefers the plain overload above. The parts are taken by value, so a
// temporary such as std::to_string(uid) lives until it is appended.
template <class... Parts>
void Line(std::string& out, std::string_view first, Parts... rest) {
  out += first;
  (out.append(std::string_view(rest)), ...);
  out += '\n';
}

bool Contains(const auto& set, std::string_view code) { return std::find(set.begin(), set.end(), code) != set.end(); }

// A default output holds null writers; turning that into an error lets emit return 1 instead of
// dereferencing null.
base::Error Send(Writer* w, std::string_view bytes) {
  if (w == nullptr) return base::New("no writer");
  return w->Write(bytes);
}

}  // namespace

// Status is judged before code, so a completed result that carries "state_unavailable" still gives
// 0. A status outside the four known ones falls through to the code lists, then to 1.
int exitCode(const result& r) {
  if (r.status == kCompleted || r.status == kUnchanged) return 0;
  if (r.status == kCancelled) return 3;
  if (Contains(usageCodes, r.code)) return 2;
  if (Contains(authorizationCodes, r.code)) return 4;
  return 1;
}

void renderService(std::string& out, const macos::ServiceReport& report) {
  Line(out, "Service ", report.label, ": loaded ", YesNo(report.loaded), ", definition current ",
       YesNo(report.definition_current));
  if (!report.cli_link.status.empty()) Line(out, "CLI link: ", report.cli_link.status);
  for (const std::string& path : report.removed) Line(out, "Removed ", path);
}

std::string render(const result& r) {
  std::string out;
  if (r.status == kFailed) {
    if (!r.message.empty()) {
      Line(out, "Error: ", r.message, " (", r.code, ")");
    } else {
      Line(out, "Error: ", r.code);
    }
    if (!r.diagnostic_code.empty()) Line(out, "Diagnostic: ", r.diagnostic_code);
  } else if (r.status == kCancelled) {
    Line(out, "Cancelled.");
  }
  if (!r.version.empty()) Line(out, "Tavmin ", r.version);
  if (r.service) renderService(out, *r.service);
  // Tests that the optional is set, not its value: a stored false prints "no", an unset one prints
  // nothing.
  if (r.cleanup_complete) Line(out, "Restrictions removed and verified: ", YesNo(*r.cleanup_complete));
  if (r.inspection && r.inspection->account) {
    const macos::Identity& a = *r.inspection->account;
    Line(out, "Account ", a.record_name, ": uid ", std::to_string(a.uid), ", administrator ",
         YesNo(a.is_administrator), ", system account ", YesNo(a.is_system_account));
  }
  if (r.access) {
    const std::string allowed = r.access->authentication_error.empty()
                                    ? std::string(YesNo(r.access->authentication_allowed))
                                    : "unknown (" + r.access->authentication_error + ")";
    Line(out, "Sign-in allowed: ", allowed, "; Tavmin rules: ", std::to_string(r.access->policies.size()),
         "; account session: ", YesNo(r.access->console_session));
  }
  for (const macos::Check& c : r.checks) {
    AppendPadded(out, c.status, 5);
    out += ' ';
    out += c.id;
    if (!c.code.empty()) out.append(" (").append(c.code).append(")");
    out += '\n';
    // Six spaces match the padded status of 5 plus its separator, so the action lines up under the
    // id. The doctor and step blocks below indent by 8 and 9 for the same reason.
    if (!c.action.empty() && c.status != "pass") Line(out, "      ", c.action);
  }
  if (r.doctor) {
    for (const wire::DoctorCheck& c : r.doctor->checks) {
      AppendPadded(out, c.status, 7);
      Line(out, " ", c.id);
      if (c.code && !c.code->empty()) Line(out, "        ", *c.code);
      if (c.recovery_command && !c.recovery_command->empty()) Line(out, "        Run: ", *c.recovery_command);
    }
  }
  for (const SetupStep& s : r.steps) {
    AppendPadded(out, s.result, 8);
    out += ' ';
    out += s.step;
    if (!s.code.empty()) out.append(" (").append(s.code).append(")");
    out += '\n';
    if (!s.action.empty() && s.result != "done" && s.result != "already") Line(out, "         ", s.action);
    // Unlike the action, the command is shown even for a step that is "done" or "already".
    if (!s.command.empty()) Line(out, "         Run: ", s.command);
  }
  for (const std::string& item : r.plan) Line(out, "Would ", item);
  for (const std::string& item : r.removed) Line(out, "Removed ", item);
  for (const std::string& hint : r.hints) Line(out, "Hint: ", hint);
  // A failed result has already shown its message in the "Error:" line at the top, so it is left
  // out here.
  if (r.status != kFailed && !r.message.empty()) Line(out, r.message);
  // Codes of successful results are not rendered, so one that holds nothing but a code, such as
  // resultSetUp, ends up here as "Nothing to change."
  if (out.empty()) {
    if (r.status == kCompleted) {
      Line(out, "Done.");
    } else if (r.status == kUnchanged) {
      Line(out, "Nothing to change.");
    }
  }
  return out;
}

std::string exitLine(base::Time now, std::string_view code) {
  // Whole seconds in the common RFC 3339 form, then exactly three fraction digits, which the
  // platform's structured log form always writes.
  const base::Time utc = now.StripMonotonic().UTC();
  int64_t millis = utc.UnixMillis();
  int64_t seconds = millis / 1000;
  int64_t fraction = millis % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives seconds 0 and
  // fraction -1, corrected to -1 and 999.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  std::string stamp = base::Time::Unix(seconds).UTC().Format();  // "...:05Z"
  // Room for the point, three digits and the terminating NUL; fraction is within 0 to 999 by now.
  char digits[5];
  std::snprintf(digits, sizeof digits, ".%03d", static_cast<int>(fraction));
  // Inserts before the final Z: "...:05Z" with 42 ms becomes "...:05.042Z".
  stamp.insert(stamp.size() - 1, digits);

  strictjson::Writer w(192);
  w.BeginObject();
  w.Key("time");
  w.String(stamp);
  w.Key("level");
  w.String("ERROR");
  w.Key("msg");
  w.String("The service exited");
  w.Key("service");
  w.String("tavmind");
  w.Key("event");
  w.String("service.exited");
  w.Key("error_code");
  w.String(code);
  w.EndObject();
  w.out() += '\n';
  return std::move(w.out());
}

int output::emit(const result& in) const {
  result r = in;
  r.schema = std::string(kSchema);
  const int code = exitCode(r);

  // Runs before any output is written, so the log line is offered even when the write below fails.
  if (exits && r.status == kFailed && !r.code.empty()) {
    // Best effort: the log line never changes what the command reports.
    (void)exits(exitLine(clock->Now(), r.code));
  }

  if (r.value.empty()) {
    // Text of a cancelled or failed result goes to standard error, while JSON goes to standard
    // output whatever the status. A failed write replaces the earlier status, so even a 3 becomes
    // 1.
    if (!json) return Send(code == 0 ? out.get() : err.get(), render(r)).ok() ? code : 1;
    base::Result<std::string> bytes = strictjson::MarshalChecked(r);
    if (!bytes.ok()) return 1;
    bytes->push_back('\n');
    return Send(out.get(), *bytes).ok() ? code : 1;
  }

  strictjson::Writer w(r.value.size() + 128);
  if (json) {
    // Other fields, such as steps or hints, are not part of this envelope.
    w.BeginObject();
    if (!r.code.empty()) {
      w.Key("code");
      w.String(r.code);
    }
    if (!r.message.empty()) {
      w.Key("message");
      w.String(r.message);
    }
    w.Key("result");
    w.Raw(r.value);
    w.Key("schema");
    w.String(r.schema);
    w.Key("status");
    w.String(r.status);
    w.EndObject();
  } else {
    w.Raw(r.value);
  }
  if (!w.error().ok()) return 1;
  w.out() += '\n';
  if (!Send(out.get(), w.out()).ok()) return 1;
  // The message goes to standard error so that standard output holds the value alone and can be
  // piped.
  if (!json && !r.message.empty()) {
    if (!Send(err.get(), r.message + "\n").ok()) return 1;
  }
  return code;
}

// The code decides the exit status: "invalid_arguments" from usage gives 2, a code in neither list
// gives 1.
int output::fail(std::string_view code, std::string_view message) const {
  return emit(result{.status = std::string(kFailed), .code = std::string(code), .message = std::string(message)});
}

}  // namespace tavmin::cli
