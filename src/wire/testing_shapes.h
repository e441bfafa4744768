#pragma once
// Test support: a registry of the C++ records that mirror a definition of the contract schema, so
// one test can hold every record against its definition (member order, members that may be left
// out, closed object) and the two cannot drift apart. Each test file registers the records it
// covers:
//
//   TAVMIN_WIRE_SHAPE("SyncRequest", SyncRequest);            // a definition
//   TAVMIN_WIRE_SHAPE("AgentStatus.account", AgentStatusAccount);  // an object nested in one
//
// A dotted path descends through "properties" and, for a list, into its "items".

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "strictjson/record.h"

namespace tavmin::wire::testkit {

struct ShapeField {
  std::string key;
  bool omit_empty = false;
};

struct RecordShape {
  std::string path;
  std::string type_name;
  std::vector<ShapeField> fields;
};

inline std::vector<RecordShape>& Shapes() {
  static std::vector<RecordShape> shapes;
  return shapes;
}

template <class R>
std::vector<ShapeField> FieldsOf() {
  std::vector<ShapeField> out;
  std::apply(
      [&](const auto&... field) {
        (out.push_back(ShapeField{std::string(field.key),
                                  (field.flags & strictjson::kOmitEmpty) != 0}),
         ...);
      },
      R::JsonFields());
  return out;
}

struct ShapeRegistration {
  ShapeRegistration(std::string path, std::string type_name, std::vector<ShapeField> fields) {
    Shapes().push_back(RecordShape{std::move(path), std::move(type_name), std::move(fields)});
  }
};

}  // namespace tavmin::wire::testkit

#define TAVMIN_WIRE_SHAPE_CONCAT2(a, b) a##b
#define TAVMIN_WIRE_SHAPE_CONCAT(a, b) TAVMIN_WIRE_SHAPE_CONCAT2(a, b)
#define TAVMIN_WIRE_SHAPE(path, R)                                                       \
  static const ::tavmin::wire::testkit::ShapeRegistration TAVMIN_WIRE_SHAPE_CONCAT(    \
      wire_shape_, __LINE__)(path, #R, ::tavmin::wire::testkit::FieldsOf<R>())
