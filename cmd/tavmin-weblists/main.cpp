// tavmin-weblists: builds the website list file from one name file per category and prints its
// SHA-256, the text of the extension's TavminWebsiteListsSHA256 key.
//
//   tavmin-weblists --sequence N --built-at TIME
//                   --source NAME URL COMMIT SHA256 CATEGORY LICENCE[,LICENCE...] (1 to 32 times)
//                   --adult FILE --gambling FILE --out FILE [--digest-out FILE]
//
// A name file holds one host name per line; blank lines and lines starting with "#" are skipped.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "extension/website_lists.h"
#include "extension/website_lists_writer.h"

namespace {

using tavmin::extension::WebsiteLists;

// Name files of a few million names stay far below this.
constexpr std::streamoff kMaxNameFile = 512LL << 20;

// Returns the exit status as well as printing, so main can report and stop in one return
// statement.
int fail(const std::string& text) {
  std::cerr << "tavmin-weblists: " << text << "\n";
  return 1;
}

// Appends to names and keeps duplicates and file order; host names are not checked here. On false,
// error holds the path and the cause, and names may already hold part of the file.
bool readNames(const std::string& path, std::vector<std::string>& names, std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // The stream was opened at its end, so the position is the file size. A file of exactly
  // 536870912 bytes still passes.
  if (in.tellg() > kMaxNameFile) {
    error = path + ": larger than " + std::to_string(kMaxNameFile) + " bytes";
    return false;
  }
  in.seekg(0);
  std::string line;
  while (std::getline(in, line)) {
    // Trimming comes before the skip test, so CRLF files work and an indented "#" line still
    // counts as a comment.
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.front() == '#') continue;
    names.emplace_back(text);
  }
  // Reaching the end of the file also sets the fail bit, so only the bad bit tells a real read
  // error from a normal finish.
  if (in.bad()) {
    error = path + ": read failed";
    return false;
  }
  return true;
}

// Keeps empty parts: "MIT,BSD" gives two entries, "MIT," gives "MIT" and an empty one, and empty
// text gives one empty entry.
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Writes beside the target and renames, so a failed build never leaves half a file in its place.
bool writeFile(const std::string& path, const void* data, size_t size, std::string& error) {
  // The temporary file shares the target's directory, which keeps the rename within one file
  // system.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so a full disk shows in the stream state tested next; the
    // destructor would drop that error.
    out.close();
    if (!out) {
      error = temp + ": write failed";
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tavmin::extension::WebsiteListsBuild build;
  std::string adult_path, gambling_path, out_path, digest_path;
  bool have_sequence = false;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // True when n more arguments follow the flag: with 10 arguments and i = 3, value(6) holds
    // because 9 < 10. A flag short of values falls through to the final else.
    const auto value = [&](size_t n) { return i + n < args.size(); };
    if (arg == "--source" && value(6)) {
      WebsiteLists::Source s;
      s.name = args[i + 1];
      s.url = args[i + 2];
      s.commit = args[i + 3];
      s.sha256 = args[i + 4];
      s.category = args[i + 5];
      s.licences = splitCommas(args[i + 6]);
      build.sources.push_back(std::move(s));
      // Steps over the six values; the loop's own increment then reaches the next flag.
      i += 6;
    } else if (arg == "--sequence" && value(1)) {
      const std::string& text = args[++i];
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), build.sequence);
      // The end check rejects trailing text such as "12x", which from_chars alone would accept as
      // 12.
      if (ec != std::errc() || end != text.data() + text.size()) return fail("--sequence: not an integer: " + text);
      // A separate flag lets an explicit sequence of 0 count as given.
      have_sequence = true;
    } else if (arg == "--built-at" && value(1)) {
      build.built_at = args[++i];
    } else if (arg == "--adult" && value(1)) {
      adult_path = args[++i];
    } else if (arg == "--gambling" && value(1)) {
      gambling_path = args[++i];
    } else if (arg == "--out" && value(1)) {
      out_path = args[++i];
    } else if (arg == "--digest-out" && value(1)) {
      digest_path = args[++i];
    } else {
      return fail("unknown or incomplete argument: " + arg);
    }
  }
  if (!have_sequence || build.built_at.empty() || adult_path.empty() || gambling_path.empty() || out_path.empty()) {
    return fail("--sequence, --built-at, --adult, --gambling and --out are required");
  }

  std::string error;
  // Stops at the first file that fails, so error describes that one.
  if (!readNames(adult_path, build.adult, error) || !readNames(gambling_path, build.gambling, error)) {
    return fail(error);
  }
  tavmin::base::Result<std::vector<uint8_t>> bytes = tavmin::extension::buildWebsiteLists(build);
  if (!bytes.ok()) return fail(bytes.error().Message());

  // Hashes the same bytes that are written below, so the digest matches the list file exactly.
  const std::string digest = tavmin::base::Sha256Hex(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const std::string line = digest + "\n";
  if (!writeFile(out_path, bytes->data(), bytes->size(), error)) return fail(error);
  // The list is already in place by now, so a failure here leaves the new list without a matching
  // digest file.
  if (!digest_path.empty() && !writeFile(digest_path, line.data(), line.size(), error)) return fail(error);
  std::cout << line;
  // Flushing here turns a failed write to standard output into exit status 1.
  return std::cout.flush() ? 0 : 1;
}
