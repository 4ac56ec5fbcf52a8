// The subscribe topic "Configure": the message payload is a whole
// configuration database. It replaces the gateway's configuration file and
// the device restarts, so the new configuration takes effect at the next
// start.
//
// The replacement survives a crash or power cut at any point: the new file is
// written beside the target as "tervanNew.db" and synced, checked to be a
// SQLite database, the old file is kept as "<target>.bak", and the new one is
// renamed over the target, followed by a sync of the folder. At every instant
// the target holds either the old or the new configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "right/outputs/mqttService/topics/subTopics/restart.h"
#include "right/outputs/mqttService/topics_base.h"

namespace right::outputs::mqttService::topics::subTopics {

inline constexpr const char* kClassConfigure = "Configure";
inline constexpr const char* kNewConfigName = "tervanNew.db";
inline constexpr const char* kDefaultConfigName = "tervan.db";

// Where a received configuration goes.
struct ConfigurePaths {
  std::string target;  // the configuration database file
  std::string folder;  // where "tervanNew.db" is written (the target's folder)
};

// The positional arguments of the running process (without the program
// name), from /proc/self/cmdline; empty when it cannot be read.
std::vector<std::string> ProcessArguments();

// The target is the first argument when there is one and it is not empty,
// else "tervan.db" in the working directory; the folder is the one holding
// the target, so the final rename never crosses file systems.
ConfigurePaths ResolveConfigurePaths(const std::vector<std::string>& args);

// The points a replacement passes; a test hook sees each one.
enum class ConfigureStep {
  kNewWritten,  // "tervanNew.db" written and synced
  kChecked,     // it opened as a SQLite database
  kBackedUp,    // the old target kept as "<target>.bak"
  kRenamed,     // the new file renamed over the target
  kDirSynced,   // the folder synced
};

// Replaces the configuration database at `paths` with `payload`, logging each
// failure with its own message. True when the new file is in place. The new
// file takes the mode and owner of the file it replaces (0600 when there is
// none). `hook`, when set, is called after each step.
bool InstallConfigDb(std::string_view payload, const ConfigurePaths& paths,
                     const std::function<void(ConfigureStep)>& hook = nullptr);

// The bytes of a SQLite file header.
inline constexpr size_t kSQLiteHeaderSize = 100;

// Why a SQLite file of `size` bytes starting with `header` cannot be whole;
// empty when its size fits. The size must be a whole, non-zero number of
// pages (page size at offset 16), and equal the page count at offset 28 times
// the page size whenever that count is set and valid (its "version-valid-for"
// number at offset 92 equals the change counter at offset 24).
std::string CheckSQLiteSize(std::string_view header, uint64_t size);

// True when `path` holds a whole SQLite database (CheckSQLiteSize) that opens
// and passes "PRAGMA quick_check"; `why` tells which check failed otherwise.
bool IsSQLiteDatabase(const std::string& path, std::string* why = nullptr);

// The largest "Configure" payload of a link: its "maxPayload", but no less
// than the MQTT client's queue takes by default (8 MiB), since the payload
// is a whole database.
size_t ConfigurePayloadLimit(int64_t max_payload);

class ConfigureTopic : public ISubTopic, public std::enable_shared_from_this<ConfigureTopic> {
 public:
  ConfigureTopic(const LinkStruct& link, const SubscribeStruct& row);
  // `max_payload` as a link's "maxPayload" (ConfigurePayloadLimit).
  ConfigureTopic(const SubscribeStruct& row, ConfigurePaths paths,
                 int64_t max_payload = BaseStruct::kDefaultMaxPayload);

  std::string ClassName() override { return kClassConfigure; }
  Error Subscribe(const ClientPtr& client) override;
  Error UnSubscribe(const ClientPtr& client) override;

  // One received message, as the subscription hands it over.
  void OnMessage(const utils::mqtt::Message& msg);

  const ConfigurePaths& Paths() const { return paths_; }

 private:
  SubscribeStruct row_;
  ConfigurePaths paths_;
  size_t maxPayload_;
  DeferredRestart restart_;
};

}  // namespace right::outputs::mqttService::topics::subTopics
