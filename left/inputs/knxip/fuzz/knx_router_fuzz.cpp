// Datagrams as the router socket receives them, through the routing client
// and the group router's filter, and every group telegram decoded by a few
// datapoint types as the input would. The input is a list of datagrams, each
// a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <future>

#include "left/inputs/knxip/dpt/dpt.h"
#include "left/inputs/knxip/router.h"
#include "left/inputs/knxip/test_support.h"

namespace knxip = left::inputs::knxip;

namespace {

struct World {
  World() : log(), loop(), socket(std::make_shared<knxip::testing::FakeSocket>(loop.Executor())) {
    group = knxip::GroupRouter::NewGroupRouter(socket, knxip::RouterConfig{4, 0, false, std::chrono::milliseconds(0)}, 64)
                .router;
  }
  void Settle() {
    std::promise<void> done;
    boost::asio::post(socket->Strand(), [&] { done.set_value(); });
    done.get_future().wait();
  }
  knxip::testing::LogSink log;
  knxip::testing::TestLoop loop;
  std::shared_ptr<knxip::testing::FakeSocket> socket;
  std::shared_ptr<knxip::GroupRouter> group;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  size_t i = 0;
  while (i < size) {
    size_t n = data[i++];
    if (n > size - i) n = size - i;
    w->socket->Inject(std::vector<uint8_t>(data + i, data + i + n));
    i += n;
  }
  w->Settle();
  while (auto ev = w->group->TryReceive()) {
    for (const char* type : {"1.x", "9.001", "7.x", "16.001", "232.x"}) {
      auto codec = knxip::dpt::Produce(type);
      (void)codec->Unpack(ev->Data);
    }
  }
  // Only one input's lines and re-sent frames are kept: memory stays flat.
  w->log.Clear();
  w->socket->ClearSent();
  return 0;
}
