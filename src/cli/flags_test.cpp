/*
 * Checks the option parser on its own and then through the flags function that commands call. The
 * table tests give each row fresh targets, parse its words and compare the outcome, with the words
 * joined into a label that names the failing row. The later tests supply the environment through a
 * lambda, so the results do not depend on the variables of the process that runs them.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/frame.h"

namespace tavmin::cli {
namespace {

// Targets with recognisable defaults, so a row shows both what was written and what was left
// alone: n stays 7 unless "-n" is given.
struct Options {
  bool b = false;
  bool f = false;
  std::string s = "default";
  int64_t n = 7;
  std::vector<std::string> rest;

  bool Parse(const std::vector<std::string>& args) {
    FlagSet set("test");
    set.Bool("b", &b, "");
    // Both names write to f, so "--follow -f=false" ends with f false: the later word wins across
    // names too.
    set.Bool("f", &f, "follow");
    set.Bool("follow", &f, "follow");
    set.String("s", &s, "");
    set.Int("n", &n, "");
    const bool ok = set.Parse(args);
    // Copied because Args refers into set, which ends with this function.
    rest = set.Args();
    return ok;
  }
};

// For a row that expects failure only ok is compared; its remaining columns are fillers, as a
// failed parse promises nothing about the targets.
TEST(FlagSet, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool b, f;
    std::string s;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, true, false, false, "default", 7, {}},
      {{"-b"}, true, true, false, "default", 7, {}},
      {{"--b"}, true, true, false, "default", 7, {}},
      {{"-s", "x"}, true, false, false, "x", 7, {}},
      {{"--s=x"}, true, false, false, "x", 7, {}},
      {{"-s="}, true, false, false, "", 7, {}},
      {{"-s", "-b"}, true, false, false, "-b", 7, {}},  // a text value may look like an option
      {{"-s=a=b"}, true, false, false, "a=b", 7, {}},
      {{"-n", "42"}, true, false, false, "default", 42, {}},
      {{"-n=-3"}, true, false, false, "default", -3, {}},
      {{"-n=+3"}, true, false, false, "default", 3, {}},
      {{"-n", "9223372036854775807"}, true, false, false, "default", 9223372036854775807, {}},
      {{"-s", "a", "-s", "b"}, true, false, false, "b", 7, {}},  // the last one wins
      {{"-f"}, true, false, true, "default", 7, {}},
      {{"--follow"}, true, false, true, "default", 7, {}},
      {{"--follow", "-f=false"}, true, false, false, "default", 7, {}},
      {{"-b", "word", "-f"}, true, true, false, "default", 7, {"word", "-f"}},
      {{"-", "-b"}, true, false, false, "default", 7, {"-", "-b"}},  // "-" alone is no option
      {{"--", "-b"}, true, false, false, "default", 7, {"-b"}},
      {{"-b", "--"}, true, true, false, "default", 7, {}},
      {{"---b"}, false, false, false, "default", 7, {}},
      {{"-=b"}, false, false, false, "default", 7, {}},
      {{"-x"}, false, false, false, "default", 7, {}},
      {{"-h"}, false, false, false, "default", 7, {}},
      {{"-help"}, false, false, false, "default", 7, {}},
      {{"--help"}, false, false, false, "default", 7, {}},
      {{"-s"}, false, false, false, "default", 7, {}},
      {{"-n", "0x10"}, false, false, false, "default", 7, {}},
      {{"-n", "1_0"}, false, false, false, "default", 7, {}},
      {{"-n", ""}, false, false, false, "default", 7, {}},
      {{"-n", "9223372036854775808"}, false, false, false, "default", 7, {}},
      {{"-b=yes"}, false, false, false, "default", 7, {}},
      {{"-b="}, false, false, false, "default", 7, {}},
  };
  for (const Case& c : cases) {
    Options o;
    const bool ok = o.Parse(c.args);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(ok, c.ok) << label;
    // Also stops when the outcome is not the expected one, so one wrong ok does not bring a string
    // of follow-up failures.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(o.b, c.b) << label;
    EXPECT_EQ(o.f, c.f) << label;
    EXPECT_EQ(o.s, c.s) << label;
    EXPECT_EQ(o.n, c.n) << label;
    EXPECT_EQ(o.rest, c.rest) << label;
  }
}

// Each accepted spelling must also move the value, not merely parse: b starts false for the true
// spellings and is set to true before the false ones.
TEST(FlagSet, EveryBooleanSpelling) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Options o;
    EXPECT_TRUE(o.Parse({std::string("-b=") + t}) && o.b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Options o;
    o.b = true;
    EXPECT_TRUE(o.Parse({std::string("--b=") + f}) && !o.b) << f;
  }
  // Matching is exact: mixed case such as "tRUE", other numbers and a leading space are refused.
  for (const char* bad : {"yes", "no", "tRUE", "2", "on", " true"}) {
    Options o;
    EXPECT_FALSE(o.Parse({std::string("-b=") + bad})) << bad;
  }
}

// Covers what flags adds to plain parsing: the built-in "json", the state default with its
// override, and the refusal of leftover words. "-- --json" fails because the word after "--" is
// left over, not read as an option.
TEST(Flags, JsonStateAndLeftovers) {
  const auto env = [](std::string_view name) { return name == "TAVMIN_STATE_DIR" ? std::string("/env/state") : std::string(); };
  struct Case {
    std::vector<std::string> args;
    bool state;
    bool ok;
    std::string want_state;
  } cases[] = {
      {{}, true, true, "/env/state"},
      {{"--state", "/x"}, true, true, "/x"},
      {{"-state=/y", "--json"}, true, true, "/y"},
      {{"--json=false"}, true, true, "/env/state"},
      {{"--json=1"}, false, true, ""},
      {{"-json=yes"}, false, false, ""},
      {{"--state="}, true, false, ""},   // an empty state directory
      {{"--state", "/x"}, false, false, ""},  // no --state for this command
      {{"extra"}, false, false, ""},
      {{"--", "--json"}, false, false, ""},
  };
  for (const Case& c : cases) {
    // A new context for each row, since flags writes the state directory into it and one row's
    // value would otherwise show in the next.
    cli ctx;
    ctx.env = env;
    const Parsed p = flags(ctx, "status", c.args, c.state);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(p.ok, c.ok) << label;
    // The directory is compared only where the command takes one and the row succeeds; elsewhere
    // want_state is a filler.
    if (c.state && c.ok) {
      EXPECT_EQ(ctx.state, c.want_state) << label;
    }
    // Holds for failed rows as well: the set is created before parsing and returned either way.
    EXPECT_EQ(p.set->name(), "status");
  }
  // Without TAVMIN_STATE_DIR a program that is not the installed daemon has no default.
  cli bare;
  // No env function is set here, so flags goes straight to the installed directory, which is empty
  // for the test program, and ok is false although no word was wrong.
  EXPECT_FALSE(flags(bare, "status", {}, true).ok);
  EXPECT_EQ(bare.state, "");
}

// Mixes both value forms, the next word for the user and "=" for the seconds, whose default of 120
// becomes 30. State is off, so the env function is not consulted.
TEST(Flags, TheCommandsOwnOptions) {
  cli c;
  c.env = [](std::string_view) { return std::string("/s"); };
  std::string user;
  int64_t seconds = 120;
  // The lambda captures locals by reference; that holds because flags both defines and parses
  // before it returns.
  const Parsed p = flags(c, "debug certify-access", {"--user", "kid", "--release-seconds=30"}, false, [&](FlagSet& f) {
    f.String("user", &user, "");
    f.Int("release-seconds", &seconds, "");
  });
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(user, "kid");
  EXPECT_EQ(seconds, 30);
}

}  // namespace
}  // namespace tavmin::cli
