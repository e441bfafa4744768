/*
 * Asks glibc to trim its heap; other C libraries get false.
 */
#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavmin::base {

bool ReleaseFreeMemory() {
#if defined(__GLIBC__)
  return ::malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace tavmin::base
