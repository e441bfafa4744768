#include "schemaregexp/regexp.h"

#include <re2/re2.h>

#include <string>

namespace tavmin::schemaregexp {

Regex::~Regex() = default;
Engine::~Engine() = default;

namespace {

// The host-name pattern's look-ahead: a length bound of 1 to 253 and the refusal of dotted
// numeric addresses. RE2 has no look-around, so the length bound is checked in code and the
// numeric refusal is left to the rest of the pattern, whose last label must begin with a letter.
constexpr std::string_view kHostLookahead = "(?=.{1,253}$)(?![0-9]+(?:\\.[0-9]+){3}$)";
static_assert(kHostLookahead.size() == 39);

RE2::Options PatternOptions() {
  RE2::Options options;  // UTF-8, `$` at end of text only, `.` not matching a newline
  options.set_log_errors(false);
  return options;
}

base::Error CompileError(std::string_view pattern, const std::string& why) {
  return base::New("invalid pattern \"" + std::string(pattern) + "\": " + why);
}

class Re2Regex final : public Regex {
 public:
  explicit Re2Regex(std::string_view pattern) : re_(pattern, PatternOptions()) {}
  const RE2& re() const { return re_; }
  bool Search(std::string_view text) const override { return RE2::PartialMatch(text, re_); }

 private:
  RE2 re_;
};

class HostNameRegex final : public Regex {
 public:
  explicit HostNameRegex(std::string_view rest) : re_(rest, PatternOptions()) {}
  const RE2& re() const { return re_; }
  bool Search(std::string_view text) const override {
    std::string_view name = text;
    if (name.size() >= 2 && name.substr(0, 2) == "*.") name.remove_prefix(2);
    if (name.empty() || name.size() > 253) return false;
    return RE2::FullMatch(text, re_);
  }

 private:
  RE2 re_;
};

class Re2Engine final : public Engine {
 public:
  base::Result<std::unique_ptr<const Regex>> Compile(std::string_view pattern) const override {
    if (size_t at = pattern.find(kHostLookahead); at != std::string_view::npos) {
      std::string rest(pattern.substr(0, at));
      rest.append(pattern.substr(at + kHostLookahead.size()));
      auto regex = std::make_unique<HostNameRegex>(rest);
      if (!regex->re().ok()) return CompileError(pattern, regex->re().error());
      return std::unique_ptr<const Regex>(std::move(regex));
    }
    auto regex = std::make_unique<Re2Regex>(pattern);
    if (!regex->re().ok()) return CompileError(pattern, regex->re().error());
    return std::unique_ptr<const Regex>(std::move(regex));
  }
};

}  // namespace

const Engine& DefaultEngine() {
  static const Re2Engine engine;
  return engine;
}

}  // namespace tavmin::schemaregexp
