#pragma once
// Heap pages a long-running process freed but still holds.

#include <cstddef>

namespace tavmin::base {

// Hands the pages of freed heap memory back to the system, from the top of the heap and from
// its middle: a burst of short-lived allocations (a controller exchange with its TLS session, a
// search over every process) otherwise stays resident after it was freed. Cheap on a small heap;
// meant for once a minute or so, not for every step. Answers whether any memory was handed back
// (false where the allocator offers no such call).
bool ReleaseFreeMemory();

}  // namespace tavmin::base
