/*
 * Start parses the task rows, restores remembered values from user.json and publishes all rows as
 * one Good batch. Write publishes each written value, rewrites the file once for a batch that
 * touched a remembered tag, and confirms the batch when write callbacks are enabled. saveUserMaps_
 * holds the remembered values and is what every save writes; fd_ holds the file's path once open
 * succeeded. Start resets both, and mu_ guards them together with the callback flag.
 */
#include "left/inputs/user/user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "left/inputs/taskRows/taskRows.h"
#include "utils/datafile.h"
#include "utils/files.h"
#include "utils/gojson.h"
#include "utils/jsonparse/jsonparse.h"

namespace left::inputs::user {
namespace {


constexpr const char* kFileName = "user.json";

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Lower-cases only the first letter of the system text, so ENOENT reads "no such file or
  // directory" after the path.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool ParseRows(const std::string& task, std::vector<userSet>& rows, std::string* err) {
  static const std::vector<std::string_view> names = {"id", "defaultValue", "save"};
  return taskRows::Parse<userSet>(task, {"user tags", "a user tag"}, names,
                                  [](userSet& row, int f, const taskRows::ojson& v) -> const char* {
                                    if (f == 2) {
                                      if (v.is_boolean()) {
                                        row.Save = v.get<bool>();
                                      } else if (v.is_number()) {
                                        // A number counts as true when non-zero: 1 gives true, 0
                                        // gives false.
                                        row.Save = v.get<double>() != 0;
                                      } else {
                                        return "bool";
                                      }
                                      return nullptr;
                                    }
                                    // Fields 0 and 1 take only strings; "defaultValue":1 fails the
                                    // whole parse.
                                    if (!v.is_string()) return "string";
                                    (f == 0 ? row.Id : row.Val) = v.get<std::string>();
                                    return nullptr;
                                  },
                                  rows, err);
}

std::string UserFileDir(const std::vector<std::string>& args, const std::string& path_env) {
  return utils::DataFileDir(args, path_env);
}

void User::EnableWriteCallBack() {
  std::lock_guard lk(mu_);
  enableCallBack_ = true;
}

Error User::Start(const std::string& task) {
  std::vector<userSet> rows;
  std::string err;
  if (!ParseRows(task, rows, &err)) {
    Log().Warningf("user point json task unmarshal error %s", err);
    return err;
  }
  // A task of null or [] parses to no rows and is refused before any state is reset or any file
  // opened.
  if (rows.empty()) return std::string("not tag in user point");

  std::lock_guard lk(mu_);
  // A second Start forgets the previous path and remembered values before recovering anew.
  fd_.reset();
  saveUserMaps_.clear();
  recoverFromFile(rows);

  model::Records records;
  records.reserve(rows.size());
  const int64_t now = Now();
  for (auto& r : rows) records.push_back(model::GoRecord{r.Id, model::QUALITY_GOOD, std::move(r.Val), now});
  ReadStructCallback(std::move(records));
  return std::nullopt;
}

void User::recoverFromFile(std::vector<userSet>& rows) {
  bool any = false;
  for (const auto& r : rows) {
    if (!r.Save) continue;
    // Defaults of rows marked save are remembered first, so later writes persist them even when
    // the file lacks their member.
    saveUserMaps_[r.Id] = r.Val;
    any = true;
  }
  if (!any) return;  // no file is looked for, opened or created

  const std::string file = dir_ ? utils::JoinDataFile(*dir_, kFileName) : utils::DataFilePath(kFileName);

  // O_CREAT makes a missing file exist, empty, from here on; its first read then fails as
  // "unexpected end of JSON input".
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    Log().Errorf("open user.json failure:%v", "open " + file + ": " + ErrnoText(errno));
    return;
  }
  // The path is kept as soon as open succeeds, so a file that fails to read or parse is still
  // rewritten by the next save.
  fd_ = file;
  std::string text;
  char buf[8192];
  bool read_ok = true;
  int read_errno = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_ok = false;
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  SavedMap saved;
  std::string err;
  if (!read_ok) {
    err = "read " + file + ": " + ErrnoText(read_errno);
  } else {
    readFromJson(text, saved, &err);
  }
  if (!err.empty()) {
    // The defaults stand; the next persisted write rewrites the file whole.
    Log().Errorf("read from user info Error:%v", err);
    return;
  }
  if (saved.empty()) return;
  // Every file member joins the map, including tags no longer configured and rows not marked save,
  // so later saves carry them forward.
  for (auto& [k, v] : saved) saveUserMaps_[k] = v;
  // Any row whose id has a remembered value takes it, whether or not the row is marked save.
  for (auto& r : rows) {
    auto it = saveUserMaps_.find(r.Id);
    if (it != saveUserMaps_.end()) r.Val = it->second;
  }
}

bool User::readFromJson(const std::string& text, SavedMap& out, std::string* err) {
  out.clear();
  // Empty or blank text gets an error of its own, so a freshly created file is reported and the
  // defaults stand.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (err) *err = "unexpected end of JSON input";
    return false;
  }
  nlohmann::json doc;
  try {
    doc = utils::jsonparse::Parse(text);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  if (doc.is_null()) return true;
  if (!doc.is_object()) {
    if (err) *err = "cannot use " + std::string(doc.type_name()) + " as an object of texts";
    return false;
  }
  // Built apart and moved into `out` only at the end, so a failure leaves `out` empty.
  SavedMap m;
  for (const auto& [k, v] : doc.items()) {
    if (v.is_null()) {
      m[k] = "";
    } else if (v.is_string()) {
      m[k] = v.get<std::string>();
    } else {
      if (err) *err = "cannot use " + std::string(v.type_name()) + " as the text of \"" + k + "\"";
      return false;
    }
  }
  out = std::move(m);
  return true;
}

void User::Write(const std::vector<model::GoWriteItem>& items) {
  if (items.empty()) return;
  model::Records records;
  WriteResults results;
  records.reserve(items.size());
  results.reserve(items.size());
  bool callback = false;
  {
    std::lock_guard lk(mu_);
    const int64_t now = Now();
    bool changed = false;
    for (const auto& it : items) {
      records.push_back(model::GoRecord{it.TagId, model::QUALITY_GOOD, it.TagValue, now});
      results.push_back(model::ResultOf(it, true));
      auto s = saveUserMaps_.find(it.TagId);
      // Only ids already remembered are updated; other tags are published but never added to the
      // file.
      if (s != saveUserMaps_.end()) {
        s->second = it.TagValue;
        changed = true;
      }
    }
    // One rewrite per batch however many remembered tags it touched; before any Start the map is
    // empty and nothing is saved.
    if (changed && !saveUserMaps_.empty()) saveToFile(saveUserMaps_);
    ReadStructCallback(std::move(records));
    callback = enableCallBack_;
  }
  // Results are delivered after the lock is released, so they follow the batch's readings.
  if (callback) WriteStructCallback(std::move(results));
}

void User::saveToFile(const SavedMap& m) {
  if (!fd_) {
    Log().Error("User Info Fd is nil");
    return;
  }
  utils::JSONWriter w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
  // Replaced whole: a power cut leaves the old or the new file, never a cut one.
  std::string err;
  if (!utils::WriteFileAtomic(*fd_, w.str(), 0666, &err)) {
    // An error text beginning with "fsync" is logged as a sync failure, any other as a write
    // failure.
    if (err.rfind("fsync", 0) == 0) {
      Log().Errorf("Marshal user info Sync Error:%v", err);
    } else {
      Log().Errorf("Marshal user info Write Error:%v", err);
    }
  }
}

void Register() {
  Add("User", [] { return std::make_shared<User>(); });
}

}  // namespace left::inputs::user
