#pragma once
// The byte arrays that the build generates from the web interface's files.

#include <cstddef>
#include <span>

namespace tavmin::desktop::webui::detail {

struct EmbeddedFile {
  const char* name;  // relative to the tree's root, "/"-separated
  const unsigned char* data;
  size_t size;
};

std::span<const EmbeddedFile> DistFiles();
std::span<const EmbeddedFile> PlaceholderFiles();

}  // namespace tavmin::desktop::webui::detail
