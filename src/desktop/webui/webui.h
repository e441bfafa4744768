#pragma once
// The embedded web interface: its file tree and the static file handler that serves it on the
// application's custom scheme under the pages' content security policy.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/deskshell/platform.h"

namespace tavmin::desktop::webui {

// A read-only tree of files by "/"-separated names relative to its root ("index.html",
// "assets/index.js"). Copies share the bytes.
class FileTree {
 public:
  FileTree() = default;
  // A tree over bytes that live as long as the program (the embedded arrays).
  static FileTree Static(std::map<std::string, std::string_view> files);
  // A tree that keeps its own copy of the bytes.
  static FileTree Owned(std::map<std::string, std::string> files);

  std::optional<std::string_view> File(std::string_view name) const;
  // A folder: some file's name starts with name and "/" (the root "" is always one).
  bool IsDir(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::shared_ptr<const std::map<std::string, std::string>> owned_;
  std::shared_ptr<const std::map<std::string, std::string_view, std::less<>>> files_;
};

// The built "dist" tree (empty when the web interface was not built) and the committed placeholder.
const FileTree& Dist();
const FileTree& Placeholder();
// dist when it holds "index.html", else placeholder.
const FileTree& Choose(const FileTree& dist, const FileTree& placeholder);
// The tree the pages are served from.
const FileTree& UI();

// The "Content-Security-Policy" value of every answer of the static handler.
std::string SecurityPolicy();

// The static file handler over UI().
sim::deskshell::Handler Handler();
// The same rules over any tree.
sim::deskshell::Handler HandlerFor(FileTree tree);

}  // namespace tavmin::desktop::webui
