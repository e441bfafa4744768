#pragma once
// Test support: the fixtures under src/wire/testdata and small edits of generic values, so that a
// case can be written as "this one member of a valid record, changed".

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "strictjson/strictjson.h"
#include "strictjson/writer.h"

namespace tavmin::wire::testkit {

inline std::string ReadTestdata(std::string_view name) {
  std::ifstream in(std::string(TAVMIN_SOURCE_DIR) + "/src/wire/testdata/" + std::string(name),
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline strictjson::Value ParseOrDie(std::string_view json) {
  auto v = strictjson::Decode(json);
  if (!v.ok()) std::abort();
  return std::move(*v);
}

// The member at a dotted path ("status.detections.0.code"); list entries by index. Null when the
// path does not lead anywhere.
inline strictjson::Value* At(strictjson::Value& root, std::string_view path) {
  strictjson::Value* node = &root;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view seg = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (node->is_array()) {
      size_t i = std::strtoul(std::string(seg).c_str(), nullptr, 10);
      if (i >= node->array().size()) return nullptr;
      node = &node->array()[i];
    } else if (node->is_object()) {
      strictjson::Value* next = nullptr;
      for (auto& m : node->object()) {
        if (m.first == seg) next = &m.second;
      }
      if (next == nullptr) return nullptr;
      node = next;
    } else {
      return nullptr;
    }
  }
  return node;
}

// Sets the member at path (adding it to its object when missing) to the JSON text json, or
// removes it when json is empty. Aborts when the parent does not exist: a broken test fixture.
inline void Set(strictjson::Value& root, std::string_view path, std::string_view json) {
  size_t dot = path.rfind('.');
  std::string_view parent_path = dot == std::string_view::npos ? "" : path.substr(0, dot);
  std::string key(dot == std::string_view::npos ? path : path.substr(dot + 1));
  strictjson::Value* parent = At(root, parent_path);
  if (parent == nullptr) std::abort();
  if (parent->is_array()) {
    size_t i = std::strtoul(key.c_str(), nullptr, 10);
    if (i >= parent->array().size()) std::abort();
    if (json.empty()) {
      parent->array().erase(parent->array().begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      parent->array()[i] = ParseOrDie(json);
    }
    return;
  }
  if (!parent->is_object()) std::abort();
  auto& members = parent->object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == key) {
      if (json.empty()) {
        members.erase(it);
      } else {
        it->second = ParseOrDie(json);
      }
      return;
    }
  }
  if (!json.empty()) members.emplace_back(key, ParseOrDie(json));
}

// Makes the list at path hold n copies of its first entry.
inline void Repeat(strictjson::Value& root, std::string_view path, size_t n) {
  strictjson::Value* list = At(root, path);
  if (list == nullptr || !list->is_array() || list->array().empty()) std::abort();
  strictjson::Value first = list->array()[0];
  list->array().assign(n, first);
}

}  // namespace tavmin::wire::testkit
