// The Firefox role's reply comes from a process that runs as the user, and the journal from the
// disk. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/firefox.h"
#include "strictjson/record.h"
#include "strictjson/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace macos = tavmin::macos;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto values = macos::decodeFirefoxReply(bytes);
    if (!values) return 0;
    for (const auto& v : *values) {
      if (v.Plist.size() > tavmin::macos::helper::kFirefoxPlistLimit) __builtin_trap();
    }
    return 0;
  }
  auto journal = macos::decodeFirefoxJournal(bytes);
  if (!journal) return 0;
  // What the daemon writes back reads again, and is then written the same way.
  const std::string compact = tavmin::strictjson::Marshal(*journal);
  std::string text = tavmin::strictjson::Indent(compact);
  text.push_back('\n');
  auto again = macos::decodeFirefoxJournal(text);
  if (!again || tavmin::strictjson::Marshal(*again) != compact) __builtin_trap();
  return 0;
}
