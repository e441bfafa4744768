#pragma once
// Test support for contract tables: a case is one edit of a valid fixture, run through Decode.

#include <string>
#include <string_view>
#include <vector>

#include "strictjson/value.h"
#include "strictjson/writer.h"
#include "wire/codec.h"
#include "wire/testing_fixtures.h"

namespace tavmin::wire::testkit {

// One member of a fixture set to a JSON text (empty: removed).
struct Edit {
  std::string path;
  std::string json;
};

struct EditCase {
  std::string name;
  std::vector<Edit> edits;
  bool valid = false;
};

// The fixture with the edits applied, as bytes.
inline std::string Edited(strictjson::Value doc, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) Set(doc, e.path, e.json);
  return strictjson::WriteValue(doc);
}

// Decode's verdict on the edited fixture: empty when accepted, else the error text.
inline std::string DecodeEdited(std::string_view kind, const strictjson::Value& doc,
                                const std::vector<Edit>& edits) {
  strictjson::Value out;
  return Decode(kind, Edited(doc, edits), out).Message();
}

// The fixture file's value, or a null value when it does not parse (the test then fails on it).
inline strictjson::Value Fixture(std::string_view name) {
  return ParseOrDie(ReadTestdata(name));
}

}  // namespace tavmin::wire::testkit
