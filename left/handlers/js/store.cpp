/*
 * Keeps script texts by key in a map and mirrors them in one JSON file. cacheOpen reads the file
 * once, creating it if absent, and parses it with Load. cacheSet changes the map and rewrites the
 * whole file from Format under the exclusive lock. cacheGet reads under the shared lock, and
 * cacheDelete touches only the map.
 */
#include "left/handlers/js/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "utils/files.h"
#include "utils/gojson.h"

namespace left::handlers::js {

std::string JSONStore::Format(const std::map<std::string, std::string>& data) {
  if (data.empty()) return "{}\n";
  std::string out = "{\n";
  size_t i = 0;
  for (const auto& [k, v] : data) {
    out += ' ';
    utils::AppendJSONString(out, k);
    out += ": ";
    utils::AppendJSONString(out, v);
    // A comma follows every member but the last: for "a" and "b", only "a" gets one.
    if (++i < data.size()) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

std::map<std::string, std::string> JSONStore::Load(const std::string& text) {
  std::map<std::string, std::string> out;
  nlohmann::json j;
  try {
    std::istringstream in(text);
    in >> j;  // the first value; what follows is left unread
  } catch (const std::exception&) {
    return out;
  }
  if (!j.is_object()) return out;
  // Non-string values become empty texts; a repeated key keeps its last value.
  for (const auto& [k, v] : j.items()) out[k] = v.is_string() ? v.get<std::string>() : std::string();
  return out;
}

std::pair<std::shared_ptr<JSONStore>, Error> cacheOpen(const std::string& path) {
  // O_CREAT makes an empty file on first use; Load of that empty text fails to parse and gives an
  // empty map.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, "open " + path + ": " + std::strerror(errno)};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Only EINTR is retried; any other read error ends the loop and keeps the text read so far.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  auto store = std::shared_ptr<JSONStore>(new JSONStore);
  store->fileName_ = path;
  store->Data = JSONStore::Load(text);
  return {store, std::nullopt};
}

Error JSONStore::cacheSet(const std::string& key, const std::string& value) {
  std::unique_lock lk(mu_);  // held across the whole rewrite
  struct stat st;
  // Checked before Data changes, so a removed file leaves the map untouched.
  if (::stat(fileName_.c_str(), &st) != 0) return "open " + fileName_ + ": " + std::strerror(errno);
  Data[key] = value;
  std::string err;
  if (!utils::WriteFileAtomic(fileName_, Format(Data), 0666, &err)) return err;
  return std::nullopt;
}

std::optional<std::string> JSONStore::cacheGet(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = Data.find(key);
  if (it == Data.end()) return std::nullopt;
  return it->second;
}

void JSONStore::cacheDelete(const std::string& key) {
  std::unique_lock lk(mu_);
  // The file is not rewritten, so a later cacheOpen brings the key back.
  Data.erase(key);
}

}  // namespace left::handlers::js
