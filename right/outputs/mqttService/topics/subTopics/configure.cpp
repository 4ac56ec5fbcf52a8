#include "right/outputs/mqttService/topics/subTopics/configure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "right/outputs/mqttService/topics/subTopics/common.h"
#include "utils/files.h"
#include "utils/sqldb/sqldb.h"
#include "utils/task.h"

namespace right::outputs::mqttService::topics::subTopics {
namespace {

constexpr char kSQLiteMagic[] = "SQLite format 3";  // 16 bytes with the NUL

std::string Errno(int e) { return std::strerror(e); }

// The big-endian number of `n` bytes at `at` of `b`.
uint32_t BigEndian(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `data` to a file opened with `flags`; the file gets `mode` and, when
// `owner` is set, the owner of `*owner`. Synced before it is closed.
bool WriteSynced(const std::string& path, std::string_view data, mode_t mode, const struct stat* owner,
                 std::string* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    *err = "open " + path + ": " + Errno(errno);
    return false;
  }
  auto fail = [&](const char* what) {
    *err = std::string(what) + " " + path + ": " + Errno(errno);
    ::close(fd);
    return false;
  };
  // The creation mode passes the umask and an existing file keeps its own:
  // set both explicitly, the file may hold broker passwords.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (owner) (void)::fchown(fd, owner->st_uid, owner->st_gid);  // allowed to fail when not root
  if (!utils::WriteAll(fd, data)) return fail("write");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    *err = "close " + path + ": " + Errno(errno);
    return false;
  }
  return true;
}

// Keeps the current target as `backup`: a hard link where the file system
// allows it, else a synced copy.
bool KeepBackup(const std::string& target, const std::string& backup, const struct stat& st, std::string* err) {
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    *err = "remove " + backup + ": " + Errno(errno);
    return false;
  }
  if (::link(target.c_str(), backup.c_str()) == 0) return true;
  std::string data;
  if (!utils::ReadAll(target, data, err)) return false;
  return WriteSynced(backup, data, st.st_mode & 07777, &st, err);
}

}  // namespace

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> args;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    args.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program
  return args;
}

ConfigurePaths ResolveConfigurePaths(const std::vector<std::string>& args) {
  ConfigurePaths p;
  p.target = (!args.empty() && !args[0].empty()) ? args[0] : kDefaultConfigName;
  p.folder = FolderOf(p.target);
  return p;
}

std::string CheckSQLiteSize(std::string_view header, uint64_t size) {
  if (header.size() < kSQLiteHeaderSize)
    return "file of " + std::to_string(size) + " bytes is shorter than a SQLite header";
  // The page size: a power of two from 512 to 32768, or 1 for 65536.
  uint32_t pageSize = BigEndian(header, 16, 2);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
    return "bad page size " + std::to_string(pageSize) + " in the SQLite header";
  }
  if (size == 0 || size % pageSize != 0) {
    return "file size " + std::to_string(size) + " is not a whole number of pages of " + std::to_string(pageSize) +
           " bytes";
  }
  // The page count in the header counts only when the writer kept it: its
  // "version-valid-for" number equals the change counter. Without that the
  // whole pages above are all that can be known of the size.
  const uint32_t pages = BigEndian(header, 28, 4);
  const uint32_t changeCounter = BigEndian(header, 24, 4);
  const uint32_t validFor = BigEndian(header, 92, 4);
  if (pages != 0 && validFor == changeCounter && size != uint64_t{pages} * pageSize) {
    return "file size " + std::to_string(size) + " does not match the header's " + std::to_string(pages) +
           " pages of " + std::to_string(pageSize) + " bytes";
  }
  return "";
}

bool IsSQLiteDatabase(const std::string& path, std::string* why) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  // SQLite takes an empty file for an empty database, and reads the missing
  // part of a short last page as zeros (a database cut short passes even
  // integrity_check): the header and the size are checked first.
  {
    std::ifstream in(path, std::ios::binary);
    char head[kSQLiteHeaderSize] = {};
    if (!in.read(head, sizeof kSQLiteMagic) || std::memcmp(head, kSQLiteMagic, sizeof kSQLiteMagic) != 0) {
      return fail("no SQLite file header");
    }
    in.read(head + sizeof kSQLiteMagic, sizeof head - sizeof kSQLiteMagic);
    const size_t got = sizeof kSQLiteMagic + static_cast<size_t>(in.gcount());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("stat " + path + ": " + Errno(errno));
    if (std::string w = CheckSQLiteSize(std::string_view(head, got), static_cast<uint64_t>(st.st_size)); !w.empty()) {
      return fail(w);
    }
  }
  const std::string result = utils::sqldb::QuickCheck(path);
  if (result != "ok") return fail(result);
  return true;
}

bool InstallConfigDb(std::string_view payload, const ConfigurePaths& paths,
                     const std::function<void(ConfigureStep)>& hook) {
  auto step = [&](ConfigureStep s) {
    if (hook) hook(s);
  };
  const std::string& target = paths.target;
  const std::string newPath = paths.folder + "/" + kNewConfigName;

  struct stat old {};
  const bool hasOld = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = hasOld ? (old.st_mode & 07777) : 0600;

  std::string err;
  if (!WriteSynced(newPath, payload, mode, hasOld ? &old : nullptr, &err)) {
    Log().Errorf("写入db文件tervanNew.db出错, err:%v ", err);
    (void)::unlink(newPath.c_str());
    return false;
  }
  step(ConfigureStep::kNewWritten);

  std::string why;
  if (!IsSQLiteDatabase(newPath, &why)) {
    Log().Error("iot 接收到的配置文件不是有效的数据库文件");
    Log().Errorf("received configuration refused: %s", why);
    (void)::unlink(newPath.c_str());
    return false;
  }
  step(ConfigureStep::kChecked);

  if (hasOld) {
    const std::string backup = target + ".bak";
    if (!KeepBackup(target, backup, old, &err)) {
      Log().Errorf("配置文件备份%s失败,err: %v", backup, err);
      (void)::unlink(newPath.c_str());
      return false;
    }
  }
  step(ConfigureStep::kBackedUp);

  if (::rename(newPath.c_str(), target.c_str()) != 0) {
    Log().Errorf("tervanNew重命名%s失败,err: %v", target, Errno(errno));
    return false;
  }
  step(ConfigureStep::kRenamed);

  utils::SyncDir(paths.folder);
  step(ConfigureStep::kDirSynced);
  return true;
}

size_t ConfigurePayloadLimit(int64_t max_payload) {
  return std::max(PayloadLimit(max_payload), utils::mqtt::kDefaultMaxQueuedBytes);
}

ConfigureTopic::ConfigureTopic(const LinkStruct& link, const SubscribeStruct& row)
    : ConfigureTopic(row, ResolveConfigurePaths(ProcessArguments()), link.MaxPayload) {}

ConfigureTopic::ConfigureTopic(const SubscribeStruct& row, ConfigurePaths paths, int64_t max_payload)
    : row_(row), paths_(std::move(paths)), maxPayload_(ConfigurePayloadLimit(max_payload)) {}

Error ConfigureTopic::Subscribe(const ClientPtr& client) {
  std::weak_ptr<ConfigureTopic> self = weak_from_this();
  return SubscribeTimeout(
      client, row_.Topic, row_.Qos,
      [self](const utils::mqtt::Message& msg) {
        if (auto t = self.lock()) utils::RunGuarded("mqtt-configure", [&] { t->OnMessage(msg); });
      },
      kOperationWait, maxPayload_);
}

Error ConfigureTopic::UnSubscribe(const ClientPtr& client) { return UnsubscribeTimeout(client, row_.Topic); }

void ConfigureTopic::OnMessage(const utils::mqtt::Message& msg) {
  // A retained configuration would be installed again after every restart.
  if (msg.retained) {
    Log().Warningf("配置主题：[%s], 忽略保留消息", row_.Topic);
    return;
  }
  if (!RefuseOversized(static_cast<int64_t>(maxPayload_), msg)) return;
  if (!InstallConfigDb(msg.payload, paths_)) return;
  Log().Info("通过db文件配置网关成功,网关重启");
  restart_.Request();
}

}  // namespace right::outputs::mqttService::topics::subTopics
