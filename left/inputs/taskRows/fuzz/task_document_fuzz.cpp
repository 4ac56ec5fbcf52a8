// The readers of the input task documents: the tag rows of "User" and
// "Calculate" and the channel list of the HTTP-based inputs, on any text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "left/inputs/calculate/calculate.h"
#include "left/inputs/cloudChannel/cloudChannel.h"
#include "left/inputs/user/user.h"
#include "logger/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string task = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  std::string err;
  std::vector<left::inputs::user::userSet> users;
  left::inputs::user::ParseRows(task, users, &err);
  std::vector<left::inputs::calculate::GoCalcTag> calcs;
  left::inputs::calculate::ParseTags(task, calcs, &err);
  static const logger::Logger log("fuzz");
  nlohmann::json channels;
  (void)left::inputs::cloudChannel::ParseTask(task, channels, log);
  return 0;
}
