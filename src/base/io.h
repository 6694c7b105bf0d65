// Byte-stream interfaces: a Reader that fills caller buffers and a Writer
// that takes whole slices, with adapters for file descriptors, strings,
// std::istream and callbacks. Decoders and the splitter take these so the
// same code serves a network body, a file on disk and a string in memory.
//
// Thread-safety: a Reader or Writer is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf and returns how many were read. A
  // short read is allowed; 0 for a non-empty buf means the end of input.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Reads until buf is full or the input ends; returns the count read (less
// than buf.size() only at the end of input).
Result<size_t> ReadFull(Reader& r, std::span<char> buf);

// Copies r to w until r ends; returns the number of bytes copied.
Result<uint64_t> Copy(Reader& r, Writer& w);

// Reads the bytes of a string view; the viewed bytes must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Reads a file descriptor (not owned) from its current offset, or with
// positional reads from `offset` on when one is given. `name` appears in
// error texts ("read <name>: ...").
class FdReader : public Reader {
 public:
  explicit FdReader(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  FdReader(int fd, off_t offset, std::string name)
      : fd_(fd), offset_(offset), name_(std::move(name)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
  off_t offset_ = -1;  // -1: sequential read(2)
  std::string name_;
};

// Reads a std::istream; a stream in a failed (not end-of-file) state is an
// error "read stream: i/o error".
class IstreamReader : public Reader {
 public:
  explicit IstreamReader(std::istream& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::istream& in_;
};

// Reads through a callback with Reader::Read's contract.
class FuncReader : public Reader {
 public:
  using Fn = std::function<Result<size_t>(std::span<char>)>;
  explicit FuncReader(Fn fn) : fn_(std::move(fn)) {}
  Result<size_t> Read(std::span<char> buf) override { return fn_(buf); }

 private:
  Fn fn_;
};

// Ends after at most `n` bytes of the underlying reader.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& r, uint64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& r_;
  uint64_t left_;
};

// Appends to a string (not owned).
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Status Write(std::string_view data) override {
    out_->append(data);
    return {};
  }

 private:
  std::string* out_;
};

// Writes a file descriptor (not owned) at its current offset, retrying short
// writes and EINTR.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace quorvel::base
