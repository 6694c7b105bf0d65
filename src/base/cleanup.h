// Cleanup runs a callback when it leaves scope, unless Cancel was called
// first: the one scope guard for "undo this on every early return".
//
//   base::Cleanup remove_tmp([&] { ::unlink(tmp.c_str()); });
//   ...
//   remove_tmp.Cancel();  // the file took its name
#pragma once

#include <utility>

namespace quorvel::base {

template <class F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (armed_) f_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // The callback will not run.
  void Cancel() { armed_ = false; }
  // Runs the callback now (once) instead of at the end of the scope.
  void Invoke() {
    if (armed_) {
      armed_ = false;
      f_();
    }
  }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace quorvel::base
