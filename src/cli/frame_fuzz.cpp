// The process arguments and the environment are the caller's. Whatever they hold, the frame
// answers with one result: an exit status of 0 to 4, in JSON mode one strict JSON object on
// standard output, and the first offending "TAVMIN_" setting refused before anything else.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frame.h"
#include "cli/uninstall.h"
#include "strictjson/strictjson.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  // Words separated by NUL; a word after a lone "\x01" word belongs to the environment.
  std::vector<std::string> args, env_list;
  std::vector<std::string>* into = &args;
  std::string word;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      if (word == "\x01") {
        into = &env_list;
      } else {
        into->push_back(word);
      }
      word.clear();
    } else {
      word.push_back(in[i]);
    }
  }
  if (args.size() > 64 || env_list.size() > 64) return 0;

  auto out = std::make_shared<cli::StringWriter>();
  auto err = std::make_shared<cli::StringWriter>();
  const cli::CliHooks hooks;
  const int code = cli::run(
      base::Context::Background(), args, -1, out, err, [](std::string_view) { return std::string(); }, env_list, hooks);
  Check(code >= 0 && code <= 4);
  if (cli::unknownSetting(env_list)) Check(code == 2 && (out->text().find("invalid_config") != std::string::npos ||
                                                        err->text().find("(invalid_config)") != std::string::npos));
  if (cli::jsonMode(args)) {
    const std::string& line = out->text();
    // The one thing besides the result: uninstall's question, asked on standard error.
    Check(!line.empty() && line.back() == '\n' && (err->text().empty() || err->text() == cli::kUninstallPrompt));
    Check(strictjson::Decode(std::string_view(line).substr(0, line.size() - 1)).ok());
  } else {
    Check(out->text().empty() != err->text().empty() || (code == 0 && !out->text().empty()));
  }
  // The option parser on its own, with every kind of option.
  cli::FlagSet set("fuzz");
  bool b = false;
  std::string s;
  int64_t n = 0;
  set.Bool("b", &b, "");
  set.String("s", &s, "");
  set.Int("n", &n, "");
  if (set.Parse(args)) Check(set.Args().size() <= args.size());
  return 0;
}
