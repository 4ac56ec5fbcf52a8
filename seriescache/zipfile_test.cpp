// Unpacking a shard: the entry's permission bits only, and never through a
// link planted at the file's (fixed) name.
#include "seriescache/zipfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <string>

#include "seriescache/test_util.h"
#include "tests/support/configdb.h"

namespace seriescache {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// An archive holding one entry `name` with `data`, its Unix mode `st_mode`
// in the external attributes, as another program may have written it.
void MakeZip(const std::string& path, const std::string& name, const std::string& data, mode_t st_mode) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << err;
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  ASSERT_NE(src, nullptr);
  zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(i, 0);
  ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(st_mode) << 16),
            0);
  ASSERT_EQ(zip_close(za), 0);
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(UnzipTest, PermissionBitsOnly) {
  struct Case {
    mode_t in, want;
  } cases[] = {
      {S_IFREG | 04755, 0755}, {S_IFREG | 07777, 0777}, {S_IFREG | 02640, 0640},
      {S_IFREG | 01600, 0600}, {S_IFREG | 0600, 0600},  {S_IFREG | 04000, 0644},  // no permission bits: the default
  };
  testsupport::TempDir t;
  const std::string zip = t / "000000001.zip", out = t / "tervanTmp.cache";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in & 07777));
    MakeZip(zip, "000000001.cache", "records", c.in);
    // Once new, once over the file of the case before.
    for (int pass = 0; pass < 2; ++pass) {
      Error e = UnFileFromZip(zip, "000000001.cache", out);
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(ReadFile(out), "records");
      EXPECT_EQ(ModeOf(out) & 07777, c.want);
      if (pass == 0) ::unlink(out.c_str());
    }
  }
}

TEST(UnzipTest, ALinkAtTheNameIsAnError) {
  testsupport::TempDir t;
  const std::string zip = t / "000000001.zip", out = t / "tervanTmp.cache", victim = t / "victim";
  MakeZip(zip, "000000001.cache", "records", S_IFREG | 0644);
  WriteFile(victim, "keep");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
  Error e = UnFileFromZip(zip, "000000001.cache", out);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("create " + out), std::string::npos) << e.Text();
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(ModeOf(victim) & 07777, 0600u);
  EXPECT_TRUE(S_ISLNK(ModeOf(out)));
}

}  // namespace
}  // namespace seriescache
