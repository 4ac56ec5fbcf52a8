// File helpers, free-space checks and the program's own directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Reads the whole file; false with `err` set on failure.
bool ReadAll(const std::string& path, std::string& out, std::string* err = nullptr);
bool PathExists(const std::string& path);
bool IsFile(const std::string& path);
// Size in bytes; -1 and "<path> is not a file" when not a file.
int64_t GetFileByteSize(const std::string& path, std::string* err = nullptr);
// Free MiB of the file system holding "/".
int64_t GetAvailableSpace();
// True (with a console line) when the file is over `limit_mib` or the disk
// has 10 MiB or less free.
bool CheckFileLimit(const std::string& path, int64_t limit_mib);
// Absolute directory of the executable; empty on failure.
std::string GetAPPRootPath();

// Replaces `path` so that a power cut leaves either the old or the new
// contents: temporary file, fsync, rename, fsync of the folder. `mode` is
// used when the file does not exist yet; an existing file's mode is kept.
// A symbolic link at the temporary name "<path>.tmp" is an error ("create").
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644, std::string* err = nullptr);
// fsync of a directory.
bool SyncDir(const std::string& dir);
// Writes all of `data` to `fd`, again after an interrupted or short write;
// false with errno kept on failure.
bool WriteAll(int fd, std::string_view data);

// `path` joined and cleaned like a file path ("a//b/./c/../d" -> "a/b/d").
std::string CleanPath(std::string_view path);
// The path of file `name` inside the folder `root`: root + "/" + name,
// cleaned. False with `err` set ("template name [<name>] ...") when the name
// is empty, absolute, holds a NUL, or leads out of `root` once cleaned.
bool TemplatePath(std::string_view root, std::string_view name, std::string& path, std::string* err = nullptr);

// A file name from the configuration (say, a driver library's) names a file
// in a folder the program chooses, never a path of its own: true unless it
// is empty or holds "/" or "..".
bool PlainName(std::string_view name);

}  // namespace utils

extern "C" {
// Free MiB (blocks reserved for the super-user included) of the file system
// holding `path`.
uint32_t getFreeSpace(const char* path);
}
