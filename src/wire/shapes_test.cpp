// Holds every registered C++ record against its definition in the contract schema, and every
// object definition against a registered record, so the two cannot drift apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "strictjson/strictjson.h"
#include "wire/contracts_schema.h"
#include "wire/testing_shapes.h"

namespace tavmin::wire {
namespace {

using strictjson::Value;

bool IsObjectSchema(const Value& s) {
  const Value* type = s.Find("type");
  if (type == nullptr) return false;
  if (type->is_string()) return type->text() == "object";
  if (type->is_array()) {
    return std::any_of(type->array().begin(), type->array().end(),
                       [](const Value& t) { return t.is_string() && t.text() == "object"; });
  }
  return false;
}

// The object schema at a dotted path: a definition, then "properties" members; a list member
// stands for its items, and a nullable one for its object branch.
const Value* Resolve(const Value& defs, const std::string& path) {
  size_t start = 0;
  const Value* node = nullptr;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string seg = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (node == nullptr) {
      node = defs.Find(seg);
    } else {
      const Value* props = node->Find("properties");
      node = props ? props->Find(seg) : nullptr;
    }
    if (node == nullptr) return nullptr;
    if (const Value* items = node->Find("items")) node = items;
    if (const Value* any = node->Find("anyOf")) {
      for (const Value& branch : any->array()) {
        if (IsObjectSchema(branch)) node = &branch;
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return node;
}

void CollectObjects(const Value& s, const std::string& path, std::set<std::string>& out) {
  if (!s.is_object()) return;
  if (IsObjectSchema(s) && s.Find("properties") != nullptr) out.insert(path);
  if (const Value* props = s.Find("properties"); props && IsObjectSchema(s)) {
    for (const auto& [key, sub] : props->object()) CollectObjects(sub, path + "." + key, out);
  }
  if (const Value* items = s.Find("items")) CollectObjects(*items, path, out);
  for (const char* branches : {"anyOf", "oneOf"}) {
    if (const Value* list = s.Find(branches); list && list->is_array()) {
      for (const Value& b : list->array()) CollectObjects(b, path, out);
    }
  }
}

const Value& Defs() {
  static const Value doc = [] {
    auto v = strictjson::Decode(ContractsSchema());
    if (!v.ok()) ADD_FAILURE() << v.error().Message();
    return v.ok() ? *v : Value();
  }();
  static const Value empty;
  const Value* defs = doc.Find("$defs");
  return defs ? *defs : empty;
}

TEST(RecordShapes, EachRecordMatchesItsDefinition) {
  ASSERT_FALSE(testkit::Shapes().empty());
  for (const auto& shape : testkit::Shapes()) {
    SCOPED_TRACE(shape.path + " (" + shape.type_name + ")");
    const Value* s = Resolve(Defs(), shape.path);
    ASSERT_NE(s, nullptr) << "no object schema at this path";
    ASSERT_TRUE(IsObjectSchema(*s));
    const Value* closed = s->Find("additionalProperties");
    EXPECT_TRUE(closed && closed->is_bool() && !closed->as_bool()) << "object is not closed";

    std::vector<std::string> schema_keys;
    if (const Value* props = s->Find("properties")) {
      for (const auto& m : props->object()) schema_keys.push_back(m.first);
    }
    std::vector<std::string> record_keys;
    for (const auto& f : shape.fields) record_keys.push_back(f.key);
    EXPECT_EQ(record_keys, schema_keys) << "member order";

    // A member the record leaves out when empty must be one the contract lets go missing; every
    // other member is always written (as null when it has no value).
    std::set<std::string> schema_required;
    if (const Value* req = s->Find("required")) {
      for (const Value& k : req->array()) schema_required.insert(k.text());
    }
    for (const auto& f : shape.fields) {
      if (f.omit_empty) {
        EXPECT_EQ(schema_required.count(f.key), 0u) << f.key << " is required";
      }
    }
    for (const auto& key : schema_required) {
      EXPECT_NE(std::find(record_keys.begin(), record_keys.end(), key), record_keys.end())
          << "required " << key << " missing from the record";
    }
  }
}

TEST(RecordShapes, EachObjectDefinitionHasARecord) {
  std::set<std::string> objects;
  for (const auto& [name, def] : Defs().object()) CollectObjects(def, name, objects);
  ASSERT_FALSE(objects.empty());
  std::set<std::string> registered;
  for (const auto& shape : testkit::Shapes()) registered.insert(shape.path);
  for (const auto& path : objects) {
    EXPECT_TRUE(registered.count(path)) << "no record registered for " << path;
  }
}

}  // namespace
}  // namespace tavmin::wire
