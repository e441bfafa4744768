// The exhaustive power-cut check: every cut of every store's workload, up to 16 combinations of
// unflushed entry changes per cut and data pass. Prints a table; exits 1 when any disk is unsound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/crashcheck/crashcheck.h"
#include "testing/crashcheck/workloads.h"

int main(int argc, char** argv) {
  using namespace tavmin::crashcheck;
  Mode mode;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--combinations") == 0 && i + 1 < argc) {
      mode.combinations = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--drop-dir-sync-after-rename") == 0) {
      mode.record.drop_dir_sync_after_rename = true;
    } else {
      std::fprintf(stderr, "usage: %s [--combinations N] [--drop-dir-sync-after-rename]\n", argv[0]);
      return 2;
    }
  }
  std::printf("| store | calls | cuts | disks built | disks judged sound | faults |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  bool clean = true;
  std::string detail;
  for (const Workload& w : Workloads()) {
    Tally t = Check(w, mode);
    std::printf("| %s | %zu | %zu | %zu | %zu | %zu |\n", t.name.c_str(), t.ops, t.cuts, t.disks, t.sound, t.faults);
    std::fflush(stdout);
    if (t.faults != 0) clean = false;
    for (const std::string& s : t.samples) detail += t.name + ": " + s + "\n";
  }
  if (!detail.empty()) std::fprintf(stderr, "%s", detail.c_str());
  return clean ? 0 : 1;
}
