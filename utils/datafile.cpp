/*
 * Picks the directory for data files. DataFilePath reads the command line, drops the program name
 * and passes the next argument with PATH to DataFileDir, which resolves it like a command name and
 * returns its directory, or empty text. JoinDataFile puts the name in that directory.
 */
#include "utils/datafile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "utils/files.h"

namespace utils {
namespace {

// What the command search accepts: an existing file that is not a directory
// and has at least one execute bit.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::vector<std::string> ProcessArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // The trailing NUL leaves start equal to size, so no empty last element is added; empty
  // arguments in the middle still become empty strings.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string DataFileDir(const std::vector<std::string>& args, const std::string& path_env) {
  if (args.empty() || args[0].empty()) return "";
  const std::string& name = args[0];
  std::string resolved;
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) resolved = name;
  } else {
    size_t start = 0;
    // The <= bound also visits a trailing empty entry: with PATH "a:" the candidates are "a/name"
    // then "./name", and an empty PATH tries only "./name".
    while (start <= path_env.size()) {
      size_t end = path_env.find(':', start);
      if (end == std::string::npos) end = path_env.size();
      std::string dir = path_env.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (IsExecutable(candidate)) {
        resolved = candidate;
        break;
      }
      start = end + 1;
    }
  }
  if (resolved.empty() || !PathExists(resolved)) return "";
  auto slash = resolved.rfind('/');
  // Here resolved always holds a slash: "/tool" gives "/", "bin/tool" gives "bin".
  if (slash == 0) return "/";
  return resolved.substr(0, slash);
}

std::string JoinDataFile(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (dir.back() == '/' ? dir : dir + "/") + name;
}

std::string DataFilePath(const std::string& name) {
  auto args = ProcessArgs();
  if (!args.empty()) args.erase(args.begin());  // the program name
  const char* path = std::getenv("PATH");
  return JoinDataFile(DataFileDir(args, path ? path : ""), name);
}

}  // namespace utils
