// Error values of the record store. An error is compared by identity: the
// shared values below are the ones callers test for (`err == ErrShardFull`).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace seriescache {

// Why an operation failed. A format error means the file's content is not a
// store file (or not one this code can trust): only such an error lets the
// store delete a file. A passing error (out of descriptors, I/O error, disk
// full, ...) leaves every file as it is; the operation may succeed later.
enum class ErrorKind { kPassing, kFormat };

class Error {
 public:
  Error() = default;  // no error
  static Error New(std::string text, ErrorKind kind = ErrorKind::kPassing);
  // "<what>: <strerror>". A file that is missing or of the wrong type
  // (ENOENT, EISDIR, ENOTDIR, ELOOP) is a format error, the rest passing.
  static Error FromErrno(std::string_view what, int err);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Text() const;
  ErrorKind Kind() const;
  bool IsFormat() const { return rep_ && Kind() == ErrorKind::kFormat; }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    ErrorKind kind;
  };
  std::shared_ptr<const Rep> rep_;
};

// True for errno values that describe a passing condition of the machine
// rather than the file: EMFILE, ENFILE, ENOMEM, EIO, ENOSPC, EDQUOT, EINTR,
// EAGAIN, EACCES, EPERM, EROFS, EBUSY.
bool IsPassingErrno(int err);

extern const Error ErrWrongConfig;     // "wrong config"
extern const Error ErrBadMagic;        // "Magic Number is not right, this file is not validate "
extern const Error ErrShardFull;       // "shard is full"
extern const Error ErrCompress;        // "compress data failure"
extern const Error ErrNoRecordData;    // "no Record Data"
extern const Error ErrUnCompress;      // "un-compress data failure"
extern const Error ErrNilFile;         // "this store file is nil"
extern const Error ErrNoCacheFile;     // "no cache file in directory"
extern const Error ErrShardNotOpen;    // "shard is nil or not opened"
extern const Error ErrRecordTooLarge;  // a record above kMaxRecordBytes
extern const Error ErrNotFront;        // "record is no longer the oldest"

}  // namespace seriescache
