/*
 * Checks InitPlatform's console line and LibSuffix, first for a library path that does not exist
 * and then for the helper under GW_APP_DIR.
 */
#include "left/inputs/dllDynamicLoad/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(PlatformLibraryTest, SuffixFromHelperAndMissingLibrary) {
  std::string app = GW_APP_DIR;
  testing::internal::CaptureStdout();
  left::inputs::dllDynamicLoad::InitPlatform(app + "/lib/missing.so");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "call library :" + app + "/lib/missing.so failure\n");
  EXPECT_EQ(left::inputs::dllDynamicLoad::LibSuffix(), "");

  setenv("GW_LIB_SUFFIX", "-test.so", 1);
  testing::internal::CaptureStdout();
  left::inputs::dllDynamicLoad::InitPlatform(app + "/lib/platform.so");
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "call library :" + app + "/lib/platform.so success\n");
  EXPECT_EQ(left::inputs::dllDynamicLoad::LibSuffix(), "-test.so");
  unsetenv("GW_LIB_SUFFIX");
}

}  // namespace
