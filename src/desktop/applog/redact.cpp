/*
 * Decides from the words of a key whether its value must be hidden, and edits free text with three
 * patterns that replace credentials by "[redacted]". redact joins both for one attribute and calls
 * itself for the members of a group. The redactor methods apply it to records and to bound
 * attributes. The word lists and compiled patterns are the only shared state and are not changed
 * after they are built.
 */
#include "desktop/applog/redact.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace tavmin::desktop::applog {

namespace {

// Compared with single lower-case words. "apikey" is listed because a run of capitals is not
// split: "APIKey" yields one word, while "apiKey" yields "api" and "key".
constexpr std::array<std::string_view, 18> kSensitiveWords = {
    "token",      "tokens",      "secret",  "password", "passkey", "cookie",
    "authorization", "credential", "credentials", "key",   "apikey",  "otp",
    "pin",        "session",     "nonce",   "assertion", "challenge", "bearer"};

// Compared with the whole key, so "pairingCode" matches as "pairing_code" but "error_code" and
// "my_pairing_code" do not.
constexpr std::array<std::string_view, 6> kSensitiveCodes = {
    "code", "pairing_code", "sign_in_code", "verification_code", "enrollment_code", "confirmation_code"};

bool oneOf(std::string_view word, const auto& set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

bool isLetter(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

// The key's words in snake form. A byte that is not UTF-8 counts as U+FFFD, which separates words.
std::vector<std::string> snakeWords(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  // Empty words are dropped, so repeated separators add nothing. The clear gives word a known
  // state after the move.
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  utf8proc_category_t previous = UTF8PROC_CATEGORY_CN;
  for (size_t i = 0; i < key.size();) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(key.size() - i), &c);
    // Stepping one byte over invalid input keeps the loop advancing; n would otherwise be zero or
    // negative.
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += static_cast<size_t>(n);
    // Taken before lower-casing, because the capital is what marks the split: "v2Token" gives "v2"
    // and "token", "v2token" stays one word.
    const utf8proc_category_t category = utf8proc_category(c);
    // The inserted "_" only ever splits words, so it ends the current one.
    if (category == UTF8PROC_CATEGORY_LU &&
        (previous == UTF8PROC_CATEGORY_LL || previous == UTF8PROC_CATEGORY_ND)) {
      flush();
    }
    previous = category;
    const utf8proc_int32_t lower = utf8proc_tolower(c);
    const utf8proc_category_t lower_category = utf8proc_category(lower);
    if (!isLetter(lower_category) && lower_category != UTF8PROC_CATEGORY_ND) {
      flush();
      continue;
    }
    // Four bytes hold the longest UTF-8 form of a code point.
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(lower, encoded);
    word.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(len));
  }
  flush();
  return words;
}

RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// RE2's \s is tab, line feed, form feed, carriage return and space; its \b is the ASCII one.
const RE2& schemeRule() {
  // Compiled on first use and kept; initialisation of a local static is thread-safe.
  static const RE2 re(R"re((?i)\b(bearer|basic)\s+[^\s"',;]+)re", patternOptions());
  return re;
}

const RE2& fragmentRule() {
  static const RE2 re(R"re((?i)(https?://[^\s#"']*)#[^\s"']+)re", patternOptions());
  return re;
}

const RE2& assignmentRule() {
  // The name may have any prefix but must end in a listed word, with only a quote or spaces before
  // ":" or "=". So "error_code=x" matches and "keyboard=x" does not. A quoted value goes whole,
  // spaces included; a bare one ends at a space or delimiter.
  static const RE2 re(
      R"re((?i)([a-z0-9_.\-]*(?:code|token|tokens|secret|password|passkey|key|otp|pin|nonce|assertion|challenge|)re"
      R"re(session|cookie|credential|credentials|authorization)"?\s*[:=]\s*)(?:"[^"]*"|[^\s&"',;}]+))re",
      patternOptions());
  return re;
}

}  // namespace

bool sensitive(std::string_view key) {
  const std::vector<std::string> words = snakeWords(key);
  std::string joined;
  for (const std::string& w : words) {
    if (oneOf(w, kSensitiveWords)) return true;
    if (!joined.empty()) joined += '_';
    joined += w;
  }
  return oneOf(joined, kSensitiveCodes);
}

std::string scrub(std::string_view text) {
  std::string out(text);
  // The assignment rule runs last, so "Authorization: Bearer x" loses the scheme word as well.
  RE2::GlobalReplace(&out, schemeRule(), R"(\1 [redacted])");
  RE2::GlobalReplace(&out, fragmentRule(), R"(\1#[redacted])");
  // "Authorization: Bearer abc" is "Authorization: Bearer [redacted]" by now. This rule takes
  // "Bearer" as the value, which leaves "Authorization: [redacted] [redacted]".
  RE2::GlobalReplace(&out, assignmentRule(), R"(\1[redacted])");
  return out;
}

logfmt::Attr redact(logfmt::Attr attr) {
  // Tested before the kind of value, so a group under a sensitive key is replaced whole.
  if (sensitive(attr.key)) {
    attr.value = "[redacted]";
    return attr;
  }
  if (const std::string* s = attr.value.get<std::string>()) {
    attr.value = scrub(*s);
  } else if (const logfmt::Value::Group* g = attr.value.group()) {
    // g points into attr.value, so the new members are collected apart and assigned only after the
    // loop.
    logfmt::Value::Group members;
    members.reserve(g->size());
    for (const logfmt::Attr& member : *g) members.push_back(redact(member));
    attr.value = std::move(members);
  }
  // Integers, booleans, times and durations carry nothing to hide.
  return attr;
}

logfmt::Record redactor::Handle(logfmt::Record r) const {
  r.message = scrub(r.message);
  for (logfmt::Attr& a : r.attrs) a = redact(std::move(a));
  return r;
}

std::vector<logfmt::Attr> redactor::WithAttrs(std::vector<logfmt::Attr> attrs) const {
  for (logfmt::Attr& a : attrs) a = redact(std::move(a));
  return attrs;
}

}  // namespace tavmin::desktop::applog
