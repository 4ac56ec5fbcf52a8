#include "left/agent/agent.h"

#include "left/agent/collector.h"

namespace left::agent {

// The collection side is not wired to the cache, the converter and the
// stages yet: nothing is read and nothing starts.
void Start(std::stop_token, std::shared_ptr<utils::sqldb::DB>) {}

}  // namespace left::agent
