/*
 * Checks how base::LineSink wraps callables of two shapes, one that takes the line alone and one
 * that takes the level before it. Both are called with and without a level, and a second test
 * checks that a sink made from an empty function tests false.
 */
#include "base/line_sink.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LineSink, LevelBlindSinksTakeEveryLineAndLevelledOnesSeeTheLevel) {
  std::vector<std::string> plain;
  const base::LineSink blind = [&](std::string_view line) { plain.emplace_back(line); };
  blind("one");
  blind("two", base::Level::err);
  EXPECT_EQ(plain, (std::vector<std::string>{"one", "two"}));

  std::vector<std::pair<base::Level, std::string>> seen;
  const base::LineSink levelled = [&](base::Level level, std::string_view line) {
    seen.emplace_back(level, line);
  };
  // A call without a level reaches the callable as Level::info.
  levelled("routine");
  levelled("lost", base::Level::warning);
  EXPECT_EQ(seen, (std::vector<std::pair<base::Level, std::string>>{
                      {base::Level::info, "routine"}, {base::Level::warning, "lost"}}));
}

// "None given" must stay visible through the conversion, or the service would print nowhere.
TEST(LineSink, AnEmptyFunctionGivesAnEmptySink) {
  EXPECT_FALSE(base::LineSink());
  EXPECT_FALSE(base::LineSink(std::function<void(std::string_view)>()));
  EXPECT_FALSE(base::LineSink(std::function<void(base::Level, std::string_view)>()));
  EXPECT_TRUE(base::LineSink([](std::string_view) {}));
}

}  // namespace
