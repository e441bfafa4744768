/*
 * Answers page requests from an in-memory tree of the web interface's files. A request path is
 * cleaned into a tree name, resolved to a file, a folder's index or the start page, and answered
 * with the security policy attached. The generated arrays become trees on first use, and the built
 * interface wins over the placeholder when it has a start page. Copies of a tree share its maps,
 * so a handler can keep its own.
 */
#include "desktop/webui/webui.h"

#include <utility>

#include "desktop/webui/embedded.h"

namespace tavmin::desktop::webui {

namespace {

using sim::deskshell::Request;
using sim::deskshell::Response;

// The views point straight into the arrays without copying the bytes, so the arrays must outlive
// the tree. If a name occurs twice, the first entry stays.
FileTree fromEmbedded(std::span<const detail::EmbeddedFile> files) {
  std::map<std::string, std::string_view> m;
  for (const auto& f : files) m.emplace(f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
  return FileTree::Static(std::move(m));
}

// Lexical cleaning of a rooted path: repeated "/" collapse, "." goes, ".." takes the element before
// it and never climbs above the root. The result has no leading "/" ("" is the root).
std::string cleanName(std::string_view path) {
  // For example, "/a/./b//../c" pushes "a" and "b", pops "b" at "..", then pushes "c", giving
  // "a/c"; "/../x" gives "x".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

std::string_view lastElement(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view contentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // Only the last element's last dot counts: "app.min.js" is looked up as ".js", and
  // "v1.2/LICENSE" has no extension. The match is case-sensitive.
  std::string_view last = lastElement(name);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = last.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Response serve(const FileTree& tree, const Request& req) {
  // 1. The name in the tree.
  std::string name = cleanName(req.path);
  // 2. A page path of the application (no extension) that is not a file gets the start page; a
  // missing asset stays missing.
  if (!name.empty() && lastElement(name).find('.') == std::string_view::npos && !tree.File(name) &&
      !tree.IsDir(name)) {
    // The empty name is the root, which the folder step below turns into "index.html".
    name.clear();
  }
  Response r;
  // 4. A folder serves its "index.html".
  std::string file = name;
  // Tree names have no leading "/", so the root can't take the general form. A folder without an
  // index ends in the 404 rather than the start page.
  if (tree.IsDir(name)) file = name.empty() ? "index.html" : name + "/index.html";
  std::optional<std::string_view> bytes = tree.File(file);
  if (!bytes) {
    // This replaces the whole response, so headers meant for both outcomes must be set after the
    // branch.
    r = sim::deskshell::TextError(404, "404 page not found");
  } else {
    r.status = 200;
    r.SetHeader("Content-Type", std::string(contentType(file)));
    // HEAD gets the full size here too, though its body stays empty.
    r.SetHeader("Content-Length", std::to_string(bytes->size()));
    if (req.method != "HEAD") r.body.assign(*bytes);
  }
  // 3. The policy is on every answer.
  r.SetHeader("Content-Security-Policy", SecurityPolicy());
  return r;
}

}  // namespace

FileTree FileTree::Static(std::map<std::string, std::string_view> files) {
  FileTree t;
  // The stored map has a different comparator from the parameter, so it is built from the range
  // instead of moved.
  t.files_ = std::make_shared<const std::map<std::string, std::string_view, std::less<>>>(files.begin(), files.end());
  return t;
}

FileTree FileTree::Owned(std::map<std::string, std::string> files) {
  FileTree t;
  auto owned = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  auto views = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  // The views point into the strings of the owned map, which must therefore stay unchanged and
  // live as long as the views; keeping it in the tree ensures that.
  for (const auto& [k, v] : *owned) views->emplace(k, v);
  t.owned_ = std::move(owned);
  t.files_ = std::move(views);
  return t;
}

// An empty file gives an empty view, distinct from the nullopt of a missing one.
std::optional<std::string_view> FileTree::File(std::string_view name) const {
  if (!files_) return std::nullopt;
  auto it = files_->find(name);
  if (it == files_->end()) return std::nullopt;
  return it->second;
}

bool FileTree::IsDir(std::string_view name) const {
  if (name.empty()) return true;
  if (!files_) return false;
  std::string prefix = std::string(name) + "/";
  // Folders exist only as prefixes of file names. The first key not below "assets/" starts with it
  // if any key does; the slash keeps "assets.js" from counting.
  auto it = files_->lower_bound(prefix);
  return it != files_->end() && it->first.starts_with(prefix);
}

std::vector<std::string> FileTree::Names() const {
  std::vector<std::string> out;
  if (files_) {
    for (const auto& [k, v] : *files_) out.push_back(k);
  }
  return out;
}

const FileTree& Dist() {
  static const FileTree tree = fromEmbedded(detail::DistFiles());
  return tree;
}

const FileTree& Placeholder() {
  static const FileTree tree = fromEmbedded(detail::PlaceholderFiles());
  return tree;
}

// The result refers to one of the arguments, so both must outlive it.
const FileTree& Choose(const FileTree& dist, const FileTree& placeholder) {
  return dist.File("index.html") ? dist : placeholder;
}

const FileTree& UI() { return Choose(Dist(), Placeholder()); }

std::string SecurityPolicy() {
  std::string scheme(sim::deskshell::Platform::Scheme());
  return "default-src 'self' " + scheme + ":; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' " +
         scheme + ":";
}

sim::deskshell::Handler Handler() { return HandlerFor(UI()); }

sim::deskshell::Handler HandlerFor(FileTree tree) {
  return [tree = std::move(tree)](const Request& req) { return serve(tree, req); };
}

}  // namespace tavmin::desktop::webui
