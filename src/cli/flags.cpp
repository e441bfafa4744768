/*
 * Turns a command's words into typed values. A FlagSet keeps names, kinds and untyped target
 * pointers; Parse walks the words once, looks each option up through Find and writes through its
 * pointer, so definitions come first and targets must outlive the call. The flags function builds
 * such a set for one command, puts the state default in place before parsing so that an option can
 * replace it, and folds the parse result, leftover words and the state check into one ok.
 */
#include "cli/flags.h"

#include <charconv>

#include "cli/frame.h"

namespace tavmin::cli {

namespace {

bool ParseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    // The comma operator stores the value and then yields true, so a false spelling still reports
    // success below.
    if (v == t) return out = true, true;
  }
  for (std::string_view f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

// An optional sign and decimal digits, within 64 bits.
bool ParseInt(std::string_view v, int64_t& out) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
  }
  // from_chars accepts a minus but no plus, so "+3" is cut to "3". The digit check has to come
  // first: otherwise "+-3" would be cut to "-3" and pass.
  if (v.front() == '+') v.remove_prefix(1);
  // One past the 64-bit maximum gives result_out_of_range and leaves out as it was.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  options_.push_back({std::move(name), Kind::kBool, target, std::move(help)});
}
void FlagSet::String(std::string name, std::string* target, std::string help) {
  options_.push_back({std::move(name), Kind::kString, target, std::move(help)});
}
void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  options_.push_back({std::move(name), Kind::kInt, target, std::move(help)});
}

const FlagSet::Option* FlagSet::Find(std::string_view name) const {
  // The last definition of a name wins, as a later define replaces an earlier default.
  for (auto it = options_.rbegin(); it != options_.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

// Targets are written as the walk goes on, so a failure at a later word does not undo the earlier
// ones; rest_ then stays empty.
bool FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++i;  // "--" ends the options and is consumed
        break;
      }
    }
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return false;
    ++i;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits: "s=a=b" gives the name "s" and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Option* opt = Find(name);
    if (opt == nullptr) return false;  // "-h" and "-help" included, unless the command defines them
    switch (opt->kind) {
      case Kind::kBool: {
        // A bare boolean means true and never takes the next word: "-b false" sets b and leaves
        // "false" over.
        bool b = true;
        if (has_value && !ParseBool(value, b)) return false;
        *static_cast<bool*>(opt->target) = b;
        break;
      }
      case Kind::kString:
      case Kind::kInt: {
        if (!has_value) {
          if (i >= args.size()) return false;
          value = args[i++];
        }
        if (opt->kind == Kind::kString) {
          *static_cast<std::string*>(opt->target) = std::string(value);
        } else if (!ParseInt(value, *static_cast<int64_t*>(opt->target))) {
          return false;
        }
        break;
      }
    }
  }
  rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return true;
}

Parsed flags(cli& c, std::string name, const std::vector<std::string>& args, bool state,
             const std::function<void(FlagSet&)>& define) {
  Parsed p{std::make_unique<FlagSet>(std::move(name)), false};
  p.set->Bool("json", &p.set->json, "JSON output");
  if (state) {
    c.state = c.env ? c.env("TAVMIN_STATE_DIR") : std::string();
    if (c.state.empty()) c.state = installedStateDirectory();
    p.set->String("state", &c.state, "agent state directory");
  }
  if (define) define(*p.set);
  const bool parsed = p.set->Parse(args);
  // "--state=" parses but empties c.state, which fails here.
  p.ok = parsed && p.set->Args().empty() && !(state && c.state.empty());
  return p;
}

}  // namespace tavmin::cli
