#pragma once
// Power-cut checking of the stores' durable writes. A workload runs in a scratch folder while the
// recorder (the interposed libc calls of interpose.c) notes every call that changes the folder;
// the replayer then builds, for every cut after a call, the disks a power cut could leave, and
// the workload's judge opens each with the real code. A disk is sound when what the judge reads
// is one of the states the workload acknowledged, no older than the last one acknowledged before
// the cut (a state begun and not yet acknowledged may be read too), and the next change after
// opening succeeds.
//
// The model of the disk: a file's data reaches it at its fsync or fdatasync; a directory entry
// (created, renamed, linked, removed) at the flush of its directory, of both directories for a
// rename between two. A cut drops each file's unflushed data (and, in a second pass, keeps all of
// it) and keeps or drops each unflushed entry change, in every combination up to a bound and in
// random ones (fixed seed) beyond it. An entry change whose source a dropped change never made
// falls away with it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavmin::crashcheck {

enum class OpKind : uint8_t { kOpen, kWrite, kTruncate, kSync, kChmod, kRename, kLink, kSymlink, kUnlink, kRmdir, kMkdir, kClose };

// One recorded call. Paths are relative to the scratch folder ("" is the folder itself).
struct Op {
  OpKind kind{};
  int fd = -1;
  std::string path;
  std::string path2;  // rename and link: the new name; symlink: the target
  int flags = 0;      // open: its flags; rename: renameat2's
  mode_t mode = 0;
  int64_t offset = 0;  // write: where it went; truncate: the length
  std::string data;
};

// What the folder held when recording began; kept whole by every cut.
struct Entry {
  std::string path;
  enum Type : uint8_t { kFile, kDir, kLink } type = kFile;
  mode_t mode = 0;
  std::string data;  // a link's target
};

struct Recording {
  std::vector<Entry> initial;
  std::vector<Op> ops;
};

struct RecordOptions {
  // The mutation: a directory flush that directly follows a rename goes unrecorded, as if the
  // code under test had left it out.
  bool drop_dir_sync_after_rename = false;
};

// Records the calls that change scratch from construction to Finish; one recorder at a time.
class Recorder {
 public:
  explicit Recorder(const std::string& scratch, RecordOptions options = {});
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();
  // The number of calls recorded so far: a cut after them.
  size_t Point() const;
  Recording Finish();
};

// A state the workload acknowledged: begin is the point before the call that made it, ack the
// point when it returned. A deferred state (one the store may write later) never raises the
// floor of what a cut must keep.
struct Acknowledged {
  std::string key;
  size_t begin = 0;
  size_t ack = 0;
  bool durable = true;
};

class Log {
 public:
  explicit Log(const Recorder& recorder) : recorder_(recorder) {}
  size_t Point() const { return recorder_.Point(); }
  // Acknowledges key, begun at begin, as of now.
  void Acknowledge(std::string key, size_t begin, bool durable = true) {
    states.push_back({std::move(key), begin, Point(), durable});
  }
  std::vector<Acknowledged> states;

 private:
  const Recorder& recorder_;
};

// What a judge made of a rebuilt disk: key is the state it read (or the refusal it met, in a
// form the workload also acknowledges where the rules allow it); next is the error of the next
// change after opening, empty when it succeeded.
struct Reading {
  std::string key;
  std::string next;
};

struct Workload {
  std::string name;
  // Runs unrecorded before the recording: what the folder holds at the start.
  std::function<void(const std::string& scratch)> setup;
  // The recorded run; it acknowledges at least the starting state at point 0.
  std::function<void(const std::string& scratch, Log& log)> run;
  // Opens the disk (a folder laid out as scratch) with the real code.
  std::function<Reading(const std::string& disk)> judge;
};

struct Mode {
  size_t combinations = 16;  // entry-change combinations per cut and data pass
  uint64_t seed = 0x7a1c0ffee;
  RecordOptions record;
  size_t fault_samples = 5;
};

struct Tally {
  std::string name;
  size_t ops = 0;
  size_t cuts = 0;
  size_t disks = 0;
  size_t sound = 0;
  size_t faults = 0;
  std::vector<std::string> samples;  // the first faults, described
};

Tally Check(const Workload& workload, const Mode& mode);

// Builds the disks of one cut; exposed for the replayer's own tests. visit gets each distinct
// disk's folder once it is built under root.
size_t BuildDisks(const Recording& recording, size_t cut, const Mode& mode, const std::string& root,
                  const std::function<void(const std::string& disk)>& visit);

}  // namespace tavmin::crashcheck
