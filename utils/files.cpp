/*
 * Wraps POSIX calls for the program's file work: whole-file reads, existence and size checks,
 * free-space checks on the root file system, finding the running executable, crash-safe
 * replacement of a file, and purely textual path cleaning. WriteFileAtomic builds on WriteAll and
 * then SyncDir. It writes and flushes a sibling temporary file, renames it over the target, and
 * then flushes the folder entry. TemplatePath relies on CleanPath, which splits with SplitPath, to
 * decide whether a joined name stays under its root. GetAPPRootPath takes its answer from
 * ProgramPath, and no state is kept between calls.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "logger/logger.h"

extern "C" uint32_t getFreeSpace(const char* path) {
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) return 0;
  // f_bfree counts blocks of f_frsize bytes. Widening to 64 bits before multiplying keeps, for
  // example, 3,000,000 blocks of 4096 bytes (12,288,000,000 bytes) from wrapping.
  unsigned long long bytes = static_cast<unsigned long long>(st.f_bfree) * st.f_frsize;
  // Shifting right by 20 divides by 1,048,576 and rounds down to whole MiB, so 12,288,000,000
  // bytes gives 11,718. A failed statvfs has already returned 0, the same value as a full disk.
  return static_cast<uint32_t>(bytes >> 20);
}

namespace utils {

bool ReadAll(const std::string& path, std::string& out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  // out was cleared first, so after a read failure it holds only the bytes read so far, never
  // earlier contents.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      if (err) *err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // Zero bytes means end of file, so an empty file returns true with out empty.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, and anything that is not a directory counts, devices and FIFOs
  // included.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t GetFileByteSize(const std::string& path, std::string* err) {
  struct stat st {};
  // A failed stat and a directory share one message, so err does not tell them apart.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    if (err) *err = path + " is not a file";
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t GetAvailableSpace() { return static_cast<int64_t>(getFreeSpace("/")); }

bool CheckFileLimit(const std::string& path, int64_t limit_mib) {
  // A missing file is never over a limit, so it returns false without logging.
  if (!PathExists(path)) return false;
  std::string err;
  int64_t size = GetFileByteSize(path, &err);
  if (size < 0) {
    logger::Console(err);
    return false;
  }
  // The limit is converted to bytes, so 50 MiB gives 52,428,800. The free-space test always looks
  // at "/", wherever path lies.
  if (size > limit_mib * 1048576 || GetAvailableSpace() <= 10) {
    logger::Console("History db file is oversize or disk free space is small");
    return true;
  }
  return false;
}

namespace {

// The address of the program's own headers: the first object that
// dl_iterate_phdr reports is the program, however it was started.
int ProgramHeaders(dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = reinterpret_cast<uintptr_t>(info->dlpi_phdr);
  // Returning nonzero stops dl_iterate_phdr after this first object.
  return 1;
}

// The file mapped at `addr`, from /proc/self/maps; empty when none is.
std::string MappedFile(uintptr_t addr) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  std::string out;
  char line[PATH_MAX + 256];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    int path = 0;
    // "from-to perms offset dev inode" and, after blanks, the path
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path) < 2 || path == 0) continue;
    // The mapping used is the first one whose half-open range [from, to) contains addr.
    if (addr < from || addr >= to) continue;
    out = line + path;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    break;
  }
  std::fclose(maps);
  // Entries such as "[heap]" do not begin with '/', so only file paths are returned.
  return out.empty() || out.front() != '/' ? std::string() : out;
}

// The program's file. /proc/self/exe names the dynamic loader when the
// program was started through it ("ld-linux-x86-64.so.2 ./gateway", as with a
// C library of its own), so the file that holds the program's headers comes
// first.
std::string ProgramPath() {
  uintptr_t headers = 0;
  ::dl_iterate_phdr(ProgramHeaders, &headers);
  // headers stays 0 when no object was reported, and the /proc/self/exe fallback then applies.
  if (headers != 0) {
    std::string p = MappedFile(headers);
    if (!p.empty()) return p;
  }
  char buf[PATH_MAX];
  // readlink adds no terminator, so the length n is used and one byte is kept spare.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string GetAPPRootPath() {
  const std::string p = ProgramPath();
  auto s = p.rfind('/');
  if (s == std::string::npos) return {};
  // The text before the last slash is returned. "/opt/app/bin/gw" gives "/opt/app/bin", while
  // "/gw" gives "/" because its slash is at index 0.
  return s == 0 ? "/" : p.substr(0, s);
}

bool SyncDir(const std::string& dir) {
  // An empty dir means the current folder, which matches the "." that WriteFileAtomic uses for
  // bare names.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the view moves on by w bytes and the rest is written. If 10 of 25 bytes
    // go out, 15 remain.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, std::string* err) {
  auto fail = [&](const std::string& what) {
    if (err) *err = what + " " + path + ": " + std::strerror(errno);
    return false;
  };
  struct stat st {};
  // The existing file's mode and owner are read now so that the replacement can take them over.
  bool exists = ::stat(path.c_str(), &st) == 0;
  std::string dir = ".";
  auto slash = path.rfind('/');
  // This is the folder to flush after the rename: "a/b.json" gives "a", "/b.json" gives "/", and
  // "b.json" keeps ".".
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp = path + ".tmp";
  // A link planted at the temporary name is an error, never a write (or a
  // change of owner) of what it points at.
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, exists ? (st.st_mode & 07777) : mode);
  if (fd < 0) return fail("create");
  // fchmod sets the mode again because open's mode argument is reduced by the umask. fchown copies
  // owner and group, and neither result is checked.
  if (exists) {
    (void)::fchmod(fd, st.st_mode & 07777);
    (void)::fchown(fd, st.st_uid, st.st_gid);
  }
  if (!WriteAll(fd, data)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("write");
  }
  // The data must reach the disk before the rename, or a crash could leave the name pointing at a
  // partial file.
  if (::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("fsync");
  }
  ::close(fd);
  // The rename replaces path in a single step within the same folder. The temporary file is
  // removed if the rename fails.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("rename");
  }
  // Flushing the folder makes the rename itself durable. Its result is ignored.
  SyncDir(dir);
  return true;
}

bool PlainName(std::string_view name) {
  // Any "..", even inside a longer name such as "a..b", is rejected.
  return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

namespace {

std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Because the loop runs while i <= size, a trailing slash yields a final empty part, so "a/b/"
  // gives "a", "b", "".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (auto part : SplitPath(path)) {
    // Empty parts come from doubled, leading or trailing slashes and are dropped, along with ".".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real part. At the root it is dropped ("/../a" gives "/a"), and
      // in a relative path with nothing to remove it is kept ("../../a" stays as is).
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  // A relative path that cancels out entirely, such as "a/..", becomes ".".
  return s.empty() ? "." : s;
}

bool TemplatePath(std::string_view root, std::string_view name, std::string& path, std::string* err) {
  const std::string base(root);
  // path is assigned before the checks, so it holds the cleaned join even when false is returned.
  path = CleanPath(base + "/" + std::string(name));
  auto fail = [&](const std::string& why) {
    if (err) *err = "template name [" + std::string(name) + "] " + why;
    return false;
  };
  if (name.empty()) return fail("is empty");
  if (name.front() == '/') return fail("is an absolute path");
  if (name.find('\0') != std::string_view::npos) return fail("holds a NUL character");
  const std::string prefix = CleanPath(base) + "/";
  // The result must be longer than the prefix and start with it, which also rejects names that
  // clean to root itself. With root "t" and name "a/../../x" the result is "x", which lacks "t/".
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return fail("leaves the template folder " + CleanPath(base));
  }
  return true;
}

}  // namespace utils
