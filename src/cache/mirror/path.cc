/*
 * Brings paths to one spelling so that they can be compared byte by byte. SplitPath normalises its
 * own input, while AtOrBelow and ProperAncestors expect the caller to have done so.
 */
#include "cache/mirror/path.h"

#include "base/file.h"

namespace quorvel::cache {

std::string NormalizePath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out;
  if (p.front() != '/') {
    out.reserve(p.size() + 1);
    out.push_back('/');
  }
  // The size test below keeps the last "/": "///" shrinks to "/", never to an empty string.
  out.append(p);
  while (out.size() >= 2 && out.back() == '/') out.pop_back();
  return out;
}

std::pair<std::string, std::string> SplitPath(std::string_view p) {
  std::string clean = NormalizePath(p);
  if (clean == "/") return {"", "/"};
  size_t slash = clean.rfind('/');
  std::string name = clean.substr(slash + 1);
  std::string dir = clean.substr(0, slash);
  std::string parent = dir.empty() ? "/" : base::CleanLexically(dir);
  return {std::move(parent), std::move(name)};
}

bool AtOrBelow(std::string_view path, std::string_view root) {
  if (root == "/" || path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::vector<std::string> ProperAncestors(std::string_view path) {
  std::vector<std::string> out;
  // Stopping at slash 0 leaves out the root and keeps slash - 1 from wrapping round.
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

}  // namespace quorvel::cache
