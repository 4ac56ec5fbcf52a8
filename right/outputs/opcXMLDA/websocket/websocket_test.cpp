#include "right/outputs/opcXMLDA/websocket/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "leftcache/structure/structure.h"
#include "tests/support/fakeleftcache.h"

namespace right::outputs::opcXMLDA::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The view behind a listener of its own on loopback: each connection's
// upgrade request is read and handed to the view on the connection's strand,
// as the OPC XML-DA server does.
struct View {
  std::unique_ptr<leftcache::IStructure> reg = leftcache::structure::NewStructure();
  testsupport::FakeCache cache;
  std::ostringstream results;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<Server> srv;
  std::thread loop;

  View() {
    Settings s;
    s.cache = &cache;
    s.structure = reg.get();
    s.publish_write = [](model::WriteItemList) {};
    s.results = &results;
    srv = std::make_shared<Server>(s);
    Accept();
    loop = std::thread([this] { ioc.run(); });
  }
  ~View() {
    srv->Stop();
    asio::post(ioc, [this] { acceptor.close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ioc.stop();
    loop.join();
  }
  int Port() const { return acceptor.local_endpoint().port(); }

  void Accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(*stream, *buf, *req, [this, stream, buf, req](beast::error_code ec, size_t) {
        if (!ec) srv->Websocket(std::move(*stream), std::move(*req));
      });
      Accept();
    });
  }
};

struct Client {
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws{ioc};

  explicit Client(int port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/");
  }
  std::string Ask(const std::string& text) {
    ws.write(asio::buffer(text));
    return Next();
  }
  std::string Next() {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
};

// A read names a thousand ids no tag has: the answer is what the cache
// holds of them, exactly as before, while the client keeps for its pushes
// only the ids that can ever have a record (the registry's, and one the
// cache holds that the registry does not know). Asking again keeps nothing
// more, and the pushes of the kept ids still come.
TEST(OpcXmlDaWebSocketIds, UnknownIdsAreNotKept) {
  View v;
  v.reg->InsertTag({"dev1.t1", "drv", "dev1", model::AV});
  v.reg->InsertTag({"dev1.t3", "drv", "dev1", model::BO});
  v.cache.InsertCache({{"dev1.t1", 0xC0, "1.5", 10}, {"sys.made", 0xC0, "on", 11}});

  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("nowhere.t" + std::to_string(i));
  ids.insert(ids.begin() + 500, {"dev1.t3", "sys.made", "dev1.t1"});
  const std::string read = R"({"type":"read","ids":)" + nlohmann::json(ids).dump() + "}";

  Client c(v.Port());
  const std::string answer = R"({"code":200,"data":[{"id":"sys.made","status":"Good","val":"on","timestamp":11},)"
                             R"({"id":"dev1.t1","status":"Good","val":"1.5","timestamp":10}],"message":""})";
  EXPECT_EQ(c.Ask(read), answer);
  EXPECT_EQ(v.srv->HeldIds(), 3u);
  EXPECT_EQ(c.Ask(read), answer);
  EXPECT_EQ(v.srv->HeldIds(), 3u);

  v.srv->Collect({{"dev1.t3", 0xC0, "5", 2}, {"dev1.t2", 0xC0, "9", 3}, {"sys.made", 0xC0, "off", 4}});
  EXPECT_EQ(c.Next(), R"({"code":200,"data":[{"id":"dev1.t3","status":"Good","val":"5","timestamp":2},)"
                      R"({"id":"sys.made","status":"Good","val":"off","timestamp":4}],"message":""})");
}

}  // namespace
}  // namespace right::outputs::opcXMLDA::websocket
