/*
 * Function-local statics build each error once, on first use, so callers share one object to
 * compare against.
 */
#include "desktop/shell/snapshot_feed.h"

namespace tavmin::desktop::shell {

const base::Error& errSubscriberUnavailable() {
  static const base::Error err = base::New("snapshot subscriber unavailable");
  return err;
}

const base::Error& errNoPage() {
  static const base::Error err = base::New("request from no page");
  return err;
}

}  // namespace tavmin::desktop::shell
