// The notice-action body is a page's. Whatever the bytes, the route answers 204, 400 or 409; 204
// only for a body within the limit that is exactly {"id": <an action of the notice>}, 409 only for
// such a body naming another action.

#include <cstdint>

#include "desktop/shell/routes.h"
#include "desktop/shell/session_routes_fuzz.h"
#include "strictjson/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace shell = tavmin::desktop::shell;
  using shell::fuzzing::check;
  const tavmin::sim::deskshell::Request request = shell::fuzzing::jsonPost(shell::kNoticeActionPath, data, size);
  const tavmin::sim::deskshell::Response response = shell::fuzzing::fuzzShell().noticeAction(request);

  auto value = tavmin::strictjson::Decode(request.body);
  const tavmin::strictjson::Value* id =
      value.ok() && value->is_object() && value->object().size() == 1 ? value->Find("id") : nullptr;
  const bool named = size <= shell::kNoticeActionLimit && id != nullptr && id->is_string() && !id->text().empty();
  switch (response.status) {
    case 204:
      check(named && (id->text() == "ask" || id->text() == "details"));
      check(response.body.empty());
      break;
    case 409:
      check(named && id->text() != "ask" && id->text() != "details");
      check(response.body == "Action unavailable\n");
      break;
    case 400:
      check(response.body == "Invalid action\n");
      break;
    default:
      check(false);
  }
  return 0;
}
