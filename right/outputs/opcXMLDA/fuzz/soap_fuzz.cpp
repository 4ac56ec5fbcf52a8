// SOAP request parsing and dispatch: the input's first line is the
// SOAPAction, the rest the body. Every reply must parse back as XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>

#include "right/outputs/opcXMLDA/parse/parse.h"
#include "tests/support/fakeleftcache.h"

namespace {
using right::outputs::opcXMLDA::parse::Env;
using right::outputs::opcXMLDA::parse::XmlDAServerManager;

struct World {
  testsupport::FakeStructure reg;
  testsupport::FakeCache cache;
  XmlDAServerManager mgr;
  World() : mgr("2026-01-01T00:00:00", MakeEnv()) {
    reg.InsertTag({"dev1.t1", "drv", "dev1", model::AV});
    reg.InsertTag({"dev1.t2", "drv", "dev1", model::AI});
    reg.InsertTag({"dev1.t3", "drv", "dev1", model::BO});
    cache.InsertCache({{"dev1.t1", 0xC0, "1.5", 1700000000}, {"dev1.t2", 0x00, "a<&>\"", 1700000001}});
  }
  Env MakeEnv() {
    Env e;
    e.structure = &reg;
    e.cache = &cache;
    e.publish_write = [](model::WriteItemList) {};
    // A second a request, so subscriptions expire as they would.
    e.now = [] {
      static int64_t t = 1700000000;
      return t++;
    };
    return e;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string action = nl == std::string::npos ? in : in.substr(0, nl);
  std::string body = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  std::string reply = w->mgr.XmlTypeTask(action, body);
  pugi::xml_document doc;
  if (!doc.load_string(reply.c_str())) abort();
  return 0;
}
