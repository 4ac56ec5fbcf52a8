// The monitor library's task parser on any text: channels, devices and tags
// of any shape and numbers of any size.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VelkarineDriver/src/driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser logs every refusal on standard output.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

// How deep arrays and objects nest outside strings. cJSON refuses more than
// 1000 levels counted from where its parse starts; the parser hands it parts
// that start a few levels down, so only texts well inside the limit compare.
static int Nesting(const std::string& t) {
  int depth = 0, most = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size() && t[i] != '\0'; ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > most) most = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return most;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string task(reinterpret_cast<const char*>(data), size);
  int n = GetChanCountNum(task.c_str());
  // The parser reads the task a member at a time: it must accept exactly
  // what a parse of the whole text accepts.
  cJSON* whole = cJSON_Parse(task.c_str());
  const int want = cJSON_IsArray(whole) ? cJSON_GetArraySize(whole) : -1;
  cJSON_Delete(whole);
  if (n != want && Nesting(task) < 990) std::abort();
  if (n < 0 || n > 64) n = n < 0 ? 1 : 64;
  std::vector<ChanAllInfo> chans(static_cast<size_t>(n > 0 ? n : 1));
  ParseConfig(task.c_str(), chans.data(), n);
  ReleaseMallocMem();
  return 0;
}
