// The child of the process tests: it reports what it was started with or behaves as a test asks.
//   env                   each environment entry on a line of its own
//   fds                   the open descriptors, space separated
//   ids                   "ruid euid rgid egid groups leads_session"
//   write N               N bytes of "x" to standard output
//   sleep MS              sleeps
//   term MS CODE          on SIGTERM sleeps MS and exits CODE; waits for it
//   grandchild GMS CMS    starts a grandchild that prints its pid and sleeps GMS holding the
//                         output, then sleeps CMS itself
//   connect PATH [EUID]   connects to a Unix socket (as EUID), says "x" and waits for end-of-file
//   comm NAME             names itself NAME, says "ready", waits for end-of-file on its input
//   tty PATH              opens the terminal PATH as its controlling terminal, says "ready", waits
//                         for end-of-file on its input
//   exec PATH ARG...      says "ready", waits for a line on its input, then executes PATH with ARG...
//   setids UID            (as root) takes UID as its real and effective uid, keeps root as its saved
//                         one and says "ready"; on each line of its input switches its effective
//                         uid between root and UID and says "ready"; ends at end-of-file. It stays
//                         dumpable, so its /proc folder belongs to its effective uid.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int term_sleep_ms = 0;
int term_code = 0;

void Sleep(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  while (nanosleep(&ts, &ts) < 0) {
  }
}

void OnTerm(int) {
  Sleep(term_sleep_ms);
  _exit(term_code);
}

void WaitForLine(int fd) {
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') {
  }
}

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

void WaitForEof(int fd) {
  char c;
  while (read(fd, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string cmd = argv[1];
  if (cmd == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
  } else if (cmd == "fds") {
    DIR* d = opendir("/proc/self/fd");
    std::string out;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
      out += (out.empty() ? "" : " ") + std::string(e->d_name);
    }
    closedir(d);
    std::printf("%s\n", out.c_str());
  } else if (cmd == "ids") {
    std::printf("%u %u %u %u %d %d\n", getuid(), geteuid(), getgid(), getegid(), getgroups(0, nullptr),
                getsid(0) == getpid() ? 1 : 0);
  } else if (cmd == "write" && argc == 3) {
    std::string bytes(std::strtoul(argv[2], nullptr, 10), 'x');
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(1, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return 1;
      off += static_cast<size_t>(n);
    }
  } else if (cmd == "sleep" && argc == 3) {
    Sleep(std::atoi(argv[2]));
  } else if (cmd == "term" && argc == 4) {
    term_sleep_ms = std::atoi(argv[2]);
    term_code = std::atoi(argv[3]);
    signal(SIGTERM, OnTerm);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  } else if (cmd == "grandchild" && argc == 4) {
    pid_t pid = fork();
    if (pid == 0) {
      std::printf("%d\n", getpid());
      std::fflush(stdout);
      Sleep(std::atoi(argv[2]));
      _exit(0);
    }
    Sleep(50 + std::atoi(argv[3]));  // the grandchild prints first
  } else if (cmd == "connect" && argc >= 3) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (argc == 4 && seteuid(static_cast<uid_t>(std::atoi(argv[3]))) < 0) return 2;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[2], sizeof(addr.sun_path) - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) return 3;
    if (write(s, "x", 1) != 1) return 4;
    WaitForEof(s);
    // The leak check at exit needs a process whose ids agree.
    if (argc == 4 && seteuid(getuid()) < 0) return 5;
  } else if (cmd == "comm" && argc == 3) {
    prctl(PR_SET_NAME, argv[2]);
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForEof(0);
  } else if (cmd == "tty" && argc == 3) {
    // A session leader without a terminal takes the first one it opens.
    const int fd = open(argv[2], O_RDWR);
    if (fd < 0) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForEof(0);
    close(fd);
  } else if (cmd == "exec" && argc >= 3) {
    Ready();
    WaitForLine(0);
    execv(argv[2], argv + 2);
    return 2;
  } else if (cmd == "setids" && argc == 3) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setresuid(uid, uid, 0) < 0 || prctl(PR_SET_DUMPABLE, 1) < 0) return 2;
    Ready();
    for (bool as_uid = true;;) {
      char c;
      ssize_t n;
      while ((n = read(0, &c, 1)) == 1 && c != '\n') {
      }
      if (n != 1) break;
      as_uid = !as_uid;
      if (seteuid(as_uid ? uid : 0) < 0 || prctl(PR_SET_DUMPABLE, 1) < 0) return 3;
      Ready();
    }
  } else {
    return 64;
  }
  return 0;
}
