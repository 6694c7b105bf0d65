// A randomized file-operation checker: long seeded sequences of open,
// write, truncate, read, mmap read, rename, link, unlink, fsync and close on
// a few files of a writable mount, each checked against an in-memory model
// of the bytes every file should hold. At the end the service is checked
// (an export) and the mount once more after a remount without any cached
// content, so that every byte comes back from the service.
//
//   FSX_SEED=N   replays the sequence of seed N (printed on failure)
//   FSX_OPS=N    the number of operations (10000)
//   FSX_LOG=N    how many of the last operations a failure shows (50)
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// The bytes one file should hold; shared by all its names and open
// descriptors, and kept alive by a descriptor after its last name goes.
struct Content {
  int id = 0;
  std::string bytes;
};
using ContentRef = std::shared_ptr<Content>;

struct OpenFile {
  int fd = -1;
  ContentRef content;
  bool writable = true;
  bool append = false;
  std::string opened_as;  // the name it was opened by, for the log
  std::string name;       // that name now: renames move it, removals clear it
};

// splitmix64: the same sequence for a seed on every build.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int64_t Range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool OneIn(int n) { return Next() % n == 0; }
  void Fill(char* p, size_t n) {
    while (n > 0) {
      uint64_t v = Next();
      size_t k = n < 8 ? n : 8;
      std::memcpy(p, &v, k);
      p += k;
      n -= k;
    }
  }

 private:
  uint64_t state_;
};

constexpr int kNames = 6;                 // f0..f5: the names files can have
constexpr int kFirstFiles = 4;            // files made before the first operation
constexpr int kMaxOpen = 6;               // descriptors open at once
constexpr int kLogKept = 50;              // operations shown on a mismatch (FSX_LOG)
constexpr int64_t kOneBlobMax = 8 << 20;  // above it a file is stored in chunks
constexpr int64_t kMaxSize = kOneBlobMax + (1 << 20);
constexpr int64_t kMaxWrite = 300 << 10;
constexpr int64_t kUsualSize = 1 << 20;  // holes are made below it

// Switches of behaviours the random sequence can steer clear of, each with
// a small test below; all are on.
// A file open for writing is also mapped, shared and read-only, through a
// reading open (off: such a file is read with read(2)).
constexpr bool kMapWhileWritten = true;
// Files of several names are written, truncated and read through any of
// them (off: a file open for writing is linked to no other name, a file of
// several names is neither opened for writing nor truncated, and a file
// being written is read through the writer's name only).
constexpr bool kChangeLinkedFiles = true;
// A reading open made before a change of the file by another open (a
// writing open, a truncation by path) reads the bytes after it (off: such
// readers are closed before the change).
constexpr bool kReadersSeeLaterChanges = true;
// A rename of one name of a file onto another name of it does nothing,
// also while the target name is open.
constexpr bool kRenameOntoOpenLink = true;

// Where the model and the file differ: "" when they agree, else the first
// differing offset and the sizes.
std::string Differ(const std::string& want, const char* got, size_t got_size, int64_t base) {
  size_t n = std::min(want.size(), got_size);
  size_t i = 0;
  while (i < n && want[i] == got[i]) i++;
  if (i == n && want.size() == got_size) return "";
  return "first differing byte at offset " + std::to_string(base + static_cast<int64_t>(i)) +
         " (expected " + std::to_string(want.size()) + " bytes, got " + std::to_string(got_size) +
         ")";
}

class Checker {
 public:
  // `notes` tells what the mount said (its error output), for a failure.
  Checker(std::string root, uint64_t seed, std::function<std::string()> notes)
      : root_(std::move(root)), seed_(seed), rng_(seed), notes_(std::move(notes)) {}

  // Runs `ops` random operations; false (with a failure added) at the first
  // mismatch or unexpected error.
  bool Run(int64_t ops) {
    for (int i = 0; i < kFirstFiles && ok_; i++) Create(Name(i));
    for (op_ = 0; op_ < ops && ok_; op_++) Step();
    return ok_;
  }
  // The operations Run made, the failing one included.
  int64_t Ran() const { return op_; }

  // Compares every name of the model with the file under `root` (the mount
  // or an export) and the listing with the model's names.
  bool CheckTree(const std::string& root, const std::string& what) {
    std::set<std::string> listed;
    if (DIR* d = opendir(root.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && !n.starts_with(".fuse_hidden")) listed.insert(n);
      }
      closedir(d);
    }
    std::set<std::string> want;
    for (auto& [n, c] : names_) want.insert(n);
    if (listed != want) return Fail(what + ": names " + Join(listed) + ", expected " + Join(want));
    for (auto& [n, c] : names_) {
      std::optional<std::string> got = ReadFile(root + "/" + n);
      if (!got) return Fail(what + ": cannot read " + n + ": " + strerror(errno));
      if (std::string d = Differ(c->bytes, got->data(), got->size(), 0); !d.empty()) {
        return Fail(what + ": " + n + " (file " + std::to_string(c->id) + "): " + d);
      }
    }
    return true;
  }

  void CloseAll() {
    for (auto& f : open_) {
      Log("close fd " + std::to_string(f.fd) + " (" + f.opened_as + ")");
      if (close(f.fd) != 0) Fail("close: " + std::string(strerror(errno)));
    }
    open_.clear();
  }

  // Operations and seconds by kind (an operation may have run another
  // kind in its stead), one line.
  std::string Spent() const {
    std::string out;
    char buf[96];
    for (auto& [name, cs] : spent_) {
      snprintf(buf, sizeof buf, "%s%s %ld %.2fs", out.empty() ? "" : ", ", name.c_str(),
               static_cast<long>(cs.first), cs.second);
      out += buf;
    }
    return out;
  }

 private:
  static std::string Name(int i) { return "f" + std::to_string(i); }
  std::string Path(const std::string& n) const { return root_ + "/" + n; }
  static std::string Join(const std::set<std::string>& s) {
    std::string r = "{";
    for (auto& n : s) r += (r.size() > 1 ? " " : "") + n;
    return r + "}";
  }

  // The whole file by read(2); nullopt (errno set) when that fails.
  static std::optional<std::string> ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    base::Cleanup closer([fd] { close(fd); });
    std::string out;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      out.append(buf, n);
    }
  }

  void Log(std::string line) {
    log_.push_back("#" + std::to_string(op_) + " " + std::move(line));
    if (log_.size() > log_kept_) log_.pop_front();
  }

  bool Fail(const std::string& what) {
    if (!ok_) return false;
    ok_ = false;
    std::string msg = "operation #" + std::to_string(op_) + ": " + what +
                      "\nreplay with FSX_SEED=" + std::to_string(seed_) +
                      " FSX_OPS=" + std::to_string(op_ + 1) + "\nthe last operations:\n";
    for (auto& l : log_) msg += "  " + l + "\n";
    std::string notes = notes_();
    if (notes.size() > 4000) notes = "..." + notes.substr(notes.size() - 4000);
    ADD_FAILURE() << msg << "the mount said:\n" << notes;
    return false;
  }
  bool FailErrno(const std::string& what) { return Fail(what + ": " + strerror(errno)); }

  // A name that exists (or "" when none does), a name that does not (or
  // "" when all do), any name.
  std::string ExistingName() {
    if (names_.empty()) return "";
    auto it = names_.begin();
    std::advance(it, rng_.Range(0, names_.size() - 1));
    return it->first;
  }
  std::string MissingName() {
    std::vector<std::string> free;
    for (int i = 0; i < kNames; i++) {
      if (!names_.count(Name(i))) free.push_back(Name(i));
    }
    return free.empty() ? "" : free[rng_.Range(0, free.size() - 1)];
  }
  std::string AnyName() { return Name(rng_.Range(0, kNames - 1)); }
  // Some name of `c`, "" when it has none left.
  std::string NameOf(const ContentRef& c) {
    std::vector<std::string> all;
    for (auto& [n, x] : names_) {
      if (x == c) all.push_back(n);
    }
    return all.empty() ? "" : all[rng_.Range(0, all.size() - 1)];
  }

  static std::string Desc(const OpenFile& f) {
    return "fd " + std::to_string(f.fd) + " (" + f.opened_as + ", file " +
           std::to_string(f.content->id) + (f.writable ? "" : ", read-only") +
           (f.append ? ", append" : "") + ")";
  }

  // One random operation; its time goes to its kind's account.
  void Step() {
    struct Kind {
      int upto;  // of 100
      const char* name;
      void (Checker::*run)();
    };
    static constexpr Kind kKinds[] = {
        {22, "write", &Checker::Write},   {42, "read", &Checker::Read},
        {47, "mmap", &Checker::MmapRead}, {56, "open", &Checker::Open},
        {64, "close", &Checker::Close},   {71, "truncate", &Checker::Truncate},
        {76, "rename", &Checker::Rename}, {79, "link", &Checker::Link},
        {83, "unlink", &Checker::Unlink}, {85, "fsync", &Checker::Fsync},
        {92, "stat", &Checker::Stat},     {93, "list", &Checker::List},
        {100, "read", &Checker::Read},
    };
    int r = rng_.Range(0, 99);
    const Kind* k = kKinds;
    while (r >= k->upto) k++;
    auto start = std::chrono::steady_clock::now();
    (this->*(k->run))();
    auto& [count, secs] = spent_[k->name];
    count++;
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void List() {
    Log("list");
    CheckTree(root_, "listing");
  }

  OpenFile* PickOpen() {
    if (open_.empty()) return nullptr;
    return &open_[rng_.Range(0, open_.size() - 1)];
  }
  OpenFile* PickWriter() {
    std::vector<OpenFile*> w;
    for (auto& f : open_) {
      if (f.writable) w.push_back(&f);
    }
    return w.empty() ? nullptr : w[rng_.Range(0, w.size() - 1)];
  }
  // The writing descriptor of `c`, nullptr when none.
  OpenFile* WriterOf(const ContentRef& c) {
    for (auto& f : open_) {
      if (f.writable && f.content == c) return &f;
    }
    return nullptr;
  }
  int NameCount(const ContentRef& c) const {
    int k = 0;
    for (auto& [n, x] : names_) k += x == c;
    return k;
  }
  // The name to read `c` by (after picking `n`): the writer's, while it
  // is written and kChangeLinkedFiles is off.
  std::string ReadName(const ContentRef& c, const std::string& n) {
    if (kChangeLinkedFiles) return n;
    OpenFile* w = WriterOf(c);
    return w && !w->name.empty() ? w->name : n;
  }

  void Create(const std::string& n) {
    Log("create " + n);
    int fd = open(Path(n).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return (void)FailErrno("create " + n);
    auto c = std::make_shared<Content>();
    c->id = next_id_++;
    names_[n] = c;
    open_.push_back({fd, c, true, false, n, n});
  }

  void Open() {
    if (open_.size() >= kMaxOpen) return Close();
    std::string n;
    // Often a second descriptor on a file already open.
    if (!open_.empty() && rng_.OneIn(3)) n = NameOf(PickOpen()->content);
    if (n.empty()) n = AnyName();
    auto it = names_.find(n);
    if (it == names_.end()) {
      if (rng_.OneIn(8)) {
        Log("open " + n + " (missing, no O_CREAT)");
        int fd = open(Path(n).c_str(), O_RDWR);
        if (fd >= 0 || errno != ENOENT) {
          if (fd >= 0) close(fd);
          Fail("open of missing " + n + " without O_CREAT did not fail with ENOENT");
        }
        return;
      }
      Log("open " + n + " O_CREAT");
      int fd = open(Path(n).c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0) return (void)FailErrno("open O_CREAT " + n);
      auto c = std::make_shared<Content>();
      c->id = next_id_++;
      names_[n] = c;
      open_.push_back({fd, c, true, false, n, n});
      return;
    }
    const ContentRef& c = it->second;
    bool writable = kChangeLinkedFiles || NameCount(c) == 1;
    if (!writable) n = ReadName(c, n);
    if (writable) CloseReaders(c);
    int flags = writable ? O_RDWR : O_RDONLY;
    bool trunc = writable && rng_.OneIn(8), append = writable && rng_.OneIn(5);
    bool create = writable && rng_.OneIn(6);  // of a name that exists: no effect
    if (trunc) flags |= O_TRUNC;
    if (append) flags |= O_APPEND;
    if (create) flags |= O_CREAT;
    int fd = open(Path(n).c_str(), flags, 0644);
    int err = errno;
    open_.push_back({fd, c, writable, append, n, n});
    Log("open " + n + (trunc ? " O_TRUNC" : "") + (create ? " O_CREAT" : "") + " -> " +
        Desc(open_.back()));
    if (fd < 0) {
      open_.pop_back();
      return (void)Fail("open " + n + ": " + strerror(err));
    }
    if (trunc) it->second->bytes.clear();
  }

  // The reading descriptors of `c` close before a change (see
  // kReadersSeeLaterChanges).
  void CloseReaders(const ContentRef& c) {
    if (kReadersSeeLaterChanges) return;
    for (size_t i = 0; i < open_.size();) {
      if (open_[i].content != c || open_[i].writable) {
        i++;
        continue;
      }
      Log("close " + Desc(open_[i]) + " before a change");
      int rc = close(open_[i].fd);
      open_.erase(open_.begin() + i);
      if (rc != 0) return (void)FailErrno("close");
    }
  }

  void Close() {
    if (open_.empty()) return Open();
    size_t i = rng_.Range(0, open_.size() - 1);
    Log("close " + Desc(open_[i]));
    int rc = close(open_[i].fd);
    open_.erase(open_.begin() + i);
    if (rc != 0) FailErrno("close");
  }

  int64_t WriteSize() {
    int r = rng_.Range(0, 99);
    if (r < 50) return rng_.Range(1, 4096);
    if (r < 85) return rng_.Range(4097, 64 << 10);
    return rng_.Range((64 << 10) + 1, kMaxWrite);
  }

  void Write() {
    OpenFile* f = PickWriter();
    if (!f) return Open();
    std::string& m = f->content->bytes;
    int64_t size = m.size();
    int64_t len = WriteSize();
    int64_t off;
    // Files stay small mostly (every close commits them whole), and cross
    // the chunk size now and then.
    int r = rng_.Range(0, 999);
    if (r < 700 || (r < 995 && size > kUsualSize)) {
      off = rng_.Range(0, size);  // inside or at the end
    } else if (r < 995) {
      off = size + rng_.Range(1, 256 << 10);  // past the end: a hole
    } else {
      off = rng_.Range(kOneBlobMax - kMaxWrite, kMaxSize - kMaxWrite);  // across the chunk size
    }
    if (off + len > kMaxSize) off = std::max<int64_t>(0, kMaxSize - len);
    if (f->append) off = size;
    std::string data(len, '\0');
    rng_.Fill(data.data(), len);
    Log("write " + Desc(*f) + " at " + std::to_string(off) + " len " + std::to_string(len) +
        " (size " + std::to_string(size) + ")");
    ssize_t n = f->append ? write(f->fd, data.data(), len) : pwrite(f->fd, data.data(), len, off);
    if (n < 0) return (void)FailErrno("write");
    if (n != len) return (void)Fail("short write: " + std::to_string(n));
    if (off + len > size) m.resize(off + len, '\0');
    m.replace(off, len, data);
    CheckSize(*f, "after write");
  }

  // The size fstat shows on the descriptor and stat on one of the file's
  // names.
  void CheckSize(const OpenFile& f, const std::string& when) {
    struct stat st;
    if (fstat(f.fd, &st) != 0) return (void)FailErrno("fstat");
    int64_t want = f.content->bytes.size();
    if (st.st_size != want) {
      std::string got(want + (1 << 20), '\0');
      ssize_t k = pread(f.fd, got.data(), got.size(), 0);
      return (void)Fail("fstat " + when + ": size " + std::to_string(st.st_size) + ", expected " +
                        std::to_string(want) + "; the bytes read back: " +
                        (k < 0 ? strerror(errno) : Differ(f.content->bytes, got.data(), k, 0)));
    }
    std::string n = NameOf(f.content);
    if (n.empty()) return;
    n = ReadName(f.content, n);
    if (stat(Path(n).c_str(), &st) != 0) return (void)FailErrno("stat " + n);
    if (st.st_size != want) {
      Fail("stat " + n + " " + when + ": size " + std::to_string(st.st_size) + ", expected " +
           std::to_string(want));
    }
  }

  void Read() {
    OpenFile* f = PickOpen();
    if (!f) return Open();
    const std::string& m = f->content->bytes;
    int64_t size = m.size();
    int64_t off = rng_.OneIn(10) ? size + rng_.Range(0, 4096) : rng_.Range(0, size);
    int64_t len = WriteSize();
    Log("read " + Desc(*f) + " at " + std::to_string(off) + " len " + std::to_string(len) +
        " (size " + std::to_string(size) + ")");
    std::string buf(len, '\0');
    ssize_t n = pread(f->fd, buf.data(), len, off);
    if (n < 0) return (void)FailErrno("read");
    std::string want = off < size ? m.substr(off, len) : "";
    if (std::string d = Differ(want, buf.data(), n, off); !d.empty()) Fail("read: " + d);
  }

  // Reads a whole file through a reading open of one of its names: mapped
  // shared and read-only, or (while the file is open for writing, see
  // kMapWhileWritten) read with read(2).
  void MmapRead() {
    std::string n = ExistingName();
    if (n.empty()) return Open();
    const ContentRef c = names_[n];
    n = ReadName(c, n);
    bool map = kMapWhileWritten || !WriterOf(c);
    Log(std::string(map ? "mmap read " : "read whole ") + n + " (file " + std::to_string(c->id) +
        ", size " + std::to_string(c->bytes.size()) + ")");
    int fd = open(Path(n).c_str(), O_RDONLY);
    if (fd < 0) return (void)FailErrno("open for reading " + n);
    base::Cleanup closer([fd] { close(fd); });
    struct stat st;
    if (fstat(fd, &st) != 0) return (void)FailErrno("fstat of a reading open");
    if (st.st_size != static_cast<off_t>(c->bytes.size())) {
      return (void)Fail("reading open: size " + std::to_string(st.st_size) + ", expected " +
                        std::to_string(c->bytes.size()));
    }
    void* p = MAP_FAILED;
    if (map && st.st_size > 0) {
      p = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED && (kMapWhileWritten || errno != ENODEV)) return (void)FailErrno("mmap");
      if (p == MAP_FAILED) Log("mmap refused (ENODEV): read whole instead");
    }
    if (p == MAP_FAILED) {
      std::string got(st.st_size + 1, '\0');
      ssize_t k = pread(fd, got.data(), got.size(), 0);
      if (k < 0) return (void)FailErrno("read whole");
      if (std::string d = Differ(c->bytes, got.data(), k, 0); !d.empty()) Fail("read whole: " + d);
      return;
    }
    std::string d = Differ(c->bytes, static_cast<const char*>(p), st.st_size, 0);
    munmap(p, st.st_size);
    if (!d.empty()) Fail("mmap read: " + d);
  }

  void Truncate() {
    int64_t len;
    int r = rng_.Range(0, 99);
    if (r < 40) {
      len = 0;
    } else if (r < 97) {
      len = rng_.Range(0, kUsualSize);
    } else {
      len = rng_.Range(0, kMaxSize);
    }
    OpenFile* f = rng_.OneIn(2) ? PickWriter() : nullptr;
    if (f) {
      Log("ftruncate " + Desc(*f) + " to " + std::to_string(len) + " (size " +
          std::to_string(f->content->bytes.size()) + ")");
      if (ftruncate(f->fd, len) != 0) return (void)FailErrno("ftruncate");
      f->content->bytes.resize(len, '\0');
      return CheckSize(*f, "after ftruncate");
    }
    std::string n = ExistingName();
    if (n.empty()) return Open();
    ContentRef c = names_[n];
    if (!kChangeLinkedFiles && NameCount(c) > 1) return Stat();
    n = ReadName(c, n);
    CloseReaders(c);
    Log("truncate " + n + " (file " + std::to_string(c->id) + ") to " + std::to_string(len) +
        " (size " + std::to_string(c->bytes.size()) + ")");
    int rc = truncate(Path(n).c_str(), len);
    if (rc != 0) return (void)FailErrno("truncate " + n);
    c->bytes.resize(len, '\0');
    struct stat st;
    if (stat(Path(n).c_str(), &st) != 0) return (void)FailErrno("stat " + n);
    if (st.st_size != len) {
      Fail("stat after truncate: size " + std::to_string(st.st_size) + ", expected " +
           std::to_string(len));
    }
  }

  void Rename() {
    std::string from = ExistingName();
    if (from.empty()) return Open();
    std::string to = AnyName();
    if (to == from) return;
    auto dst = names_.find(to);
    if (!kRenameOntoOpenLink && dst != names_.end() && dst->second == names_[from]) {
      for (auto& f : open_) {
        if (f.content == dst->second) return Stat();
      }
    }
    Log("rename " + from + " -> " + to +
        (dst == names_.end() ? "" : " (over file " + std::to_string(dst->second->id) + ")"));
    if (rename(Path(from).c_str(), Path(to).c_str()) != 0) return (void)FailErrno("rename");
    // Two names of one file: the rename does nothing.
    if (dst != names_.end() && dst->second == names_[from]) return;
    for (auto& f : open_) {
      if (f.name == to) f.name.clear();
      if (f.name == from) f.name = to;
    }
    names_[to] = names_[from];
    names_.erase(from);
  }

  void Link() {
    std::string from = ExistingName();
    if (from.empty()) return Open();
    std::string to = MissingName();
    if (to.empty()) {
      to = AnyName();
      Log("link " + from + " -> " + to + " (exists)");
      if (link(Path(from).c_str(), Path(to).c_str()) == 0 || errno != EEXIST) {
        Fail("link onto an existing name did not fail with EEXIST");
      }
      return;
    }
    if (!kChangeLinkedFiles && WriterOf(names_[from])) return Stat();
    Log("link " + from + " -> " + to + " (file " + std::to_string(names_[from]->id) + ")");
    if (link(Path(from).c_str(), Path(to).c_str()) != 0) return (void)FailErrno("link");
    names_[to] = names_[from];
  }

  void Unlink() {
    std::string n = ExistingName();
    if (n.empty()) return Open();
    Log("unlink " + n + " (file " + std::to_string(names_[n]->id) + ")");
    if (unlink(Path(n).c_str()) != 0) return (void)FailErrno("unlink " + n);
    for (auto& f : open_) {
      if (f.name == n) f.name.clear();
    }
    names_.erase(n);
  }

  void Fsync() {
    OpenFile* f = PickOpen();
    if (!f) return Open();
    Log("fsync " + Desc(*f));
    if (fsync(f->fd) != 0) FailErrno("fsync");
  }

  void Stat() {
    std::string n = ExistingName();
    if (n.empty()) return Open();
    n = ReadName(names_[n], n);
    Log("stat " + n);
    struct stat st;
    if (stat(Path(n).c_str(), &st) != 0) return (void)FailErrno("stat " + n);
    if (st.st_size != static_cast<off_t>(names_[n]->bytes.size())) {
      Fail("stat " + n + ": size " + std::to_string(st.st_size) + ", expected " +
           std::to_string(names_[n]->bytes.size()));
    }
  }

  const std::string root_;
  const uint64_t seed_;
  Rng rng_;
  const std::function<std::string()> notes_;
  int64_t op_ = 0;
  bool ok_ = true;
  int next_id_ = 1;
  std::map<std::string, ContentRef> names_;
  std::vector<OpenFile> open_;
  std::deque<std::string> log_;
  std::map<std::string, std::pair<int64_t, double>> spent_;
  const size_t log_kept_ = std::getenv("FSX_LOG") ? std::atoi(std::getenv("FSX_LOG")) : kLogKept;
};

uint64_t SeedFromEnv() {
  if (const char* s = std::getenv("FSX_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
}

int64_t OpsFromEnv() {
  const char* s = std::getenv("FSX_OPS");
  return s && *s ? std::strtoll(s, nullptr, 10) : 10000;
}

// Up to `len` bytes at `off` of descriptor `fd` ("<error>" when the read
// fails).
std::string ReadAt(int fd, off_t off, size_t len) {
  std::string buf(len, '\0');
  ssize_t n = pread(fd, buf.data(), len, off);
  return n < 0 ? "<error>" : buf.substr(0, n);
}

class FsxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(dir_);
    mnt_ = dir_ / "mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
  }

  std::unique_ptr<Mount> StartMount() {
    auto m = std::make_unique<Mount>(dir_, *server_, mnt_);
    EXPECT_TRUE(m->WaitMounted()) << m->proc().Stderr();
    return m;
  }

  void Unmount(std::unique_ptr<Mount>& m) {
    m->proc().Signal(SIGINT);
    EXPECT_EQ(m->proc().Wait(120s), 0) << m->proc().Stderr();
    m.reset();
  }

  TempDir dir_;
  std::string mnt_;
  std::unique_ptr<Server> server_;
};

TEST_F(FsxTest, RandomOperationsMatchTheModel) {
  const uint64_t seed = SeedFromEnv();
  const int64_t ops = OpsFromEnv();
  std::cout << "fsx: seed " << seed << ", " << ops << " operations" << std::endl;
  auto m = StartMount();
  ASSERT_TRUE(IsQuorvelMount(mnt_));
  Checker fsx(mnt_, seed, [&] { return m ? m->proc().Stderr() : ""; });

  auto start = std::chrono::steady_clock::now();
  bool ran = fsx.Run(ops);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "fsx: " << fsx.Ran() << " operations in " << secs << " s (" << fsx.Spent() << ")"
            << std::endl;
  if (!ran) return;
  fsx.CloseAll();
  ASSERT_TRUE(fsx.CheckTree(mnt_, "mount after close")) << m->proc().Stderr();

  // Everything on the service: an fsync of the mount's root returns once
  // nothing is queued.
  CmdResult sync =
      Sh("python3 -c 'import os, sys; os.fsync(os.open(sys.argv[1], os.O_RDONLY))' '" + mnt_ + "'");
  ASSERT_EQ(sync.status, 0) << sync.err;
  Unmount(m);
  std::string out = dir_ / "out";
  CmdResult r = server_->Admin("export demo/sample '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fsx.CheckTree(out, "export"));

  // Without any content in the cache, every byte comes from the service.
  // (In this process: after a long run it holds many files.)
  const std::filesystem::path blobs = dir_ / "cache/blobs";
  int64_t files = 0, bytes = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(blobs)) {
    if (e.is_regular_file()) files++, bytes += e.file_size();
  }
  std::cout << "fsx: content cache before removal: " << files << " files, " << bytes << " bytes"
            << std::endl;
  std::error_code ec;
  std::filesystem::remove_all(blobs, ec);
  ASSERT_FALSE(ec) << ec.message();
  m = StartMount();
  EXPECT_TRUE(fsx.CheckTree(mnt_, "mount after remount")) << m->proc().Stderr();
  Unmount(m);
}

// The shortest sequences of the faults the random run steers clear of.

// A file open for writing, mapped shared and read-only through a second,
// reading open.
TEST_F(FsxTest, MapOfAFileOpenForWriting) {
  auto m = StartMount();
  const std::string f = mnt_ + "/f";
  int w = open(f.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(pwrite(w, "hello", 5, 0), 5);
  int r = open(f.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  void* p = mmap(nullptr, 5, PROT_READ, MAP_SHARED, r, 0);
  ASSERT_NE(p, MAP_FAILED) << strerror(errno);
  EXPECT_EQ(std::string(static_cast<const char*>(p), 5), "hello");
  munmap(p, 5);
  close(r);
  close(w);
}

// A sequence the random run found: a reading open whose names are all gone
// read a new file's writer (the new file had taken the old one's inode
// number), at operation 187,074 of seed 23. The sequence is the model's of
// today; a change to the model makes this another long random run.
TEST_F(FsxTest, AReaderWithoutANameReadsItsOwnFile) {
  auto m = StartMount();
  Checker fsx(mnt_, 23, [&] { return m ? m->proc().Stderr() : ""; });
  EXPECT_TRUE(fsx.Run(187075));
  fsx.CloseAll();
  Unmount(m);
}

// A reading open, which read the file before, sees each change made
// after it by opens closed since (appends as `echo line >> f` makes them,
// a write through another name, a truncation by name) at once, by pread,
// fstat and a mapping.
TEST_F(FsxTest, ReadersSeeChangesOfWritersClosedSince) {
  auto m = StartMount();
  struct Case {
    const char* what;
    std::function<bool(const std::string& f, const std::string& g)> change;
    std::string want;
  };
  auto append = [](const std::string& f, const char* line) {
    return Sh("echo " + std::string(line) + " >> '" + f + "'").status == 0;
  };
  const Case cases[] = {
      {"appends",
       [&](const std::string& f, const std::string&) {
         return append(f, "two") && append(f, "three");
       },
       "one\ntwo\nthree\n"},
      {"a write through another name",
       [&](const std::string&, const std::string& g) {
         int fd = open(g.c_str(), O_RDWR);
         bool ok = fd >= 0 && pwrite(fd, "ONE", 3, 0) == 3;
         return close(fd) == 0 && ok;
       },
       "ONE\n"},
      {"a truncation by name",
       [&](const std::string&, const std::string& g) { return truncate(g.c_str(), 2) == 0; }, "on"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    const std::string f = mnt_ + "/f" + std::to_string(i), g = mnt_ + "/g" + std::to_string(i);
    ASSERT_EQ(Sh("echo one > '" + f + "' && ln '" + f + "' '" + g + "'").status, 0);
    int r = open(f.c_str(), O_RDONLY);
    ASSERT_GE(r, 0);
    EXPECT_EQ(ReadAt(r, 0, 100), "one\n");
    ASSERT_TRUE(cases[i].change(f, g)) << strerror(errno);
    const std::string& want = cases[i].want;
    EXPECT_EQ(ReadAt(r, 0, 100), want);
    struct stat st;
    ASSERT_EQ(fstat(r, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
    void* p = mmap(nullptr, want.size(), PROT_READ, MAP_SHARED, r, 0);
    ASSERT_NE(p, MAP_FAILED) << strerror(errno);
    EXPECT_EQ(std::string(static_cast<const char*>(p), want.size()), want);
    munmap(p, want.size());
    close(r);
    EXPECT_EQ(Sh("cat '" + f + "'").out, want);
  }
}

// Two writing opens of one file: each sees the other's writes, and
// closing both keeps all of them.
TEST_F(FsxTest, TwoWritingOpensShareTheirBytes) {
  auto m = StartMount();
  const std::string f = mnt_ + "/f";
  int a = open(f.c_str(), O_RDWR | O_CREAT, 0644);
  int b = open(f.c_str(), O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(pwrite(a, "AAAA", 4, 0), 4);
  EXPECT_EQ(ReadAt(b, 0, 10), "AAAA");
  ASSERT_EQ(pwrite(b, "BB", 2, 2), 2);
  EXPECT_EQ(ReadAt(a, 0, 10), "AABB");
  close(a);
  close(b);
  EXPECT_EQ(Sh("cat '" + f + "'").out, "AABB");
}

// A file open for writing gets a second name, and then loses the name it
// was opened by: the second name holds what was written before and after.
TEST_F(FsxTest, OtherNamesOfAFileBeingWritten) {
  auto m = StartMount();
  int w = open((mnt_ + "/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(pwrite(w, "one", 3, 0), 3);
  ASSERT_EQ(link((mnt_ + "/f").c_str(), (mnt_ + "/g").c_str()), 0);
  EXPECT_EQ(Sh("cat '" + mnt_ + "/g'").out, "one");
  ASSERT_EQ(unlink((mnt_ + "/f").c_str()), 0);
  ASSERT_EQ(pwrite(w, "TWO", 3, 0), 3);
  close(w);
  EXPECT_EQ(Sh("cat '" + mnt_ + "/g'").out, "TWO");
}

// A new file, still open for writing, gets a second name and loses its
// first: the service holds the second name after all is flushed, as the
// mount shows.
TEST_F(FsxTest, NewFileLinkedWhileBeingWrittenReachesTheService) {
  auto m = StartMount();
  int w = open((mnt_ + "/k").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(pwrite(w, "one", 3, 0), 3);
  ASSERT_EQ(link((mnt_ + "/k").c_str(), (mnt_ + "/k2").c_str()), 0);
  ASSERT_EQ(unlink((mnt_ + "/k").c_str()), 0);
  ASSERT_EQ(close(w), 0);
  EXPECT_EQ(Sh("cat '" + mnt_ + "/k2'").out, "one");
  Unmount(m);
  std::string out = dir_ / "out";
  ASSERT_EQ(server_->Admin("export demo/sample '" + out + "'").status, 0);
  EXPECT_EQ(Sh("cat '" + out + "/k2'").out, "one");
}

// A reading open made before a writing one reads what the writer writes.
TEST_F(FsxTest, EarlierReaderSeesLaterWrites) {
  auto m = StartMount();
  const std::string f = mnt_ + "/f";
  ASSERT_EQ(Sh("printf hello > '" + f + "'").status, 0);
  int r = open(f.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(ReadAt(r, 0, 10), "hello");
  int w = open(f.c_str(), O_RDWR);
  ASSERT_GE(w, 0);
  ASSERT_EQ(pwrite(w, "J", 1, 0), 1);
  EXPECT_EQ(ReadAt(r, 0, 10), "Jello");
  close(w);
  close(r);
}

// A listing of the directory of a file open for appending: the file keeps
// its size, and the next append goes after the earlier bytes.
TEST_F(FsxTest, ListingKeepsTheSizeOfAFileBeingWritten) {
  auto m = StartMount();
  const std::string f = mnt_ + "/f";
  int w = open(f.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "xxxx", 4), 4);
  EXPECT_EQ(Sh("ls -l '" + mnt_ + "' | grep -c ' 4 .* f$'").out, "1\n");
  ASSERT_EQ(write(w, "yy", 2), 2);
  struct stat st;
  ASSERT_EQ(fstat(w, &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(ReadAt(w, 0, 10), "xxxxyy");
  close(w);
}

// A rename of one name of a file onto another of its names, while the
// target name is open, does nothing.
TEST_F(FsxTest, RenameOntoAnOpenNameOfTheSameFile) {
  auto m = StartMount();
  CmdResult r = Sh("cd '" + mnt_ +
                   "' && printf one > a && ln a b && exec 3<a &&"
                   " python3 -c 'import os; os.rename(\"b\", \"a\")' && ls");
  EXPECT_EQ(r.out, "a\nb\n") << r.err;
}

// A truncation by path right after the last writing descriptor of the
// file closed. The release of that open reaches the mount after close(2)
// returns, so the truncation may meet the handle while it closes; a large
// file makes that window wide, and ten tries meet it nearly always.
TEST_F(FsxTest, TruncateRightAfterClose) {
  auto m = StartMount();
  const std::string f = mnt_ + "/f";
  std::string big(9 << 20, 'y');
  for (int i = 0; i < 10; i++) {
    int w = open(f.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(pwrite(w, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    ASSERT_EQ(close(w), 0);
    ASSERT_EQ(truncate(f.c_str(), 1000 + i), 0) << "try " << i << ": " << strerror(errno);
  }
}

}  // namespace
}  // namespace quorvel::e2e
