// Runs a benchmark program from its installed copy: the account-access helper trusts only a signed
// daemon as its parent, so the program installs itself as the daemon of a fake root, with the
// application as the helper beside it, and runs the benchmarks from that copy (which finds its root
// from its own path). Needs root; without it the program says so and exits 0.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "macos/helper/ssh.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::bench {

// `prepare` adds what one benchmark needs to the fresh root before the copy starts.
inline int RunInstalled(int argc, char** argv, const char* name, const char* app, const char* login,
                        const char* uid, const char* guid,
                        const std::function<void(testing::FakeRoot&)>& prepare = {}) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s: needs root (the installed daemon is root's)\n", name);
    return 0;
  }
  testing::FakeRoot root;
  testing::Signer signer;
  signer.InstallAnchor(root);
  testing::InstallProduct(root, signer, "/proc/self/exe", app);
  testing::AddUser(login, uid, guid);
  sim::Command mkdirs;
  mkdirs.path = "/bin/mkdir";
  mkdirs.args = {"-p", "-m", "0700", root.Path(macos::kInstalledStateDirectory)};
  if (auto made = sim::Run({}, mkdirs); !made.ok() || !made->status.Success()) return 1;
  if (prepare) prepare(root);
  sim::Command c;
  c.path = root.Path(macos::kInstalledDaemon);
  c.args.assign(argv + 1, argv + argc);
  c.fds = {sim::Descriptor::Null(), sim::Descriptor::Parent(1), sim::Descriptor::Parent(2),
           sim::Descriptor::Closed(), sim::Descriptor::Closed()};
  c.on_deadline = sim::DeadlineAction::kNever;
  auto ran = sim::Run({}, c);
  if (!ran.ok()) return 1;
  return ran->status.value;
}

// The login's ssh denial in the fresh root, as the enforcing daemon leaves it.
inline void DenySsh(testing::FakeRoot& root, const std::string& login) {
  const macos::helper::sshConfig ssh = macos::helper::systemSSH();
  ::mkdir(root.Path("/private/etc/ssh").c_str(), 0755);
  ::mkdir(ssh.dir.c_str(), 0755);
  ::chmod(ssh.dir.c_str(), 0755);
  testing::WriteFileOrDie(ssh.main, "Include /etc/ssh/sshd_config.d/*\n");
  testing::WriteFileOrDie(ssh.denyPath(), macos::helper::sshDenyContent(login));
}

// The benchmarks themselves, in the installed copy.
inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tavmin::bench
