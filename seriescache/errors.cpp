/*
 * Error is a handle to a shared, immutable text and kind, and a default-built Error means no
 * error. Equality compares the shared pointer, so two errors made by separate New calls differ
 * even with the same text. Only copies of one value, such as the named constants below, compare
 * equal. The constants are built once at static initialization.
 */
#include "seriescache/errors.h"

#include <cerrno>
#include <cstring>

namespace seriescache {

Error Error::New(std::string text, ErrorKind kind) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), kind});
  return e;
}

// Any errno not listed here, ENOENT for example, gives false.
bool IsPassingErrno(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EINTR:
    case EAGAIN:
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

Error Error::FromErrno(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  // A file that vanished or is of the wrong type holds nothing to keep.
  bool format = err == ENOENT || err == EISDIR || err == ENOTDIR || err == ELOOP;
  // Missing or wrong-type paths give a format error. Every other errno gives a passing error,
  // whatever IsPassingErrno says of it.
  return New(std::move(text), format ? ErrorKind::kFormat : ErrorKind::kPassing);
}

const std::string& Error::Text() const {
  // Without an error, this returns a static empty string, so the returned reference stays valid.
  static const std::string none;
  return rep_ ? rep_->text : none;
}

// No error reports kPassing. IsFormat checks rep_ first, so it is false for no error.
ErrorKind Error::Kind() const { return rep_ ? rep_->kind : ErrorKind::kPassing; }

// Only ErrBadMagic and ErrUnCompress are format errors. The rest take the passing default.
const Error ErrWrongConfig = Error::New("wrong config");
const Error ErrBadMagic = Error::New("Magic Number is not right, this file is not validate ", ErrorKind::kFormat);
const Error ErrShardFull = Error::New("shard is full");
const Error ErrCompress = Error::New("compress data failure");
const Error ErrNoRecordData = Error::New("no Record Data");
const Error ErrUnCompress = Error::New("un-compress data failure", ErrorKind::kFormat);
const Error ErrNilFile = Error::New("this store file is nil");
const Error ErrNoCacheFile = Error::New("no cache file in directory");
const Error ErrShardNotOpen = Error::New("shard is nil or not opened");
const Error ErrRecordTooLarge = Error::New("record is too large");
const Error ErrNotFront = Error::New("record is no longer the oldest");

}  // namespace seriescache
