#pragma once
// The reading side of the session client below Run, open to its tests and fuzz target.

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "session/client.h"
#include "session/detail.h"

namespace tavmin::session::detail {

// Checks one line of the daemon and hands it to client's callbacks: true when it was a status.
// The strict reader decides the value, the "type" member the contract, the contract the rest.
base::Result<bool> DispatchDaemon(std::string_view line, const Client& client);

// The daemon's byte stream cut into lines for DispatchDaemon. renew runs after each status line;
// its failure, like any line's, ends the stream.
class DaemonInbound {
 public:
  DaemonInbound(const Client& client, std::function<base::Error()> renew)
      : client_(client), renew_(std::move(renew)) {}
  base::Error Feed(std::string_view bytes);
  // The stream ended: a last line without LF still counts.
  base::Error Finish();
  // Status lines accepted so far.
  int Statuses() const { return statuses_; }

 private:
  base::Error handle(std::string_view line);

  const Client& client_;
  std::function<base::Error()> renew_;
  LineBuffer lines_;
  int statuses_ = 0;
};

}  // namespace tavmin::session::detail
