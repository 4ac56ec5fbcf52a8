/*
 * Writes shard files into a zip archive and extracts single entries back out, loading libzip only
 * on first use through the file-local function pointers. Each public function calls OpenLib before
 * it touches any pointer and returns a passing error when the library cannot be loaded.
 * ZipFlatFiles opens a truncated archive and adds each file under its base name through
 * AddFileToZip, keeping Unix mode and mtime. It then closes the archive and fsyncs it, and it
 * reports every failure as passing. UnFileFromZip copies one entry to a new file with its
 * permission bits, and ZipError sorts libzip's errors into format and passing kinds.
 */
#include "seriescache/zipfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "utils/files.h"
#include "utils/lazylib.h"

namespace seriescache {
namespace {

// libzip (with libbz2) is opened when the first archive is written or read:
// a gateway whose cache never rolls over never maps it. These pointers stand
// in for the library's functions of the same names inside this file.
decltype(&::zip_close) zip_close = nullptr;
decltype(&::zip_discard) zip_discard = nullptr;
decltype(&::zip_error_code_system) zip_error_code_system = nullptr;
decltype(&::zip_error_code_zip) zip_error_code_zip = nullptr;
decltype(&::zip_error_fini) zip_error_fini = nullptr;
decltype(&::zip_error_init) zip_error_init = nullptr;
decltype(&::zip_error_init_with_code) zip_error_init_with_code = nullptr;
decltype(&::zip_error_set) zip_error_set = nullptr;
decltype(&::zip_error_strerror) zip_error_strerror = nullptr;
decltype(&::zip_error_system_type) zip_error_system_type = nullptr;
decltype(&::zip_fclose) zip_fclose = nullptr;
decltype(&::zip_file_add) zip_file_add = nullptr;
decltype(&::zip_file_get_error) zip_file_get_error = nullptr;
decltype(&::zip_file_get_external_attributes) zip_file_get_external_attributes = nullptr;
decltype(&::zip_file_set_external_attributes) zip_file_set_external_attributes = nullptr;
decltype(&::zip_file_set_mtime) zip_file_set_mtime = nullptr;
decltype(&::zip_fopen_index) zip_fopen_index = nullptr;
decltype(&::zip_fread) zip_fread = nullptr;
decltype(&::zip_get_error) zip_get_error = nullptr;
decltype(&::zip_name_locate) zip_name_locate = nullptr;
decltype(&::zip_open) zip_open = nullptr;
decltype(&::zip_set_file_compression) zip_set_file_compression = nullptr;
decltype(&::zip_source_file) zip_source_file = nullptr;
decltype(&::zip_source_free) zip_source_free = nullptr;

// nullptr once the library is open, else why it is not.
const std::string* OpenLib() {
  // The function-local static is built once per process on the first call, and later calls reuse
  // its result.
  static const utils::LazyLib lib("libzip.so.4",
                                  {
                                      {"zip_close", &zip_close},
                                      {"zip_discard", &zip_discard},
                                      {"zip_error_code_system", &zip_error_code_system},
                                      {"zip_error_code_zip", &zip_error_code_zip},
                                      {"zip_error_fini", &zip_error_fini},
                                      {"zip_error_init", &zip_error_init},
                                      {"zip_error_init_with_code", &zip_error_init_with_code},
                                      {"zip_error_set", &zip_error_set},
                                      {"zip_error_strerror", &zip_error_strerror},
                                      {"zip_error_system_type", &zip_error_system_type},
                                      {"zip_fclose", &zip_fclose},
                                      {"zip_file_add", &zip_file_add},
                                      {"zip_file_get_error", &zip_file_get_error},
                                      {"zip_file_get_external_attributes", &zip_file_get_external_attributes},
                                      {"zip_file_set_external_attributes", &zip_file_set_external_attributes},
                                      {"zip_file_set_mtime", &zip_file_set_mtime},
                                      {"zip_fopen_index", &zip_fopen_index},
                                      {"zip_fread", &zip_fread},
                                      {"zip_get_error", &zip_get_error},
                                      {"zip_name_locate", &zip_name_locate},
                                      {"zip_open", &zip_open},
                                      {"zip_set_file_compression", &zip_set_file_compression},
                                      {"zip_source_file", &zip_source_file},
                                      {"zip_source_free", &zip_source_free},
                                  });
  return lib.ok() ? nullptr : &lib.error();
}

// libzip's error as one of ours: damage of the archive is a format error,
// a failing system call a passing one unless it says the file is missing.
Error ZipError(const std::string& what, zip_error_t* ze) {
  std::string text = what + ": " + zip_error_strerror(ze);
  int sys = zip_error_code_system(ze);
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_CLOSE:
    case ZIP_ER_RENAME:
    case ZIP_ER_REMOVE:
    case ZIP_ER_TMPOPEN:
      // For I/O failures, a system errno that IsPassingErrno does not accept turns the error into
      // a format error. A zero errno or a non-system error stays passing.
      if (zip_error_system_type(ze) == ZIP_ET_SYS && sys != 0 && !IsPassingErrno(sys)) {
        return Error::New(text, ErrorKind::kFormat);
      }
      return Error::New(text, ErrorKind::kPassing);
    // Out of memory, libzip internal faults and invalid arguments say nothing about the archive,
    // so they are passing.
    case ZIP_ER_MEMORY:
    case ZIP_ER_INTERNAL:
    case ZIP_ER_INVAL:
      return Error::New(text, ErrorKind::kPassing);
    // Any other libzip code, such as a file that is not a zip archive or a CRC mismatch, means the
    // archive's bytes are damaged.
    default:
      return Error::New(text, ErrorKind::kFormat);
  }
}

Error ZipError(const std::string& what, zip_t* za) { return ZipError(what, zip_get_error(za)); }

std::string BaseName(const std::string& p) {
  // A path without '/' is returned whole; a path ending in '/' gives an empty name.
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

Error FsyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  int rc = ::fsync(fd);
  // errno is saved before close() so that close cannot overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::New("fsync " + path + ": " + std::strerror(err));
  return {};
}

}  // namespace

Error AddFileToZip(zip_t* za, const std::string& file_path) {
  if (const std::string* e = OpenLib()) return Error::New("zip add " + file_path + ": " + *e, ErrorKind::kPassing);
  struct stat st {};
  // The stat result supplies the mode and mtime stored below; a missing file fails here before
  // libzip is involved.
  if (::stat(file_path.c_str(), &st) != 0) return Error::FromErrno("stat " + file_path, errno);
  // Start 0 and length -1 take the whole file. libzip reads its bytes when the archive is closed,
  // so the file must still exist at zip_close.
  zip_source_t* src = zip_source_file(za, file_path.c_str(), 0, -1);
  if (!src) return ZipError("zip source " + file_path, za);
  // Entries are named by base name, and ZIP_FL_OVERWRITE makes a later file with the same base
  // name replace the earlier entry.
  zip_int64_t idx = zip_file_add(za, BaseName(file_path).c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The source belongs to the archive only after a successful add, so here it must be freed by
    // hand.
    zip_source_free(src);
    return ZipError("zip add " + file_path, za);
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // The records are zlib streams already: the fastest level still squeezes
  // the index area, more effort gains next to nothing.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 1) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0 ||
      zip_file_set_mtime(za, i, st.st_mtime, 0) != 0) {
    // The source is owned by the archive at this point, so it is released with the archive and not
    // freed here.
    return ZipError("zip attributes " + file_path, za);
  }
  return {};
}

Error ZipFlatFiles(const std::string& zip_path, const std::vector<std::string>& files) {
  if (const std::string* e = OpenLib()) return Error::New("zip open " + zip_path + ": " + *e, ErrorKind::kPassing);
  int zerr = 0;
  // ZIP_TRUNCATE starts the archive empty even when a file already exists at zip_path.
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e = ZipError("zip open " + zip_path, &ze);
    zip_error_fini(&ze);
    // Only the text is kept: every failure while building an archive is reported as passing,
    // whatever ZipError decided.
    return Error::New(e.Text(), ErrorKind::kPassing);
  }
  for (const auto& f : files) {
    if (Error e = AddFileToZip(za, f)) {
      // zip_discard abandons the archive, so a failed add writes nothing for this call.
      zip_discard(za);
      return Error::New(e.Text(), ErrorKind::kPassing);
    }
  }
  if (zip_close(za) != 0) {
    Error e = ZipError("zip write " + zip_path, za);
    // A failed zip_close leaves the handle open, so it must still be discarded.
    zip_discard(za);
    return Error::New(e.Text(), ErrorKind::kPassing);
  }
  // The archive is complete only after this fsync succeeds.
  return FsyncPath(zip_path);
}

Error UnFileFromZip(const std::string& zip_path, const std::string& entry, const std::string& out_path) {
  if (const std::string* e = OpenLib()) return Error::New("open archive " + zip_path + ": " + *e, ErrorKind::kPassing);
  int zerr = 0;
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive, so more kinds of
  // damage show up at open.
  zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    if (zerr == ZIP_ER_OPEN || zerr == ZIP_ER_READ || zerr == ZIP_ER_SEEK) {
      // zip_open reports errno only through the code; tell a missing file
      // from a machine that is short of descriptors.
      int sys = errno;
      zip_error_fini(&ze);
      zip_error_init(&ze);
      // The error is rebuilt with the system errno so that ZipError can tell a missing file from a
      // failing system.
      zip_error_set(&ze, zerr, sys);
    }
    Error e = ZipError("open archive " + zip_path, &ze);
    zip_error_fini(&ze);
    return e;
  }
  // ZIP_FL_ENC_RAW compares the stored name bytes unchanged.
  zip_int64_t idx = zip_name_locate(za, entry.c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0) {
    zip_discard(za);
    return Error::New("not found this file " + entry, ErrorKind::kFormat);
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // Mode 0644 is used when the entry has no Unix attributes or they hold no permission bits.
  mode_t mode = 0644;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // The permission bits only: an archive grants no setuid, setgid or sticky bit.
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
      ((attr >> 16) & 0777) != 0) {
    // For example, attr 0x81ED0000 shifted right by 16 is 0x81ED (0100755), and masked with 0777
    // it gives 0755.
    mode = (attr >> 16) & 0777;
  }
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  if (!zf) {
    Error e = ZipError("open entry " + entry, za);
    zip_discard(za);
    return e;
  }
  // A link planted at the name (a fixed one) is an error, never a write to
  // what it points at.
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    // Only the errno text is kept in a new Error.
    Error e = Error::New(Error::FromErrno("create " + out_path, errno).Text());
    zip_fclose(zf);
    zip_discard(za);
    return e;
  }
  (void)::fchmod(fd, mode);
  Error result;
  char buf[65536];
  for (;;) {
    // Reads at most 64 KiB per call; 0 means the entry is exhausted.
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      result = ZipError("read entry " + entry, zip_file_get_error(zf));
      break;
    }
    if (n == 0) break;
    if (!utils::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) {
      result = Error::New(Error::FromErrno("write " + out_path, errno).Text());
      break;
    }
  }
  // The file is synced only when every byte was written, and a failing fsync becomes the result.
  if (!result && ::fsync(fd) != 0) result = Error::New(Error::FromErrno("fsync " + out_path, errno).Text());
  ::close(fd);
  // Cleanup runs in every case: the output descriptor first, then the entry, then the read-only
  // archive, which needs only to be discarded.
  zip_fclose(zf);
  zip_discard(za);
  return result;
}

}  // namespace seriescache
