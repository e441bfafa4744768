#pragma once
// The option parser of every command: one or two dashes; a text value after "=" or as the next
// word; a boolean alone or with "=" and one of 1 t T TRUE true True 0 f F FALSE false False;
// decimal integers. Parsing stops at the first word that is not an option ("-" alone is none) or
// after "--". It prints nothing: every failure is the command's own usage failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavmin::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // The value of "json"; never read, JSON mode is settled before any command parses.
  bool json = false;

  // Each option writes through its pointer when it is given; a repeated option keeps its last
  // value. Several names may share one target ("-f" and "--follow").
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);

  // False on an unknown option, a missing or malformed value, or "-h"/"-help"/"--help" that the
  // command does not define.
  bool Parse(const std::vector<std::string>& args);
  // The words after the options.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { kBool, kString, kInt };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
  };
  const Option* Find(std::string_view name) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

struct cli;

// One command's option set: "json" (never read: JSON mode was settled before), with state the
// option "state" bound to c.state whose default is TAVMIN_STATE_DIR or else the installed state
// directory, then the command's own options through define. ok is false when parsing failed, when
// words are left over, or, with state, when the state directory is empty.
struct Parsed {
  std::unique_ptr<FlagSet> set;
  bool ok = false;
};
Parsed flags(cli& c, std::string name, const std::vector<std::string>& args, bool state,
             const std::function<void(FlagSet&)>& define = {});

}  // namespace tavmin::cli
