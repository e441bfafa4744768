#include "testing/local_directory.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "sim/root.h"
#include "testing/temp_dir.h"

namespace tavmin::testing {

sim::dirsvc::Record UserRecord(std::string_view name, std::string_view uid, std::string_view guid) {
  sim::dirsvc::Record r;
  r.node = std::string(sim::dirsvc::kLocalNode);
  r.type = "users";
  r.name = std::string(name);
  r.attrs["name"] = {std::string(name)};
  r.attrs["uid"] = {std::string(uid)};
  r.attrs["guid"] = {std::string(guid)};
  return r;
}

void WriteRecord(const sim::dirsvc::Record& record) {
  if (base::Error err = sim::dirsvc::Write(record)) {
    std::fprintf(stderr, "WriteRecord %s: %s\n", record.name.c_str(), err.Message().c_str());
    std::abort();
  }
}

void AddUser(std::string_view name, std::string_view uid, std::string_view guid, bool admin) {
  WriteRecord(UserRecord(name, uid, guid));
  auto group = sim::dirsvc::Find(sim::dirsvc::kLocalNode, "groups", "admin");
  sim::dirsvc::Record g;
  if (group.ok() && group->has_value()) {
    g = **group;
  } else {
    g.node = std::string(sim::dirsvc::kLocalNode);
    g.type = "groups";
    g.name = "admin";
    g.attrs["guid"] = {std::string(kAdminGroupGUID)};
  }
  if (admin) g.members.emplace_back(guid);
  WriteRecord(g);
}

void WriteAdminGroup(const std::vector<std::string>& members, const std::vector<std::string>& guids) {
  sim::dirsvc::Record g;
  g.node = std::string(sim::dirsvc::kLocalNode);
  g.type = "groups";
  g.name = "admin";
  g.attrs["guid"] = guids;
  g.members = members;
  WriteRecord(g);
}

void SetDirectoryFaults(const std::string& json) {
  ::mkdir(sim::Path(sim::dirsvc::kStoreDir).c_str(), 0755);
  WriteFileOrDie(sim::Path(sim::dirsvc::kStoreDir) + "/faults.json", json);
}

}  // namespace tavmin::testing
