#pragma once
// The helper's thin native layer over the local directory, the membership service, the console
// registry and the machine's clocks. Calls answer the platform's status numbers and hand their data
// back as JSON text, so that the code above works on plain values:
//
//   tavmin_od_record                 0 found; 1 no such record; 2 failure
//   tavmin_od_query                  0 success; 2 failure
//   tavmin_od_account_policies       0 success; 2 failure; 3 unexpected shape; 4 no such user
//   tavmin_od_change_policy          0 done; 1 failure; 4 no such user
//   tavmin_od_authentication_allowed 1 allowed; 0 refused by a policy; -1 failure; -2 no such user
//   tavmin_group_membership          0 decided; 22 not a UUID; 5 undecidable; else the service's error
//   tavmin_uid_matches_uuid          0 same UUID; 22 not a UUID; 70 another UUID; else the service's error
//   tavmin_uid_terminal_processes    the count, or -1
//
// Every text returned here was allocated with malloc and is the caller's to free exactly once
// (fromJSON does); the texts passed in are borrowed for the call only.

#include <cstddef>
#include <cstdint>

#include "sim/plist.h"

namespace tavmin::macos::helper {

char* tavmin_od_record(const char* node, const char* type, const char* name, const char* const* attributes,
                       int count, int* status);
char* tavmin_od_query(const char* node, const char* type, const char* attribute, const char* value,
                      const char* returned, int maximum, int* status);
char* tavmin_od_account_policies(const char* name, int* status);
int tavmin_od_change_policy(const char* name, int add, const char* identifier, const char* content);
int tavmin_od_authentication_allowed(const char* name);
int tavmin_group_membership(const char* member, const char* group, int* result);
int tavmin_uid_matches_uuid(uint32_t uid, const char* uuid);
int tavmin_uid_terminal_processes(uint32_t uid);

// The "IOConsoleUsers" property of the registry's root entry as JSON ("null" when the property is
// absent); no text when there is no root entry or the property does not convert.
char* tavmin_console_users();
// 1 with the console user's name (terminated, at most capacity - 1 bytes) and uid; 0 nobody is on
// the console; -1 failure, also while the session observer has no configuration-store session.
int tavmin_console_user(char* buffer, size_t capacity, uint32_t* uid);

// Milliseconds of the continuous clock, which counts time asleep.
uint64_t tavmin_continuous_ms();
// Milliseconds from an absolute-clock stamp (the clock that stops asleep, in its ticks) to now; 0
// when the stamp is not in the past.
uint64_t tavmin_mach_to_continuous_delay_ms(uint64_t mach_time);

// A property list as JSON: null for nothing, booleans, integers in signed 64-bit decimal, reals as
// "%.17g", strings with only the double quote, the backslash and the bytes below 0x20 escaped,
// arrays, dictionaries with string keys; data and dates become null. More than 32 levels, a key
// that is not a string, a string that is not UTF-8 or an output over 128 MiB give no text.
char* tavmin_cf_json(const sim::Plist* value);

// The configuration-store session that the session observer opens on its run-loop thread; the
// console user is read through it, and without it tavmin_console_user fails.
void setObserverStore(bool open);

}  // namespace tavmin::macos::helper
