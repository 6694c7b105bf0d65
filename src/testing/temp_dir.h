// TempDir: a fresh private folder (under /tmp) for one test, removed with
// everything in it when the TempDir goes. Not thread-safe; a test owns it.
//
//   testkit::TempDir tmp("quorvel-config-test");
//   std::string conf = tmp / "config.toml";
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::testkit {

class TempDir {
 public:
  // <parent>/<prefix>-XXXXXX (/dev/shm as the parent keeps a database's
  // commits off the disk). A machine that cannot make it cannot run the
  // tests at all, so failing ends the process.
  explicit TempDir(const std::string& prefix = "quorvel-test", const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quorvel::testkit
