#include "game_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "fakes/game.h"
#include "fakes/plugin_module.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// A job that finds the game thread stuck past its poster's patience never
// runs later: what it would change may be read by then.
TEST(GameLoop, AJobNotStartedWithinItsWaitNeverRuns) {
  const auto game = fakes::Game::load(fakes::game_directory());
  ASSERT_TRUE(game) << game.error();
  GameLoop loop(*game, 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto stuck = loop.post([released] { released.wait(); });
  std::atomic<bool> ran{false};
  const auto late = loop.post([&ran] { ran = true; });
  EXPECT_FALSE(late->wait_for(20ms));
  release.set_value();
  EXPECT_TRUE(stuck->wait_for(30s));
  loop.run([] {});  // the jobs before it have had their turn
  EXPECT_FALSE(ran);

  const auto prompt = loop.post([&ran] { ran = true; });
  EXPECT_TRUE(prompt->wait_for(30s));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace sim
