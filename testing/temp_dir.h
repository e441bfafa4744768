#pragma once
// TempDir: a private directory for one test, removed with everything in it on destruction.
// Paths stay short (socket paths are limited) and, when running as root, live under a root-owned
// folder outside the world-writable temporary directory, as the trust checks demand.

#include <set>
#include <string>

namespace tavmin::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to path, replacing it; aborts the test binary on failure.
void WriteFileOrDie(const std::string& path, const std::string& bytes);
// Reads the whole file; aborts on failure.
std::string ReadFileOrDie(const std::string& path);
// The names in the directory dir, without "." and ".."; none when it cannot be read.
std::set<std::string> Entries(const std::string& dir);

}  // namespace tavmin::testing
