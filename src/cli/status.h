#pragma once
// `tavmin status` (also `tavmin` alone and `tavmin account show`) and the `account` command. Status
// prefers the running daemon's own answer over its local control sockets and reads the state
// record directly only when no daemon answers.

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/frame.h"
#include "cli/result.h"
#include "localcontrol/protocol.h"
#include "strictjson/value.h"

namespace tavmin::cli {

// The pause sentence, "Protection is off until h:mm AM." in the offset the instant was written
// with; the summary's "protection_off_until" is rewritten as the same instant in UTC. Without a
// text member that reads as an RFC 3339 instant the answer is empty and the summary is untouched.
std::string protectionOffMessage(strictjson::Value& summary);

// What the command shows for a daemon's "status" answer: its status and code, the pause or
// start-over sentence and the summary with its keys sorted, or `invalid_local_response` when the
// data is no object whose "protocol_version" is the text "1.0".
result statusAnswer(const localcontrol::Response& response);

int statusCore(cli& c, const base::Context& ctx, const std::vector<std::string>& args);
// "show": status with the remaining words; "select": setup with them; anything else is the usage
// failure.
int accountCore(cli& c, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace tavmin::cli
