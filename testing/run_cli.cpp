/*
 * Builds one child process from a fake root and an argument vector, then folds its exit code or
 * signal into one number. A child that cannot be run fails the test through EXPECT, but the call
 * still returns, with status left at -1.
 */
#include "testing/run_cli.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "sim/subprocess.h"

namespace tavmin::testing {

const char* TavmindBinary() { return TAVMIN_TAVMIND; }

CliRun RunCli(const FakeRoot& root, const std::vector<std::string>& argv, const CliOptions& options) {
  CliRun run;
  const std::string exe = root.Path(options.exe);
  struct stat st {};
  // A file already there is kept, so a test can put its own program at options.exe first.
  if (::stat(exe.c_str(), &st) != 0) root.Install(TavmindBinary(), options.exe, 0755);
  sim::Command c;
  c.path = exe;
  c.argv0 = argv.empty() ? exe : argv[0];
  if (argv.size() > 1) c.args.assign(argv.begin() + 1, argv.end());
  c.env = options.env;
  c.fds[0] = sim::Descriptor::Pipe();
  c.fds[1] = options.stdout_fd ? sim::Descriptor::Parent(*options.stdout_fd) : sim::Descriptor::Pipe();
  c.fds[2] = sim::Descriptor::Pipe();
  c.input = options.stdin_text;
  c.output_limit = 1 << 20;
  if (options.uid) {
    c.uid = *options.uid;
    c.gid = static_cast<gid_t>(*options.uid);
  }
  auto out = sim::Run(base::Context::Background(), c);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
  if (!out.ok()) return run;
  // Signal 9 is reported as 137; an exit code of 2 stays 2.
  run.status = out->status.signaled ? 128 + out->status.value : out->status.value;
  run.out = std::move(out->out);
  run.err = std::move(out->err);
  return run;
}

}  // namespace tavmin::testing
