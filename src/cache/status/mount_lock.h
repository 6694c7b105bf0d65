// MountLock: the claim a mount holds on its mirror for its whole life, so
// that two mounts never share one mirror database and journal.
//
// The claim is an exclusive flock on a file beside the mirror database
// ("<database>.lock"), held through an open descriptor, so the kernel drops
// it however the process ends. The file names the holder (its pid and mount
// point) for the refusal of a second mount and for `quorvel status`; what it
// says counts only while the lock is held, since a process that died leaves
// it behind. The file itself is never removed: removing it would let two
// processes lock two different files of the same name.
//
// Readers (ProbeMountLock) take a shared lock for an instant and give it
// back; Acquire tells such a reader from a mount and waits it out instead of
// refusing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace quorvel::cache {

// What the lock file says about the mount that holds it.
struct MountHolder {
  int64_t pid = 0;         // 0 when the holder had not written it yet
  std::string mountpoint;  // as the holder wrote it
};

// Carried by Acquire's error when a live mount holds the lock.
struct MirrorInUseDetail : base::ErrorDetail {
  explicit MirrorInUseDetail(MountHolder h) : holder(std::move(h)) {}
  MountHolder holder;
};

// "<db_path>.lock".
std::string MountLockPath(std::string_view db_path);

class MountLock {
 public:
  // Takes the lock of the mirror `db_path` for a mount at `mountpoint`,
  // creating its folder (0700) and the lock file when missing, and writes
  // the holder into it. When another mount holds it: the error "cache:
  // mirror <db_path> is in use by pid <pid> at <mountpoint>", carrying
  // MirrorInUseDetail. File system errors are returned as they are.
  static base::Result<MountLock> Acquire(const std::string& db_path, const std::string& mountpoint);

  MountLock(MountLock&&) noexcept = default;
  MountLock& operator=(MountLock&& o) noexcept;
  MountLock(const MountLock&) = delete;
  MountLock& operator=(const MountLock&) = delete;
  ~MountLock() { Release(); }

  // Empties the file and gives the lock back. Idempotent.
  void Release();

 private:
  explicit MountLock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};

// The mount that holds the lock of the mirror `db_path`, or none when no
// process holds it (a missing lock file included). Never blocks and never
// creates or changes the file.
base::Result<std::optional<MountHolder>> ProbeMountLock(const std::string& db_path);

// The same probe for a reader of the mirror: when no mount holds the lock,
// `shared` keeps a shared hold on it until it is destroyed, so that no mount
// starts meanwhile (Acquire waits such a reader out). `shared` is empty when
// a mount holds it and when there is no lock file.
struct MountProbe {
  std::optional<MountHolder> holder;
  base::Fd shared;
};
base::Result<MountProbe> ProbeMountLockHolding(const std::string& db_path);

}  // namespace quorvel::cache
