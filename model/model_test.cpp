/*
 * Checks the text of quality codes and object types, the exact JSON of record lists including
 * escaped characters, and decoding of template records. Decoding must accept keys in any case and
 * ignore unknown keys, and it must reject wrong types, out-of-range status values and a non-list
 * top level with a message.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace model {
namespace {

TEST(ModelTest, QualityTexts) {
  struct Case {
    int q;
    const char* text;
  } cases[] = {{192, "Good"}, {64, "Unknown"}, {0, "Error"}, {1, "Unknown"}, {255, "Unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(QualityString(static_cast<uint8_t>(c.q)), c.text);
    GoRecord r{"t", static_cast<uint8_t>(c.q), "1", 5};
    EXPECT_EQ(MarshalRecord(r), std::string("{\"id\":\"t\",\"status\":\"") + c.text + "\",\"val\":\"1\",\"timestamp\":5}");
  }
}

TEST(ModelTest, ObjectTypes) {
  EXPECT_EQ(ConvertObjectType("msi"), MSI);
  EXPECT_EQ(ConvertObjectType("ai"), AI);
  EXPECT_EQ(ConvertObjectType("AX"), AV);
  EXPECT_EQ(ConvertObjectType(""), AV);
  EXPECT_EQ(ObjectTypeString(9), "AV");
  EXPECT_EQ(ObjectTypeString(MSO), "MSO");
  // Every type from 0 to 8 is writable unless it is one of the three input types.
  for (uint8_t t = 0; t <= 8; ++t) EXPECT_EQ(IsWritable(t), !(t == AI || t == BI || t == MSI)) << int(t);
}

TEST(ModelTest, RecordListEncodingAndEscapes) {
  Records rs{{"a<1>", 192, "x&y", -1}, {"b", 0, "", 0}};
  EXPECT_EQ(MarshalRecords(rs),
            "[{\"id\":\"a\\u003c1\\u003e\",\"status\":\"Good\",\"val\":\"x\\u0026y\",\"timestamp\":-1},"
            "{\"id\":\"b\",\"status\":\"Error\",\"val\":\"\",\"timestamp\":0}]");
  EXPECT_EQ(MarshalRecords({}), "[]");
}

TEST(ModelTest, DecodingTemplateRecords) {
  Records rs;
  std::string err;
  ASSERT_TRUE(DecodeRecords(nlohmann::json::parse(R"([{"ID":"t1","Status":192,"val":"3.5","timestamp":17,"x":1},
                                                       {"id":"t2","status":0}])"),
                            rs, &err))
      << err;
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0], (GoRecord{"t1", 192, "3.5", 17}));
  EXPECT_EQ(rs[1], (GoRecord{"t2", 0, "", 0}));
  // In order: a text status, a status above 255, a numeric id, a negative status, and an object
  // where a list is required.
  for (const char* bad : {R"([{"id":"t","status":"Good"}])", R"([{"id":"t","status":256}])", R"([{"id":1}])",
                          R"([{"id":"t","status":-1}])", R"({"id":"t"})"}) {
    err.clear();
    EXPECT_FALSE(DecodeRecords(nlohmann::json::parse(bad), rs, &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
  // rs may still hold records from the failed cases above; a null input must succeed and leave it
  // empty.
  EXPECT_TRUE(DecodeRecords(nlohmann::json(nullptr), rs, &err));
  EXPECT_TRUE(rs.empty());
}

}  // namespace
}  // namespace model
