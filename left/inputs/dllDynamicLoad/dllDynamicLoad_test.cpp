// Library names that hold a path: refused before anything under lib/ is
// looked at or loaded, so no library outside lib/ ever runs.
#include "left/inputs/dllDynamicLoad/dllDynamicLoad.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "left/inputs/dllDynamicLoad/dllWriteDriver.h"
#include "left/inputs/dllDynamicLoad/platform.h"
#include "tests/support/configdb.h"

namespace fs = std::filesystem;
namespace dl = left::inputs::dllDynamicLoad;

namespace {

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// An application folder <tmp>/app with its lib/, and a library that leaves a
// trace in <tmp>/trace at every place a name with a path could reach.
TEST(DriverNameTest, ANameWithAPathLoadsNothing) {
  dl::InitPlatform(std::string(GW_APP_DIR) + "/lib/platform.so");
  ASSERT_EQ(dl::LibSuffix(), ".so");
  testsupport::TempDir t;
  const std::string app = t / "app", lib = app + "/lib", trace = t / "trace";
  fs::create_directories(lib + "/sub");
  for (const std::string& at :
       {app + "/evil.so", t / "evil.so", lib + "/.so", lib + "/..evil.so", lib + "/sub/x.so", lib + "/plain.so"}) {
    fs::copy_file(TRACE_LIB, at);
  }
  dl::SetLibDir(lib);
  ::setenv("GW_TRACE_FILE", trace.c_str(), 1);

  for (const std::string& name :
       {std::string("../evil"), std::string("../../evil"), std::string("sub/../../evil"), std::string("./../evil"),
        app + "/evil", std::string("sub/x"), std::string(".."), std::string("..evil"), std::string("")}) {
    SCOPED_TRACE("[" + name + "]");
    const std::string want = "library [" + name + "] refused: a library name holds no path";
    testing::internal::CaptureStdout();
    auto [plugin, err] = dl::RegisterDynamicDriver(name);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(plugin, nullptr);
    EXPECT_EQ(err.value_or(""), want);
    EXPECT_EQ(out.find("call library"), std::string::npos) << out;  // no probing load

    // The driver's own load refuses it too, with one line.
    dl::DllWriteDriver d;
    testing::internal::CaptureStdout();
    EXPECT_EQ(d.DllDriverLoad(name).value_or(""), want);
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d.Loaded());
    EXPECT_EQ(out.find("call library"), std::string::npos) << out;
    EXPECT_EQ(Count(out, want), 1u) << out;
    EXPECT_EQ(Count(out, "\n"), 1u) << out;

    EXPECT_FALSE(fs::exists(trace)) << Slurp(trace);
  }

  // The trace works: a plain name is probed under lib/ (and, exporting no
  // entry, is then refused for its type).
  testing::internal::CaptureStdout();
  auto [plugin, err] = dl::RegisterDynamicDriver("plain");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(plugin, nullptr);
  EXPECT_EQ(err.value_or(""), "无法判断其驱动类型");
  EXPECT_NE(out.find("call library :plain.so success\n"), std::string::npos) << out;
  EXPECT_EQ(Slurp(trace), lib + "/plain.so\n");
  ::unsetenv("GW_TRACE_FILE");
}

}  // namespace
