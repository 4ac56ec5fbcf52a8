#include "utils/lazylib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LazyLibTest, ResolvesEveryFunctionOrNone) {
  decltype(&::strlen) len = nullptr;
  decltype(&::strcmp) cmp = nullptr;
  const utils::LazyLib libc("libc.so.6", {{"strlen", &len}, {"strcmp", &cmp}});
  ASSERT_TRUE(libc.ok()) << libc.error();
  EXPECT_EQ(len("four"), 4u);
  EXPECT_EQ(cmp("a", "a"), 0);

  len = nullptr;
  void (*missing)() = nullptr;
  const utils::LazyLib partial("libc.so.6", {{"strlen", &len}, {"no_such_function_here", &missing}});
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(partial.error(), "libc.so.6: missing function no_such_function_here");
  EXPECT_EQ(len, nullptr);  // nothing half-resolved is left to call
  EXPECT_EQ(missing, nullptr);
}

TEST(LazyLibTest, AbsentLibraryIsAnErrorNamingIt) {
  void (*fn)() = nullptr;
  const utils::LazyLib lib("libgw-absent.so.9", {{"fn", &fn}});
  EXPECT_FALSE(lib.ok());
  EXPECT_NE(lib.error().find("libgw-absent.so.9"), std::string::npos) << lib.error();
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
