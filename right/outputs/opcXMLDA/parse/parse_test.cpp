#include "right/outputs/opcXMLDA/parse/parse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "leftcache/structure/structure.h"
#include "tests/support/fakeleftcache.h"

namespace right::outputs::opcXMLDA::parse {
namespace {

const int64_t kNow = 1700000000;

// A registry of ten tags dev1.t0..dev1.t9, the even ones cached, and a cached
// record the registry does not know ("sys.made", as the gateway's own
// figures may be).
struct World {
  std::unique_ptr<leftcache::IStructure> reg = leftcache::structure::NewStructure();
  testsupport::FakeCache cache;
  std::atomic<int64_t> now{kNow};

  World() {
    for (int i = 0; i < 10; ++i) {
      reg->InsertTag({"dev1.t" + std::to_string(i), "drv", "dev1", model::AV});
      if (i % 2 == 0) cache.InsertCache({{"dev1.t" + std::to_string(i), 0xC0, std::to_string(i), kNow - 5}});
    }
    cache.InsertCache({{"sys.made", 0xC0, "on", kNow - 5}});
  }
  Env MakeEnv(int64_t cap) {
    Env e;
    e.structure = reg.get();
    e.cache = &cache;
    e.publish_write = [](model::WriteItemList) {};
    e.now = [this] { return now.load(); };
    e.subscription_expiry = 60;
    e.max_subscription_items = cap;
    return e;
  }
};

std::string Envelope(const std::string& op) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         op + "</soap:Body></soap:Envelope>";
}

std::string SubscribeXml(const std::vector<std::string>& names) {
  std::string items;
  for (const auto& n : names) items += "<Items ItemName=\"" + n + "\" ClientItemHandle=\"c-" + n + "\"/>";
  return Envelope("<Subscribe ReturnValuesOnReply=\"true\"><Options ReturnItemName=\"true\"/><ItemList>" + items +
                  "</ItemList></Subscribe>");
}

std::string RefreshAllXml(const std::string& handle) {
  return Envelope(
      "<SubscriptionPolledRefresh ReturnAllItems=\"true\"><Options ReturnItemName=\"true\"/><ServerSubHandles>" +
      handle + "</ServerSubHandles></SubscriptionPolledRefresh>");
}

std::string HandleOf(const std::string& reply) {
  auto p = reply.find("ServerSubHandle=\"");
  if (p == std::string::npos) return {};
  p += 17;
  return reply.substr(p, reply.find('"', p) - p);
}

std::vector<std::string> Tags(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back("dev1.t" + std::to_string(i % 10));
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// With room for five entries: a Subscribe that would pass the cap is
// answered with the OPC XML-DA fault E_OUTOFMEMORY and keeps nothing, and
// the room a cancelled or expired subscription held serves later ones.
TEST(OpcXmlDaSubscriptionCap, SubscribePastTheCapIsRefused) {
  World w;
  XmlDAServerManager m("2023-01-01T00:00:00", w.MakeEnv(5));
  std::string first;
  struct Step {
    const char* what;
    std::vector<std::string> names;  // empty with `cancel_first`: no Subscribe
    bool cancel_first, expire;
    bool refused;
    int64_t held;  // entries held after the step
  } steps[] = {
      {"six items at once", Tags(0, 6), false, false, true, 0},
      {"three", Tags(0, 3), false, false, false, 3},
      {"three more", Tags(3, 3), false, false, true, 3},
      {"two more: the cap exactly", Tags(3, 2), false, false, false, 5},
      {"a Subscribe with no item counts as one", {}, false, false, true, 5},
      {"the first cancelled, then three", Tags(5, 3), true, false, false, 5},
      {"all expired, then five", Tags(0, 5), false, true, false, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.cancel_first)
      m.XmlTypeTask("SubscriptionCancel", Envelope("<SubscriptionCancel ServerSubHandle=\"" + first + "\"/>"));
    if (s.expire) w.now += 61;
    bool fault = false;
    std::string r = m.XmlTypeTask("Subscribe", SubscribeXml(s.names), &fault);
    EXPECT_EQ(fault, s.refused) << r;
    if (s.refused) {
      EXPECT_NE(r.find("<soap:Fault>\n        <faultcode xmlns:opc=\"http://opcfoundation.org/webservices/XMLDA/1.0/\">"
                       "opc:E_OUTOFMEMORY</faultcode>\n        <faultstring>Not enough memory to complete the "
                       "requested operation: the subscriptions may hold 5 items in all</faultstring>"),
                std::string::npos)
          << r;
      EXPECT_EQ(HandleOf(r), "");
    } else {
      EXPECT_NE(r.find("<SubscribeResponse ServerSubHandle="), std::string::npos) << r;
      if (first.empty()) first = HandleOf(r);
    }
    EXPECT_EQ(m.HeldEntries(), s.held);
  }
  // Every handle left answers a refresh with its items.
  for (const auto& h : m.Handles()) {
    std::string r = m.XmlTypeTask("SubscriptionPolledRefresh", RefreshAllXml(h));
    EXPECT_EQ(Count(r, "<Items "), 3u) << r;  // the even tags of t0..t4: cached
  }
}

// A Subscribe of a thousand names no tag has: the reply names each of them
// with E_UNKNOWNITEMNAME as ever, while the subscription keeps only the
// items a refresh can ever answer: the registry's tags and a name the cache
// holds. The refreshes answer as before.
TEST(OpcXmlDaSubscriptionCap, UnknownNamesAreNotKept) {
  World w;
  XmlDAServerManager m("2023-01-01T00:00:00", w.MakeEnv(100000));
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("nowhere.t" + std::to_string(i));
  names.insert(names.begin() + 500, {"dev1.t1", "sys.made", "dev1.t2"});
  std::string r = m.XmlTypeTask("Subscribe", SubscribeXml(names));
  const std::string h = HandleOf(r);
  ASSERT_FALSE(h.empty()) << r;
  EXPECT_EQ(Count(r, "<ItemValue ResultID=\"E_UNKNOWNITEMNAME\""), 1001u);
  EXPECT_NE(r.find("<ItemValue ResultID=\"E_UNKNOWNITEMNAME\" ClientItemHandle=\"c-nowhere.t999\" "
                   "ItemName=\"nowhere.t999\"></ItemValue>"),
            std::string::npos);
  EXPECT_NE(r.find("<Errors ID=\"E_UNKNOWNITEMNAME\"></Errors>"), std::string::npos);
  EXPECT_EQ(m.HeldEntries(), 3);

  // Only unknown names: the subscription is there, with nothing in it.
  std::string empty = HandleOf(m.XmlTypeTask("Subscribe", SubscribeXml({"nowhere.a", "nowhere.b"})));
  EXPECT_EQ(m.HeldEntries(), 4);
  EXPECT_NE(m.XmlTypeTask("SubscriptionPolledRefresh", RefreshAllXml(empty))
                .find("<RItemList SubscriptionHandle=\"" + empty + "\"></RItemList>"),
            std::string::npos);

  r = m.XmlTypeTask("SubscriptionPolledRefresh", RefreshAllXml(h));
  EXPECT_EQ(Count(r, "<Items "), 2u) << r;
  EXPECT_NE(r.find("<Items ClientItemHandle=\"c-dev1.t2\" ValueTypeQualifier=\"VT_BSTR\" ItemName=\"dev1.t2\">"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("<Items ValueTypeQualifier=\"VT_BSTR\" ItemName=\"sys.made\">"), std::string::npos) << r;
  // A record for the registry's uncached tag comes later: answered.
  w.cache.InsertCache({{"dev1.t1", 0xC0, "11", kNow}});
  r = m.XmlTypeTask("SubscriptionPolledRefresh", RefreshAllXml(h));
  EXPECT_NE(r.find("ItemName=\"dev1.t1\">\n            <Value xsi:type=\"xsd:float\">11</Value>"), std::string::npos)
      << r;
  m.XmlTypeTask("SubscriptionCancel", Envelope("<SubscriptionCancel ServerSubHandle=\"" + h + "\"/>"));
  EXPECT_EQ(m.HeldEntries(), 1);
}

}  // namespace
}  // namespace right::outputs::opcXMLDA::parse
