#include "right/links/links.h"

namespace right::links {

// No bridge is built yet: nothing is read and nothing starts.
void Start(std::stop_token, std::shared_ptr<utils::sqldb::DB>) {}

}  // namespace right::links
