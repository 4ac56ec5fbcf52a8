// Port names when "platform.so" is not on the loader's path: through
// "platform-ashfen.so" when that one is, else a clear failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "VelkarineDriver/common/platform.h"

namespace {

TEST(PlatformFallbackTest, SecondLibraryOrFailure) {
  setenv("GW_PORT_com5", "/dev/pts/55", 1);
  char out[COMM_NAME_LEN] = "";
  testing::internal::CaptureStdout();
  int rc = getCommName("com5", out);
  std::string printed = testing::internal::GetCapturedStdout();
#if VELKARINE_HAVE_ASHFEN
  EXPECT_EQ(rc, 0) << printed;
  EXPECT_STREQ(out, "/dev/pts/55");
#else
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(printed.rfind("platform library load failure\n", 0), 0u) << printed;
  EXPECT_STREQ(GetPlatform(), "Unknown");
  EXPECT_STREQ(GetLibrarySuffix(), "");
#endif
}

}  // namespace
