/*
 * Holds the single closed-channel error, which callers match with Is.
 */
#include "base/chan.h"

namespace tavmin::base {

const Error& ErrClosed() {
  static const Error err = New("channel closed");
  return err;
}

}  // namespace tavmin::base
