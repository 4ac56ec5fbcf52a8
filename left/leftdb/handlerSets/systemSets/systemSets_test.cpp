// The system provider on fixture databases: registrations, the input tag
// count and its failures; the write converter refuses writes to system tags.
#include "left/leftdb/handlerSets/systemSets/systemSets.h"

#include <gtest/gtest.h>

#include "eventbus/eventbus.h"
#include "left/handlers/system/system.h"
#include "left/writeunit/writeunit.h"
#include "leftcache/leftcache.h"
#include "tests/support/bustap.h"
#include "tests/support/opendb.h"

namespace left::leftdb::handlerSets::systemSets {
namespace {

// Two system tags, one named and one unnamed device, and two input tags. The count must be 2, the
// named device must get system.provA_status, and the unnamed device must register nothing.
TEST(SystemProviderTest, RegistersSystemAndStatusTagsAndCountsInputs) {
  testsupport::TempDir d;
  auto db = testsupport::OpenConfigDb(
      d / "c.db", {"INSERT INTO left_SystemTag (deviceCode,tagCode) VALUES ('system','TIME'),('system','CPU_USAGE')",
                   "INSERT INTO left_Device (text) VALUES ('provA'),(NULL)",
                   "INSERT INTO left_inputTag (id,deviceCode,tagCode) VALUES ('provA.t1','provA','t1'),"
                   "('provA.t2','provA','t2')"});
  systemProvider p;
  auto [conf, err] = p.GetSets(*db);
  ASSERT_FALSE(err);
  ASSERT_EQ(std::any_cast<int64_t>(conf), 2);

  model::TagModel t;
  ASSERT_TRUE(leftcache::structure::GetTagInfoFromTag("system.TIME", t));
  EXPECT_EQ(t, (model::TagModel{"system.TIME", "System", "system", model::AI}));
  ASSERT_TRUE(leftcache::structure::GetTagInfoFromTag("system.provA_status", t));
  EXPECT_EQ(t, (model::TagModel{"system.provA_status", "System", "system", model::AI}));
  // The device without a name registers nothing.
  EXPECT_FALSE(leftcache::structure::GetTagInfoFromTag("system._status", t));
  std::vector<model::TagModel> tags;
  ASSERT_TRUE(leftcache::structure::GetTagsFromDevice("system", tags));
  // Each tag under device "system" must carry the "system." prefix, whether it came from
  // left_SystemTag or is a status tag.
  for (const auto& tag : tags) EXPECT_NE(tag.TagId.find("system."), std::string::npos) << tag.TagId;

  // A system tag is read-only: the write converter answers false at once.
  testsupport::BusTap<model::GoWriteResult> results(eventbus::SubscribeWriteResult);
  // A write to a system tag must yield no write group and publish a failed result for that tag on
  // the event bus within two seconds.
  auto groups = writeunit::ConvertWriteItems({{"system.TIME", "2024-01-01 00:00:00"}},
                                             leftcache::structure::Instance());
  EXPECT_TRUE(groups.empty());
  auto r = results.Next(std::chrono::seconds(2));
  // The tap is cancelled before the assertions, which may return early.
  results.Cancel();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TagId, "system.TIME");
  EXPECT_FALSE(r->Status);
}

// An empty input table still gives a count of 0 with no error. The system handler must accept it,
// caching system.IOPoints as "0" with good quality and setting START_TIME.
TEST(SystemProviderTest, EmptyInputTableCountsZeroAndStartsTheHandler) {
  testsupport::TempDir d;
  auto db = testsupport::OpenConfigDb(d / "c.db", {});
  systemProvider p;
  auto [conf, err] = p.GetSets(*db);
  ASSERT_FALSE(err);
  ASSERT_EQ(std::any_cast<int64_t>(conf), 0);

  handlers::system::Options o;
  o.pipe = d / "signal4g_pipe";
  handlers::system::systemAgent agent(o);
  std::stop_source ctx;
  ASSERT_FALSE(agent.Start(ctx.get_token(), conf));
  model::GoRecord rec;
  ASSERT_TRUE(leftcache::cache::GetCacheTag("system.IOPoints", rec));
  EXPECT_EQ(rec.Val, "0");
  EXPECT_EQ(rec.Status, model::QUALITY_GOOD);
  ASSERT_TRUE(leftcache::cache::GetCacheTag("system.START_TIME", rec));
  // Only the length of START_TIME is checked, because its value depends on the clock.
  EXPECT_EQ(rec.Val.size(), 19u) << rec.Val;
  ctx.request_stop();

  // The wrong kind of configuration.
  handlers::system::systemAgent other(o);
  testing::internal::CaptureStdout();
  // A std::string in place of the int64_t count must be refused with an error that is also
  // printed.
  auto e = other.Start(ctx.get_token(), std::any(std::string("x")));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "system point count is not validate");
  EXPECT_NE(out.find("system point count is not validate"), std::string::npos) << out;
}

// Without left_Device and left_inputTag, both queries fail. The registration error is only logged,
// while the count error is logged and returned with no value.
TEST(SystemProviderTest, MissingInputTableLogsAndStartsNothing) {
  testsupport::TempDir d;
  std::string err;
  ASSERT_TRUE(testsupport::BuildConfigDb(d / "bare.db", {"CREATE TABLE x (a INTEGER)"}, &err)) << err;
  auto db = utils::sqldb::DB::OpenReadOnly(d / "bare.db");
  systemProvider p;
  testing::internal::CaptureStdout();
  auto [conf, perr] = p.GetSets(*db);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(perr);
  EXPECT_FALSE(conf.has_value());
  EXPECT_NE(out.find("ERROR LeftDB"), std::string::npos) << out;
  EXPECT_NE(out.find("no such table: left_Device"), std::string::npos) << out;
  EXPECT_NE(out.find("no such table: left_inputTag"), std::string::npos) << out;
}

}  // namespace
}  // namespace left::leftdb::handlerSets::systemSets
