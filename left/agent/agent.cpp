#include "left/agent/agent.h"

namespace left::agent {

// The collection side is not wired yet: nothing is read and nothing starts.
void Start(std::stop_token, std::shared_ptr<utils::sqldb::DB>) {}

}  // namespace left::agent
