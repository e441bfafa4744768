// Result texts come from everywhere: helpers, the controller, the user database, the file system.
// Whatever they hold, rendering never crashes and the JSON form always reads back as one strict
// JSON object; a value the writer refuses writes nothing and fails.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/result.h"
#include "strictjson/strictjson.h"

namespace {

// Aborts rather than asserts, so the check also holds in builds with NDEBUG, and the fuzzer sees a
// crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Texts separated by NUL bytes; missing ones are empty.
std::vector<std::string> Split(std::string_view in) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = in.find('\0', start);
    parts.emplace_back(in.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    // After a trailing NUL, start equals the size, which substr accepts, so the last text is
    // empty.
    start = cut + 1;
  }
  // The fuzz target indexes up to t[11] without checks; "a\0b" yields "a", "b" and ten empty
  // texts. Extra texts are kept but unused.
  parts.resize(std::max<size_t>(parts.size(), 12));
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  if (size == 0) return 0;
  // The first byte selects the shape, the rest supplies the texts. For example, 19 is 16 + 3:
  // status "failed" with a service report.
  const uint8_t flags = data[0];
  const std::vector<std::string> t = Split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  static const char* const kStatuses[] = {"completed", "unchanged", "cancelled", "failed"};

  cli::result r;
  // Bit 4 swaps in free text, which reaches the paths for a status that is none of the four.
  r.status = (flags & 4) ? t[0] : kStatuses[flags & 3];
  r.code = t[1];
  r.message = t[2];
  r.diagnostic_code = t[3];
  r.version = t[4];
  r.plan = {t[5]};
  r.hints = {t[6], t[7]};
  // Arbitrary bytes here test whether the writer refuses a raw value that is not JSON.
  if (flags & 8) r.value = t[8];
  if (flags & 16) {
    r.service = macos::ServiceReport{.label = t[9], .removed = {t[10]}, .cli_link = {.status = t[11]}};
  }
  if (flags & 32) r.checks = {{.id = t[9], .status = t[10], .code = t[11], .action = t[3]}};
  if (flags & 64) {
    wire::DoctorCheck c;
    c.id = t[9];
    c.status = t[10];
    c.code = t[11];
    c.recovery_command = t[3];
    r.doctor.emplace().checks.push_back(std::move(c));
    r.steps = {{.step = t[9], .result = t[10], .code = t[11], .action = t[3], .command = t[4]}};
  }
  if (flags & 128) {
    r.access.emplace().authentication_error = t[9];
    r.inspection.emplace().account.emplace().record_name = t[10];
  }

  // Rendered once up front as the expected text for the comparison at the end of the loop.
  const std::string text = cli::render(r);
  Check(text.empty() || text.back() == '\n');

  for (bool json : {false, true}) {
    auto out = std::make_shared<cli::StringWriter>();
    auto err = std::make_shared<cli::StringWriter>();
    std::string exits;
    cli::output o{.json = json, .out = out, .err = err};
    // Captures exits by reference, which is sound because emit calls it before returning.
    o.exits = [&exits](std::string_view line) {
      exits.assign(line);
      return tavmin::base::Error();
    };
    const int code = o.emit(r);
    Check(code >= 0 && code <= 4);
    if (!exits.empty()) Check(strictjson::Decode(std::string_view(exits).substr(0, exits.size() - 1)).ok());
    // An ordinary failure also returns 1 but leaves text on a stream, so both must be empty to
    // skip the checks.
    if (code == 1 && out->text().empty() && err->text().empty()) continue;  // a value the writer refused
    // With a value set, the text form is that value alone, so it must decode as well.
    if (json || !r.value.empty()) {
      const std::string& line = out->text();
      Check(!line.empty() && line.back() == '\n');
      Check(strictjson::Decode(std::string_view(line).substr(0, line.size() - 1)).ok());
    } else {
      Check((code == 0 ? out->text() : err->text()) == text);
    }
  }
  return 0;
}
