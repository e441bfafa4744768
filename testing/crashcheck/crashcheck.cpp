/*
 * Tests whether a workload's files survive a crash at each point between its recorded file
 * operations. The hooks append one op per file call inside the scratch folder to the active
 * recorder, under a global mutex. Replay runs the ops up to a cut and tracks what was written,
 * what was flushed and which name changes still await a directory flush. BuildDisks turns that
 * into disks a crash could leave, and Check has the workload judge them against the states it
 * acknowledged. Setup and the starting snapshot must come before recording, since replay takes the
 * snapshot as durable.
 */
#include "testing/crashcheck/crashcheck.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_set>

#include "testing/crashcheck/interpose.h"

namespace tavmin::crashcheck {
namespace {

namespace fs = std::filesystem;

// State of the running recorder, reached through g_active and guarded by g_mu.
struct Active {
  std::string scratch;  // absolute, normalised, no trailing slash
  RecordOptions options;
  // Descriptors opened inside the scratch folder and not yet closed. The write, truncate and sync
  // hooks get a bare number, so this set decides whether the call concerns the scratch folder.
  std::set<int> fds;
  // In the order the hooks took the mutex; a cut is a count of ops from the front of this list.
  std::vector<Op> ops;
};

std::mutex g_mu;
Active* g_active = nullptr;
// Lets hooks return without the mutex while nothing is recorded. WithActive still tests g_active
// under the lock, because recording may end between the two checks.
std::atomic<bool> g_on{false};

// Asks /proc for the path behind a descriptor; empty on failure. readlink writes no terminator, so
// the string is built from the returned length.
std::string FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// path, resolved against dirfd, relative to the scratch folder; false when outside it.
bool Inside(const Active& a, int dirfd, const char* path, std::string& rel) {
  if (path == nullptr) return false;
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
      base = cwd;
    } else {
      base = FdPath(dirfd);
    }
    if (base.empty()) return false;
    full = base + "/" + path;
  }
  // The clean-up is purely textual: "/tmp/s/x/../y" becomes "/tmp/s/y", but symbolic links in the
  // path are not resolved.
  std::string norm = fs::path(full).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  // The scratch folder itself counts as inside and gets an empty rel, which Replay's open case
  // reads as the root directory.
  if (norm == a.scratch) {
    rel.clear();
    return true;
  }
  // The character after the prefix must be a slash; otherwise, with scratch "/tmp/s", the
  // neighbour "/tmp/sx/f" would pass as inside.
  if (norm.size() > a.scratch.size() && norm.compare(0, a.scratch.size(), a.scratch) == 0 &&
      norm[a.scratch.size()] == '/') {
    rel = norm.substr(a.scratch.size() + 1);
    return true;
  }
  return false;
}

// Runs f on the active recorder under g_mu. The mutex is not recursive, so f must not make a call
// that leads back into a hook. errno is put back afterwards because f makes system calls of its
// own, and the program being recorded may still read the errno of its own call.
template <class F>
void WithActive(F&& f) {
  if (!g_on.load(std::memory_order_acquire)) return;
  int saved = errno;
  {
    std::lock_guard lock(g_mu);
    if (g_active != nullptr) f(*g_active);
  }
  errno = saved;
}

bool Tracked(const Active& a, int fd) { return a.fds.count(fd) != 0; }

}  // namespace
}  // namespace tavmin::crashcheck

using tavmin::crashcheck::Active;
using tavmin::crashcheck::Op;
using tavmin::crashcheck::OpKind;

extern "C" {

// Starts tracking the descriptor, which is what makes later writes, flushes and closes on it
// count. Opens outside the scratch folder leave no trace.
void tvm_crash_opened(int fd, int dirfd, const char* path, int flags, mode_t mode) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    std::string rel;
    if (!tavmin::crashcheck::Inside(a, dirfd, path, rel)) return;
    a.fds.insert(fd);
    Op op;
    op.kind = OpKind::kOpen;
    op.fd = fd;
    op.path = rel;
    op.flags = flags;
    op.mode = mode;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_wrote(int fd, long long offset, const void* buf, size_t n) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    if (!tavmin::crashcheck::Tracked(a, fd)) return;
    Op op;
    op.kind = OpKind::kWrite;
    op.fd = fd;
    // A negative offset means the write went to the file position. That position has already moved
    // past the data by the time this runs, so the start is the current position less n: at 150
    // after writing 50 bytes, the op gets offset 100.
    op.offset = offset >= 0 ? offset : static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR)) - static_cast<int64_t>(n);
    op.data.assign(static_cast<const char*>(buf), n);
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_truncated(int fd, long long length) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    if (!tavmin::crashcheck::Tracked(a, fd)) return;
    Op op;
    op.kind = OpKind::kTruncate;
    op.fd = fd;
    op.offset = length;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_synced(int fd) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    if (!tavmin::crashcheck::Tracked(a, fd)) return;
    // With this option a directory flush that follows a rename is left out of the recording, so
    // Replay keeps the rename as unflushed and disks without it get built. It shows whether a
    // workload's check notices the missing flush.
    if (a.options.drop_dir_sync_after_rename) {
      struct ::stat st {};
      // Looks back past opens and closes, because the directory is usually opened between the
      // rename and its flush.
      auto last = std::find_if(a.ops.rbegin(), a.ops.rend(),
                               [](const Op& o) { return o.kind != OpKind::kOpen && o.kind != OpKind::kClose; });
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && last != a.ops.rend() && last->kind == OpKind::kRename) {
        return;
      }
    }
    Op op;
    op.kind = OpKind::kSync;
    op.fd = fd;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_chmod(int fd, int dirfd, const char* path, mode_t mode) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    Op op;
    op.kind = OpKind::kChmod;
    op.mode = mode;
    // Without a path the change goes by descriptor and op.path stays empty, which is how Replay
    // tells the two forms apart.
    if (path == nullptr) {
      if (!tavmin::crashcheck::Tracked(a, fd)) return;
      op.fd = fd;
    } else if (!tavmin::crashcheck::Inside(a, dirfd, path, op.path)) {
      return;
    }
    a.ops.push_back(std::move(op));
  });
}

// Both names must lie inside the scratch folder; a rename across its border is not recorded.
void tvm_crash_renamed(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    Op op;
    op.kind = OpKind::kRename;
    op.flags = static_cast<int>(flags);
    if (!tavmin::crashcheck::Inside(a, olddirfd, oldpath, op.path)) return;
    if (!tavmin::crashcheck::Inside(a, newdirfd, newpath, op.path2)) return;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_linked(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    Op op;
    op.kind = OpKind::kLink;
    if (!tavmin::crashcheck::Inside(a, olddirfd, oldpath, op.path)) return;
    if (!tavmin::crashcheck::Inside(a, newdirfd, newpath, op.path2)) return;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_symlinked(const char* target, int newdirfd, const char* linkpath) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    Op op;
    op.kind = OpKind::kSymlink;
    if (!tavmin::crashcheck::Inside(a, newdirfd, linkpath, op.path)) return;
    // The target is stored as given, not resolved: it is the link's content and need not name
    // anything that exists.
    op.path2 = target;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_unlinked(int dirfd, const char* path, int is_dir) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    Op op;
    op.kind = is_dir ? OpKind::kRmdir : OpKind::kUnlink;
    if (!tavmin::crashcheck::Inside(a, dirfd, path, op.path)) return;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_made_dir(int dirfd, const char* path, mode_t mode) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    Op op;
    op.kind = OpKind::kMkdir;
    op.mode = mode;
    if (!tavmin::crashcheck::Inside(a, dirfd, path, op.path)) return;
    a.ops.push_back(std::move(op));
  });
}

void tvm_crash_closing(int fd) {
  tavmin::crashcheck::WithActive([&](Active& a) {
    // Forgetting the number here matters because the system reuses it: a later file outside the
    // scratch folder could otherwise be taken for this one.
    if (a.fds.erase(fd) == 0) return;
    Op op;
    op.kind = OpKind::kClose;
    op.fd = fd;
    a.ops.push_back(std::move(op));
  });
}

}  // extern "C"

namespace tavmin::crashcheck {
namespace {

// Reads the whole tree under root into entries sorted by path. lstat keeps symbolic links as
// links, with their target as data. An entry that cannot be examined or opened is skipped.
std::vector<Entry> Snapshot(const std::string& root) {
  std::vector<Entry> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    Entry e;
    e.path = fs::relative(p, root).string();
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    e.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      e.type = Entry::kDir;
    } else if (S_ISLNK(st.st_mode)) {
      e.type = Entry::kLink;
      e.data = fs::read_symlink(p).string();
    } else {
      e.type = Entry::kFile;
      FILE* f = std::fopen(p.c_str(), "rb");
      if (f == nullptr) continue;
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) e.data.append(buf, n);
      std::fclose(f);
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.path < y.path; });
  return out;
}

}  // namespace

Recorder::Recorder(const std::string& scratch, RecordOptions options) {
  auto* a = new Active;
  // Links in the scratch path are resolved up front, since paths read from /proc come back
  // resolved and would otherwise fail the prefix test in Inside.
  a->scratch = fs::weakly_canonical(scratch).lexically_normal().string();
  while (a->scratch.size() > 1 && a->scratch.back() == '/') a->scratch.pop_back();
  a->options = options;
  std::lock_guard lock(g_mu);
  if (g_active != nullptr) std::abort();  // one recorder at a time
  g_active = a;
  g_on.store(true, std::memory_order_release);
}

// After Finish there is nothing left to free and this does no harm; without it, the recorded ops
// are discarded.
Recorder::~Recorder() {
  std::lock_guard lock(g_mu);
  g_on.store(false, std::memory_order_release);
  delete g_active;
  g_active = nullptr;
}

// The number of ops so far, which is also the cut that contains exactly those ops. It is 0 once
// Finish has taken them.
size_t Recorder::Point() const {
  std::lock_guard lock(g_mu);
  return g_active != nullptr ? g_active->ops.size() : 0;
}

// Stops recording and hands over the ops. The initial entries are left for the caller to fill in,
// and a second call returns an empty recording.
Recording Recorder::Finish() {
  std::lock_guard lock(g_mu);
  g_on.store(false, std::memory_order_release);
  Recording r;
  if (g_active != nullptr) {
    r.ops = std::move(g_active->ops);
    delete g_active;
    g_active = nullptr;
  }
  return r;
}

namespace {

// ---- The replayer ----

struct Node {
  // A node stands for a file, directory or link apart from its name, so a rename keeps its data
  // and hard links share it.
  Entry::Type type = Entry::kFile;
  mode_t mode = 0600;
  std::string cur;     // everything written
  std::string synced;  // as of the last flush
};

// "a/b/c" gives "a/b"; a name directly in the scratch folder gives an empty string, meaning the
// root.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A change of directory entries, with the directories whose flush makes it durable.
struct DirOp {
  OpKind kind{};
  std::string path, path2;
  int node = -1;
  unsigned flags = 0;
  // Once this is empty the change is on every disk built; until then BuildDisks may keep or drop
  // it. A rename between two directories waits for both.
  std::set<int> unflushed;  // directory nodes not yet flushed since
};

using Names = std::map<std::string, int>;

// Renames from and everything below it. With "a", "a.x" and "a/b", moving "a" to "c" leaves "c",
// "a.x" and "c/b". The new names go in after the loop, so the scan cannot meet them and move them
// twice.
void MoveTree(Names& ns, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = ns.lower_bound(from); it != ns.end();) {
    if (it->first == from || (it->first.size() > from.size() && it->first.compare(0, from.size(), from) == 0 &&
                              it->first[from.size()] == '/')) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = ns.erase(it);
    } else if (it->first.compare(0, from.size(), from) == 0) {
      ++it;  // a sibling such as "from.x" sorts between the tree's names
    } else {
      break;
    }
  }
  for (auto& [p, n] : moved) ns[p] = n;
}

// Moving the tree under a marker byte first makes it one unbroken range to erase. No real path may
// begin with that byte. The nodes themselves stay, so an open descriptor can still write to an
// unlinked file.
void EraseTree(Names& ns, const std::string& path) {
  MoveTree(ns, path, "\x01");
  for (auto it = ns.lower_bound("\x01"); it != ns.end() && it->first.compare(0, 1, "\x01") == 0;) it = ns.erase(it);
}

bool ParentExists(const Names& ns, const std::string& path) {
  std::string parent = ParentOf(path);
  return parent.empty() || ns.count(parent) != 0;
}

// Applies op to ns where what it needs is there; false when it fell away.
bool Apply(Names& ns, const DirOp& op) {
  // Replay applies the ops to the true names, BuildDisks to names where earlier changes may have
  // been dropped. If the creation of "f.tmp" was dropped, a kept rename of "f.tmp" to "f" finds no
  // source and falls away, leaving the old "f".
  switch (op.kind) {
    case OpKind::kOpen:
    case OpKind::kMkdir:
    case OpKind::kSymlink:
      // A name still taken, for instance because its unlink was dropped, keeps its old node.
      if (!ParentExists(ns, op.path) || ns.count(op.path) != 0) return false;
      ns[op.path] = op.node;
      return true;
    case OpKind::kLink: {
      auto from = ns.find(op.path);
      if (from == ns.end() || !ParentExists(ns, op.path2) || ns.count(op.path2) != 0) return false;
      ns[op.path2] = from->second;
      return true;
    }
    case OpKind::kRename: {
      if (ns.count(op.path) == 0 || !ParentExists(ns, op.path2)) return false;
      // Must come before EraseTree, which would otherwise delete the very entry being renamed.
      if (op.path == op.path2) return true;
      if (op.flags & RENAME_EXCHANGE) {
        if (ns.count(op.path2) == 0) return false;
        // The swap goes through a third name, another marker byte no real path may begin with;
        // moving one tree straight onto the other would mix them.
        MoveTree(ns, op.path2, "\x02");
        MoveTree(ns, op.path, op.path2);
        MoveTree(ns, "\x02", op.path);
        return true;
      }
      if ((op.flags & RENAME_NOREPLACE) && ns.count(op.path2) != 0) return false;
      // Clears the whole target first, so that no children of a replaced directory remain under
      // the new one.
      EraseTree(ns, op.path2);
      MoveTree(ns, op.path, op.path2);
      return true;
    }
    case OpKind::kUnlink:
    case OpKind::kRmdir:
      if (ns.count(op.path) == 0) return false;
      EraseTree(ns, op.path);
      return true;
    default:
      return false;
  }
}

// Everything a cut knows: the nodes, the starting names and the entry changes in order.
struct Cut {
  std::vector<Node> nodes;
  Names initial;
  std::vector<DirOp> dirops;
};

// Runs the first cut ops. The names in truth are those the workload saw while running; they serve
// to find nodes, while the disks are later rebuilt from initial and dirops.
Cut Replay(const Recording& rec, size_t cut) {
  Cut c;
  Names truth;
  for (const Entry& e : rec.initial) {
    Node n;
    n.type = e.type;
    n.mode = e.mode;
    // Starting content counts as flushed, so it survives every cut unless an op changes it.
    n.cur = n.synced = e.data;
    c.nodes.push_back(std::move(n));
    truth[e.path] = static_cast<int>(c.nodes.size() - 1);
  }
  c.initial = truth;
  // The scratch folder has no node of its own. This value and the -3 for an unknown parent are
  // negative, so neither can be mistaken for an index into nodes.
  constexpr int kRoot = -2;
  std::map<int, int> fds;
  auto parentNode = [&](const std::string& path) {
    std::string parent = ParentOf(path);
    if (parent.empty()) return kRoot;
    auto it = truth.find(parent);
    return it == truth.end() ? -3 : it->second;
  };
  auto newNode = [&](Entry::Type type, mode_t mode) {
    Node n;
    n.type = type;
    n.mode = mode;
    c.nodes.push_back(std::move(n));
    return static_cast<int>(c.nodes.size() - 1);
  };
  // The parents are looked up by the caller before this applies the op, so they are the
  // directories as they stood when the call was made.
  auto addDirOp = [&](DirOp op, std::set<int> parents) {
    op.unflushed = std::move(parents);
    Apply(truth, op);
    c.dirops.push_back(std::move(op));
  };

  for (size_t i = 0; i < cut && i < rec.ops.size(); ++i) {
    const Op& op = rec.ops[i];
    switch (op.kind) {
      case OpKind::kOpen: {
        int node;
        auto it = op.path.empty() ? truth.end() : truth.find(op.path);
        if (op.path.empty()) {
          node = kRoot;
        } else if (it == truth.end()) {
          // A new node starts with nothing flushed: a file created and given "abc" but never
          // synced has cur "abc" and synced "", so it may come back empty.
          node = newNode((op.flags & O_DIRECTORY) ? Entry::kDir : Entry::kFile, op.mode & 07777);
          DirOp d;
          d.kind = OpKind::kOpen;
          d.path = op.path;
          d.node = node;
          addDirOp(std::move(d), {parentNode(op.path)});
        } else {
          node = it->second;
          // Truncation empties only the written content; the flushed content can still return
          // after a crash.
          if ((op.flags & O_TRUNC) && c.nodes[node].type == Entry::kFile) c.nodes[node].cur.clear();
        }
        fds[op.fd] = node;
        break;
      }
      case OpKind::kWrite:
      case OpKind::kTruncate: {
        auto it = fds.find(op.fd);
        // Skips descriptors that are unknown or stand for the root, which has no data to change.
        if (it == fds.end() || it->second < 0) break;
        std::string& data = c.nodes[it->second].cur;
        if (op.kind == OpKind::kTruncate) {
          data.resize(static_cast<size_t>(op.offset), '\0');
        } else {
          // Writing past the end fills the gap with zeros: 4 bytes at offset 10 of an empty file
          // make it 14 bytes long.
          size_t end = static_cast<size_t>(op.offset) + op.data.size();
          if (data.size() < end) data.resize(end, '\0');
          data.replace(static_cast<size_t>(op.offset), op.data.size(), op.data);
        }
        break;
      }
      case OpKind::kSync: {
        auto it = fds.find(op.fd);
        if (it == fds.end()) break;
        int node = it->second;
        // Flushing a file saves its content but not its name, which still waits for its directory.
        if (node >= 0) c.nodes[node].synced = c.nodes[node].cur;
        if (node == kRoot || (node >= 0 && c.nodes[node].type == Entry::kDir)) {
          // Only changes made before this flush are in the list yet, so later ones in the same
          // directory still wait for another.
          for (DirOp& d : c.dirops) d.unflushed.erase(node);
        }
        break;
      }
      case OpKind::kChmod: {
        int node = -1;
        if (op.path.empty() && op.fd >= 0) {
          auto it = fds.find(op.fd);
          if (it != fds.end()) node = it->second;
        } else if (auto it = truth.find(op.path); it != truth.end()) {
          node = it->second;
        }
        // Modes have no flushed counterpart: a change shows on every disk from this cut on, in
        // which the node has a name.
        if (node >= 0) c.nodes[node].mode = op.mode & 07777;
        break;
      }
      case OpKind::kMkdir: {
        DirOp d;
        d.kind = op.kind;
        d.path = op.path;
        d.node = newNode(Entry::kDir, op.mode & 07777);
        addDirOp(std::move(d), {parentNode(op.path)});
        break;
      }
      case OpKind::kSymlink: {
        DirOp d;
        d.kind = op.kind;
        d.path = op.path;
        d.node = newNode(Entry::kLink, 0777);
        // A link's target counts as flushed at once, so the link appears whole or not at all,
        // depending on its name alone.
        c.nodes[d.node].cur = c.nodes[d.node].synced = op.path2;
        addDirOp(std::move(d), {parentNode(op.path)});
        break;
      }
      case OpKind::kRename:
      case OpKind::kLink: {
        DirOp d;
        d.kind = op.kind;
        d.path = op.path;
        d.path2 = op.path2;
        d.flags = static_cast<unsigned>(op.flags);
        // Links wait for both directories as renames do. When both names share a directory, the
        // set holds it once.
        addDirOp(std::move(d), {parentNode(op.path), parentNode(op.path2)});
        break;
      }
      case OpKind::kUnlink:
      case OpKind::kRmdir: {
        DirOp d;
        d.kind = op.kind;
        d.path = op.path;
        addDirOp(std::move(d), {parentNode(op.path)});
        break;
      }
      case OpKind::kClose:
        fds.erase(op.fd);
        break;
    }
  }
  return c;
}

// Lays names out under root with each file's data as kept or flushed; its text (for telling
// disks apart) is returned.
std::string Describe(const Cut& c, const Names& ns, bool keep_data) {
  std::string text;
  for (const auto& [path, node] : ns) {
    const Node& n = c.nodes[static_cast<size_t>(node)];
    text += path;
    text.push_back('\0');
    text += std::to_string(n.type) + ":" + std::to_string(n.mode) + ":";
    // This choice has to match what Lay writes, or BuildDisks would skip a disk that differs.
    // Sizes are written ahead of the data so that file content cannot pass for a boundary.
    const std::string& data = n.type == Entry::kFile && !keep_data ? n.synced : n.cur;
    text += std::to_string(data.size());
    text.push_back(':');
    text += data;
    text.push_back('\0');
  }
  return text;
}

void Lay(const Cut& c, const Names& ns, bool keep_data, const std::string& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  ::mkdir(root.c_str(), 0700);
  // The map's order puts a directory before its contents, as "a" sorts before "a/b", so parents
  // exist in time.
  for (const auto& [path, node] : ns) {
    const Node& n = c.nodes[static_cast<size_t>(node)];
    const std::string full = root + "/" + path;
    if (n.type == Entry::kDir) {
      ::mkdir(full.c_str(), n.mode);
      ::chmod(full.c_str(), n.mode);
    } else if (n.type == Entry::kLink) {
      // A disk that cannot be laid out ends the run, since judging a partial one would blame the
      // workload.
      if (::symlink(n.cur.c_str(), full.c_str()) != 0) std::abort();
    } else {
      const std::string& data = keep_data ? n.cur : n.synced;
      int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, n.mode);
      if (fd < 0) std::abort();
      for (size_t done = 0; done < data.size();) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w <= 0) std::abort();
        done += static_cast<size_t>(w);
      }
      ::fchmod(fd, n.mode);
      ::close(fd);
    }
  }
}

}  // namespace

size_t BuildDisks(const Recording& recording, size_t cut, const Mode& mode, const std::string& root,
                  const std::function<void(const std::string& disk)>& visit) {
  Cut c = Replay(recording, cut);
  std::vector<size_t> open;  // the unflushed entry changes
  for (size_t i = 0; i < c.dirops.size(); ++i) {
    if (!c.dirops[i].unflushed.empty()) open.push_back(i);
  }
  std::vector<std::vector<bool>> choices;
  const size_t n = open.size();
  // When all subsets fit the budget, each is tried: 3 open changes and a budget of 8 give masks 0
  // to 7, and mask 5 keeps the first and third. The test on n keeps the shift within 64 bits.
  if (n < 63 && (uint64_t{1} << n) <= mode.combinations) {
    for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
      std::vector<bool> keep(n);
      for (size_t b = 0; b < n; ++b) keep[b] = (mask >> b) & 1;
      choices.push_back(std::move(keep));
    }
  } else {
    // Beyond the budget, the two extremes are always included and random subsets fill the rest: a
    // budget of 4 gives none, all and two random ones.
    choices.push_back(std::vector<bool>(n, false));
    choices.push_back(std::vector<bool>(n, true));
    // Mixing the cut into the seed gives cuts their own subsets while a rerun with the same seed
    // repeats them.
    std::mt19937_64 gen(mode.seed ^ (cut * 0x9e3779b97f4a7c15ULL));
    while (choices.size() < std::max<size_t>(mode.combinations, 2)) {
      std::vector<bool> keep(n);
      for (size_t b = 0; b < n; ++b) keep[b] = (gen() & 1) != 0;
      choices.push_back(std::move(keep));
    }
  }

  std::unordered_set<std::string> seen;
  size_t built = 0;
  // File data is all as flushed or all as written; the two are not mixed between files on one
  // disk.
  for (bool keep_data : {false, true}) {
    for (const std::vector<bool>& keep : choices) {
      Names ns = c.initial;
      size_t k = 0;
      for (size_t i = 0; i < c.dirops.size(); ++i) {
        bool flushed = c.dirops[i].unflushed.empty();
        // keep has entries for unflushed changes only, so k advances just on those. The test of
        // flushed comes first and spares reading past the end once the open ones are used up.
        bool kept = flushed || keep[k];
        if (!flushed) ++k;
        if (kept) Apply(ns, c.dirops[i]);
      }
      std::string text = Describe(c, ns, keep_data);
      // Different choices often lead to the same disk, for example when a dropped creation makes a
      // later rename fall away. It is judged once per cut; other cuts judge it anew because they
      // allow other states.
      if (!seen.insert(std::move(text)).second) continue;
      Lay(c, ns, keep_data, root);
      ++built;
      visit(root);
    }
  }
  return built;
}

// Runs the workload once under the recorder, then judges the disks of each cut. Every disk visited
// counts as either sound or a fault.
Tally Check(const Workload& workload, const Mode& mode) {
  Tally t;
  t.name = workload.name;
  // A memory file system where there is one: the judges flush every disk they open.
  std::error_code shm;
  const fs::path parent = fs::is_directory("/dev/shm", shm) ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps concurrent runs apart; a leftover folder of the same name is removed
  // first.
  const std::string base = parent / ("tavmin-crashcheck-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base);
  ::chmod(base.c_str(), 0700);
  const std::string scratch = base + "/scratch";
  const std::string disk = base + "/disk";
  ::mkdir(scratch.c_str(), 0700);
  if (workload.setup) workload.setup(scratch);

  // Taken after setup and before the recorder exists, so that what setup made is the durable
  // starting point.
  std::vector<Entry> initial = Snapshot(scratch);
  Recording rec;
  std::vector<Acknowledged> states;
  {
    Recorder recorder(scratch, mode.record);
    Log log(recorder);
    workload.run(scratch, log);
    rec = recorder.Finish();
    states = std::move(log.states);
  }
  rec.initial = std::move(initial);
  t.ops = rec.ops.size();

  // Cut 0 is the disk before any op. The last cut holds them all, yet its unflushed changes can
  // still be lost.
  for (size_t cut = 0; cut <= rec.ops.size(); ++cut) {
    ++t.cuts;
    // The floor: the last durable state acknowledged by this cut.
    size_t floor = 0;
    bool any = false;
    for (size_t i = 0; i < states.size(); ++i) {
      if (states[i].durable && states[i].ack <= cut) {
        floor = i;
        any = true;
      }
    }
    std::set<std::string> allowed;
    // A crash may leave the floor or any later state whose work had begun. If state 1 was durably
    // acknowledged at op 9 and state 2 began at 10 and was acknowledged at 15, cut 12 allows both,
    // while cut 10 allows only state 1, as it holds none of state 2's ops. With nothing durable
    // yet, the floor is 0 and the first state is allowed.
    for (size_t i = any ? floor : 0; i < states.size(); ++i) {
      if (i == floor || states[i].begin < cut) allowed.insert(states[i].key);
    }
    t.disks += BuildDisks(rec, cut, mode, disk, [&](const std::string& root) {
      Reading r = workload.judge(root);
      std::string fault;
      if (allowed.count(r.key) == 0) {
        // states.size() stands for no match. A key found below the floor means acknowledged work
        // was lost; otherwise the content matches no earlier state.
        size_t older = states.size();
        for (size_t i = 0; i < floor; ++i) {
          if (states[i].key == r.key) older = i;
        }
        fault = older < states.size()
                    ? "lost an acknowledged state: read state " + std::to_string(older) + ", acknowledged " +
                          std::to_string(floor) + " before the cut"
                    : "read a state never acknowledged: " + r.key.substr(0, 400);
      } else if (!r.next.empty()) {
        fault = "the next change failed: " + r.next;
      }
      if (fault.empty()) {
        ++t.sound;
        return;
      }
      ++t.faults;
      // The samples are capped, but t.faults still counts the rest.
      if (t.samples.size() < mode.fault_samples) t.samples.push_back("cut " + std::to_string(cut) + ": " + fault);
    });
  }
  fs::remove_all(base, ec);
  return t;
}

}  // namespace tavmin::crashcheck
