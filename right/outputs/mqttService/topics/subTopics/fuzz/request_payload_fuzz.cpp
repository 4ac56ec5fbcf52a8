// The checks of what the platform sends: a "Write" request's and answer's
// template results (any text), and a "Configure" payload (any bytes) that
// must open as a SQLite database before it may replace the configuration.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "right/outputs/mqttService/topics/subTopics/common.h"
#include "right/outputs/mqttService/topics/subTopics/configure.h"
#include "right/outputs/mqttService/topics/subTopics/write.h"

namespace st = right::outputs::mqttService::topics::subTopics;

namespace {
std::string scratch;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  scratch = std::string(shm) + "/gw-configure-fuzz-" + std::to_string(::getpid()) + ".db";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  st::writesRetrunStruct req;
  st::ParseWriteRequest(text, req);
  std::string topic, value;
  st::ParseWriteAnswer(text, topic, value);
  if (auto answer = st::ParseObject(text)) {
    (void)st::StatusTrue(*answer);
    (void)st::Member(*answer, "message");
  }
  (void)st::RefuseOversized(64, utils::mqtt::Message{"fuzz", text});

  { std::ofstream(scratch, std::ios::binary | std::ios::trunc) << text; }
  std::string why;
  (void)st::IsSQLiteDatabase(scratch, &why);
  ::unlink(scratch.c_str());
  return 0;
}
