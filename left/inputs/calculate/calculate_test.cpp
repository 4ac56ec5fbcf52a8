#include "left/inputs/calculate/calculate.h"

#include <gtest/gtest.h>

#include <optional>

#include "left/inputs/inputs_testing.h"
#include "leftcache/cache/cache.h"
#include "leftcache/structure/structure.h"

namespace left::inputs::calculate {
namespace {

using namespace std::chrono_literals;

TEST(CalculateTags, Substitution) {
  const struct {
    const char* expr;
    const char *a, *b, *c, *d;
    const char* want;
  } cases[] = {
      {"[A]*2", "dev1.t1", "", "", "", " [dev1.t1] *2"},
      {"[A]>[B]", "d.a", "d.b", "", "", " [d.a] > [d.b] "},
      {"[A]+[A]", "x", "", "", "", " [x] + [x] "},
      {"[A]+[C]", " x ", "", "", "", " [ x ] +[C]"},  // untrimmed id; [C] stays
      {"[A]+[D]", "", "", "", "温度 #1", "[A]+ [温度 #1] "},
      {"[A]", "id[B]", "b", "", "", " [id [b] ] "},  // a later placeholder inside an id is replaced too
      {"max([A],[B])-abs([C])", "a", "b", "c", "", "max( [a] , [b] )-abs( [c] )"},
      {"[a]", "x", "", "", "", "[a]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(replaceExpression(c.expr, c.a, c.b, c.c, c.d), c.want);
  }
}

TEST(CalculateTags, Parse) {
  std::vector<GoCalcTag> tags;
  std::string err;
  ASSERT_TRUE(
      ParseTags(R"([{"id":"c.1","Expression":"[A]","a":"d.a","B":null,"objectType":"AV","extra":3},null])", tags, &err))
      << err;
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].Id, "c.1");
  EXPECT_EQ(tags[0].Expression, "[A]");
  EXPECT_EQ(tags[0].CalcA, "d.a");
  EXPECT_EQ(tags[0].CalcB, "");
  EXPECT_EQ(tags[1].Id, "");
  for (const char* bad : {"", "[", R"({"id":"c"})", R"([{"id":"c","A":5}])", "[true]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTags(bad, tags, &err));
    EXPECT_FALSE(err.empty());
  }
}

// The input against the real latest-value cache; the stored batches are
// taken where the cache publishes them.
class CalculateTest : public testing::Test {
 protected:
  CalculateTest()
      : stored_(std::make_shared<utils::Chan<model::RecordsPtr>>(256)),
        cache_(registry_, leftcache::cache::Publisher{[this](model::RecordsPtr r) { stored_->TrySend(r); }, nullptr}) {}

  void Put(const std::string& id, const std::string& val, uint8_t status = model::QUALITY_GOOD) {
    cache_.InsertCache({model::GoRecord{id, status, val, 1}});
  }

  leftcache::structure::StructureManager registry_;
  std::shared_ptr<utils::Chan<model::RecordsPtr>> stored_;
  leftcache::cache::CacheManager cache_;
  // What the inputs under test hand over.
  InputTap tap_{64};
  std::shared_ptr<RecordsChannel>& read_ = tap_.reads;
};

TEST_F(CalculateTest, StartErrorsAndSkippedRows) {
  Calculate c(cache_, 20ms);
  c.SetHandOver(tap_.out);
  testing::internal::CaptureStdout();
  auto err = c.Start(R"([{"id":1}])");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
  EXPECT_NE(out.find("calculate point json task unmarshal error " + *err), std::string::npos) << out;
  EXPECT_EQ(c.Start("[]"), Error("calculate point length is zero"));
  EXPECT_EQ(c.Start("null"), Error("calculate point length is zero"));
  // A task of the wrong type is named by its own type.
  auto text = c.Start(R"("abc")");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("cannot use string as"), std::string::npos) << *text;
  EXPECT_FALSE(read_->TryRecv());  // nothing runs

  // Blank ids and expressions are skipped; the task runs with no tags and
  // hands an empty batch to the read path every cycle.
  ASSERT_FALSE(c.Start(R"([{"id":"  ","expression":"1"},{"id":"c.1","expression":" \t"},{"id":"c.2"}])"));
  EXPECT_TRUE(c.calculateTags().empty());
  for (int i = 0; i < 2; i++) {
    auto b = read_->RecvFor(10s);
    ASSERT_TRUE(b);
    EXPECT_TRUE((*b)->empty());
  }
  c.Stop();
  c.Stop();  // a second stop is harmless
}

TEST_F(CalculateTest, StartTrimsAndSubstitutes) {
  Calculate c(cache_, 1h);
  c.SetHandOver(tap_.out);
  ASSERT_FALSE(c.Start(R"([{"id":" c.1\u00a0","expression":"\u3000[A] * 2 ","A":" d.a "},)"
                       R"({"id":"c.2","expression":"[C]+1","A":"x"}])"));
  ASSERT_EQ(c.calculateTags().size(), 2u);
  EXPECT_EQ(c.calculateTags()[0].Id, "c.1");
  EXPECT_EQ(c.calculateTags()[0].Expression, " [ d.a ]  * 2");
  EXPECT_EQ(c.calculateTags()[0].CalcA, " d.a ");
  EXPECT_EQ(c.calculateTags()[1].Expression, "[C]+1");
}

TEST_F(CalculateTest, OneCycleEdgeCases) {
  Put("d.five", "5");
  Put("d.three", "3");
  Put("d.zero", "0");
  Put("d.frac", "0.4");
  Put("d.half", "12.5");
  Put("d.unknown", "7", model::QUALITY_UNKNOWN);
  Put("d.text", "abc");
  Put("d.neg", "-0.25");

  struct Case {
    const char* expr;
    const char *a, *b, *c;
    std::optional<model::GoRecord> want;  // Id and Timestamp not compared
    const char* log;                      // an ERROR line that must appear, or nullptr for none
  };
  const model::GoRecord good1{"", model::QUALITY_GOOD, "1", 0};
  const model::GoRecord good0{"", model::QUALITY_GOOD, "0", 0};
  const model::GoRecord bad{"", model::QUALITY_BAD, "0", 0};
  auto num = [](const char* v) { return model::GoRecord{"", model::QUALITY_GOOD, v, 0}; };
  const Case cases[] = {
      {"[A]>[B]", "d.five", "d.three", "", good1, nullptr},
      {"[A]<[B]", "d.five", "d.three", "", good0, nullptr},
      {"not([A])", "d.frac", "", "", good1, nullptr},
      {"[A]", "d.half", "", "", num("12.500000"), nullptr},
      {"[A]", "d.neg", "", "", num("-0.250000"), nullptr},
      {"[A]^2 + [B]", "d.five", "d.three", "", num("28.000000"), nullptr},
      {"max([A],[B]) / 3", "d.five", "d.three", "", num("1.666667"), nullptr},
      {"[A]/[B]", "d.five", "d.zero", "", std::nullopt, nullptr},           // infinite: no record
      {"[B]/[B]", "", "d.zero", "", std::nullopt, nullptr},                 // NaN: no record
      {"[A] > 1 ? 'on' : 'off'", "d.five", "", "", std::nullopt, nullptr},  // text: no record
      {"[A] +", "d.five", "", "", std::nullopt, nullptr},                   // does not parse: nothing, no log
      {"sqrt([A])", "d.five", "", "", std::nullopt, nullptr},               // unknown function: does not parse
      {"max([A])", "d.five", "", "", bad, "calcTag Expression max( [d.five] ) occur error max must have two args"},
      {"min([A],1,2)", "d.five", "", "", bad, "min must have two args"},
      {"abs()", "", "", "", bad, "abs must have one arg"},
      {"not(1,2)", "", "", "", bad, "not must have one arg"},
      {"[A]+[C]", "d.five", "", "", bad, "calcTag Expression  [d.five] +[C] occur error no parameter \"C\" found"},
      {"max([A] > 1, 2)", "d.five", "", "", bad, "max needs number arguments"},
      {"[A] && true", "d.five", "", "", bad, "occur error operator && does not apply to number"},
      // Operands that cannot be read: an error record, no log line.
      {"[A]+1", "d.unknown", "", "", bad, nullptr},
      {"[A]+1", "d.missing", "", "", bad, nullptr},
      {"[A]+1", "d.text", "", "", bad, nullptr},
      {"[A]+[B]+1", "d.five", "d.missing", "", bad, nullptr},
      {"[A] +", "d.missing", "", "", bad, nullptr},  // operands are read before parsing
  };
  Calculate calc(cache_, 1h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + std::string(" A=") + c.a);
    GoCalcTag t{"calc.x", replaceExpression(c.expr, c.a, c.b, c.c, ""), c.a, c.b, c.c, ""};
    testing::internal::CaptureStdout();
    model::Records out = calc.timerCalculate({t});
    std::string log = testing::internal::GetCapturedStdout();
    if (!c.want) {
      EXPECT_TRUE(out.empty()) << out[0].Val;
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].Id, "calc.x");
      EXPECT_EQ(out[0].Status, c.want->Status);
      EXPECT_EQ(out[0].Val, c.want->Val);
      EXPECT_GT(out[0].Timestamp, 0);
    }
    if (c.log) {
      EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }

  // Several tags: one record per tag at most, in tag order.
  std::vector<GoCalcTag> tags = {
      {"c.1", replaceExpression("[A]*2", "d.five", "", "", ""), "d.five", "", "", ""},
      {"c.2", replaceExpression("[A]/0", "d.five", "", "", ""), "d.five", "", "", ""},
      {"c.3", replaceExpression("[A]", "d.missing", "", "", ""), "d.missing", "", "", ""},
      {"c.4", "1 > 0", "", "", "", ""},
  };
  auto out = calc.timerCalculate(tags);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Id, "c.1");
  EXPECT_EQ(out[0].Val, "10.000000");
  EXPECT_EQ(out[1].Id, "c.3");
  EXPECT_EQ(out[1].Status, model::QUALITY_BAD);
  EXPECT_EQ(out[2].Id, "c.4");
  EXPECT_EQ(out[2].Val, "1");
}

// The periodic task feeds the read path, the read path feeds the cache, and
// a calculated tag may use another one as its operand.
TEST_F(CalculateTest, PeriodicCyclesThroughTheCache) {
  // The read pipeline stores in the cache.
  tap_.out->SetReader([this](const model::RecordsPtr& b) { cache_.InsertCache(*b); });
  Put("src.a", "5");
  Calculate c(cache_, 20ms);
  c.SetHandOver(tap_.out);
  ASSERT_FALSE(c.Start(R"([{"id":"calc.double","expression":"[A]*2","A":"src.a"},)"
                       R"({"id":"calc.plus","expression":"[A]+1","A":"calc.double"}])"));
  bool chained = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !chained && std::chrono::steady_clock::now() < deadline;) {
    auto b = stored_->RecvFor(1s);
    if (!b) continue;
    for (const auto& r : **b) {
      if (r.Id == "calc.plus" && r.Status == model::QUALITY_GOOD) chained = true;
    }
  }
  ASSERT_TRUE(chained);
  model::GoRecord rec;
  ASSERT_TRUE(cache_.GetCacheTag("calc.double", rec));
  EXPECT_EQ(rec.Val, "10.000");  // the cache's precision applies to the stored value
  ASSERT_TRUE(cache_.GetCacheTag("calc.plus", rec));
  EXPECT_EQ(rec.Val, "11.000");

  // A changed operand reaches both tags.
  Put("src.a", "1.5");
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    (void)stored_->RecvFor(1s);
    if (cache_.GetCacheTag("calc.plus", rec) && rec.Val == "4.000") break;
  }
  EXPECT_EQ(rec.Val, "4.000");

  // Quality Unknown on the operand: error records with the value "0".
  Put("src.a", "1.5", model::QUALITY_UNKNOWN);
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    (void)stored_->RecvFor(1s);
    if (cache_.GetCacheTag("calc.plus", rec) && rec.Status == model::QUALITY_BAD) break;
  }
  EXPECT_EQ(rec.Status, model::QUALITY_BAD);
  EXPECT_EQ(rec.Val, "0");
  c.Stop();
}

TEST_F(CalculateTest, RegisteredWithoutWriteSupport) {
  Register();
  auto create = Lookup("Calculate");
  ASSERT_TRUE(create);
  auto p = create();
  p->SetHandOver(tap_.out);
  ASSERT_NE(dynamic_cast<Calculate*>(p.get()), nullptr);
  EXPECT_EQ(dynamic_cast<IInputWritePlugin*>(p.get()), nullptr);
  // The registered input reads the process-wide cache once a second.
  leftcache::cache::InsertCache({model::GoRecord{"reg.src", model::QUALITY_GOOD, "2", 1}});
  ASSERT_FALSE(p->Start(R"([{"id":"reg.calc","expression":"[A]*3","A":"reg.src"}])"));
  auto b = read_->RecvFor(20s);
  ASSERT_TRUE(b);
  ASSERT_EQ((*b)->size(), 1u);
  EXPECT_EQ((**b)[0].Val, "6.000000");
  p->Stop();
}

}  // namespace
}  // namespace left::inputs::calculate
