// The script store: texts by key that scripts keep across restarts, in
// "cache.json" beside the program. The file is read once at start and
// rewritten whole by every WriteStore; the map in memory is the truth.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "utils/error.h"

namespace left::handlers::js {

using utils::Error;

class JSONStore {
 public:
  // The file's content for `data`: one member a line, keys in byte order,
  // one space of indentation, a final newline; "{}\n" when empty.
  static std::string Format(const std::map<std::string, std::string>& data);
  // The members of the first JSON value of `text`: an object's members,
  // those that are not strings as empty texts; nothing for anything else.
  static std::map<std::string, std::string> Load(const std::string& text);

  // Sets the key and rewrites the file (the file is replaced whole, so a
  // crash leaves the old or the new content). A file that no longer exists
  // fails with the map unchanged.
  Error cacheSet(const std::string& key, const std::string& value);
  // The text, or none when the key is absent.
  std::optional<std::string> cacheGet(const std::string& key) const;
  // Removes the key in memory only.
  void cacheDelete(const std::string& key);

  const std::string& fileName() const { return fileName_; }

 private:
  friend std::pair<std::shared_ptr<JSONStore>, Error> cacheOpen(const std::string& path);
  std::string fileName_;
  std::map<std::string, std::string> Data;
  mutable std::shared_mutex mu_;
};

// Opens the store at `path`, creating an empty file (mode 0666 before the
// umask) when there is none; fails only when the file cannot be opened.
std::pair<std::shared_ptr<JSONStore>, Error> cacheOpen(const std::string& path);

}  // namespace left::handlers::js
