/*
 * Builds a fixed two-session JSON array in which the two user IDs are the sole variable parts, so
 * a parser can be fed known accounts without a real login session.
 */
#pragma once

#include <cstdint>
#include <string>

namespace tavmin::bench {

// A console-session list as the registry shows it, with the account at_console ("alice") at the
// console and behind_it ("bob") logged in behind it.
inline std::string ConsoleUsersJSON(uint32_t at_console, uint32_t behind_it) {
  // Adjacent raw literals join before any + applies, so each comma belongs inside a literal. The
  // IDs go in unquoted as JSON numbers: 501 gives "kCGSSessionUserIDKey":501. Only the first entry
  // has kCGSSessionOnConsoleKey true, and the second omits CGSSessionScreenIsLocked entirely.
  return R"([{"CGSSessionScreenIsLocked":false,"CGSSessionUniqueSessionUUID":"5D0C1F1E-9E34-4C0B-A7E0-2B1C3D4E5F60",)"
         R"("kCGSSessionAuditIDKey":100008,"kCGSSessionGroupIDKey":20,"kCGSSessionIDKey":257,)"
         R"("kCGSSessionLoginwindowSafeLogin":false,"kCGSSessionOnConsoleKey":true,"kCGSSessionSystemSafeBoot":false,)"
         R"("kCGSSessionUserIDKey":)" +
         std::to_string(at_console) +
         R"(,"kCGSSessionUserNameKey":"alice","kCGSessionLoginDoneKey":true,)"
         R"("kCGSSessionLongUserNameKey":"Alice Example","kSCSecuritySessionID":100008},)"
         R"({"CGSSessionUniqueSessionUUID":"8A7B6C5D-4E3F-4A1B-9C8D-7E6F5A4B3C2D","kCGSSessionAuditIDKey":100023,)"
         R"("kCGSSessionGroupIDKey":20,"kCGSSessionIDKey":258,"kCGSSessionLoginwindowSafeLogin":false,)"
         R"("kCGSSessionOnConsoleKey":false,"kCGSSessionSystemSafeBoot":false,"kCGSSessionUserIDKey":)" +
         std::to_string(behind_it) +
         R"(,"kCGSSessionUserNameKey":"bob","kCGSessionLoginDoneKey":true,"kCGSSessionLongUserNameKey":"Bob Example",)"
         R"("kSCSecuritySessionID":100023}])";
}

}  // namespace tavmin::bench
