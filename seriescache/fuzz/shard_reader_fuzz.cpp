// The record store's shard reader on a damaged file: any bytes as the shard
// file, opened, its records read and deleted one by one, appended to and
// read again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "seriescache/shard.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  path = std::string(shm) + "/gw-shard-fuzz-" + std::to_string(::getpid()) + ".dat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::unique_ptr<seriescache::SeriesShard> shard;
  if (!seriescache::OpenKvStore(path, shard) && shard) {
    (void)shard->Header();
    (void)shard->Indexs();
    std::string rec;
    for (int i = 0; i < 8 && !shard->First(rec); ++i) (void)shard->DeleteFirst();
    if (!shard->Full()) (void)shard->Append("appended");
    (void)shard->Refresh();
    (void)shard->First(rec);
    (void)shard->Close();
  }
  ::unlink(path.c_str());
  return 0;
}
