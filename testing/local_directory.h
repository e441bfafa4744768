#pragma once
// Records of the platform's local directory for tests, written into the current root's store
// (sim/dirsvc.h): users with their uid and UUID, the administrators' group, injected faults.

#include <string>
#include <string_view>
#include <vector>

#include "sim/dirsvc.h"

namespace tavmin::testing {

inline constexpr std::string_view kAdminGroupGUID = "ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEF80";

// A user record of "/Local/Default" named name, with one uid value and one guid value.
sim::dirsvc::Record UserRecord(std::string_view name, std::string_view uid, std::string_view guid);
// Writes the record; dies on failure.
void WriteRecord(const sim::dirsvc::Record& record);
// Writes the user and, for an administrator, makes it a member of the group "admin".
void AddUser(std::string_view name, std::string_view uid, std::string_view guid, bool admin = false);
// The group "admin" with these UUIDs and members (one UUID, kAdminGroupGUID, by default).
void WriteAdminGroup(const std::vector<std::string>& members,
                     const std::vector<std::string>& guids = {std::string(kAdminGroupGUID)});
// "dirsvc/faults.json" of the current root.
void SetDirectoryFaults(const std::string& json);

}  // namespace tavmin::testing
