/*
 * Checks that Start does nothing with no dispatcher or with a cleared one, and that a registered
 * dispatcher is called exactly once with the very same database handle and an unstopped token.
 */
#include "right/agent/agent.h"

#include <gtest/gtest.h>

namespace right::agent {
namespace {

TEST(Agent, StartsNothingWithoutADispatcherAndHandsOverTheDatabase) {
  auto db = utils::sqldb::DB::OpenReadOnly("/nonexistent/t.db");
  std::stop_source ctx;
  Start(ctx.get_token(), db);  // nothing registered: nothing happens

  int calls = 0;
  SetOutputDispatcher([&](std::stop_token st, const std::shared_ptr<utils::sqldb::DB>& got) {
    ++calls;
    EXPECT_EQ(got, db);
    EXPECT_FALSE(st.stop_requested());
  });
  Start(ctx.get_token(), db);
  EXPECT_EQ(calls, 1);
  SetOutputDispatcher(nullptr);
  Start(ctx.get_token(), db);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace right::agent
