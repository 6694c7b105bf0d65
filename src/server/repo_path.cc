#include "server/repo_path.h"

#include <vector>

#include "server/http_error.h"
#include "server/model.h"

namespace quorvel::server {

base::Result<std::string> NormalizePath(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return base::Fail(Invalid("path holds a NUL byte"));
  // Names travel in JSON, which holds only UTF-8: any other name could be
  // stored but never named again.
  if (!IsValidUtf8(raw)) return base::Fail(Invalid("path is not valid UTF-8"));
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view part = raw.substr(i, j - i);
    if (part == "." || part == "..") {
      return base::Fail(
          Invalid(fmt::format("path {:?} has a . or .. component", std::string(raw))));
    }
    if (part.size() > kMaxNameLen) {
      return base::Fail(Invalid(fmt::format("a name in path {:?} is longer than {} bytes",
                                            std::string(raw.substr(0, 200)), kMaxNameLen)));
    }
    if (!part.empty()) {
      out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (out.empty()) out.push_back('/');
  if (out.size() > kMaxPathLen) {
    return base::Fail(Invalid(fmt::format("path is longer than {} bytes", kMaxPathLen)));
  }
  return out;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  if (path == "/") return {"", ""};
  size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return {parent, path.substr(slash + 1)};
}

std::pair<std::string, std::string> DescendantRange(const std::string& path) {
  std::string base = path == "/" ? "" : path;
  // '0' is the byte right after '/', so (base/, base0) holds exactly base/...;
  // no clean path ends in '/', so the lower bound itself is never a path.
  return {base + "/", base + "0"};
}

bool IsWithin(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace quorvel::server
