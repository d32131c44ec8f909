#include "base/trouble.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using Said = std::vector<std::pair<base::Level, std::string>>;

// A reporter whose lines are collected, and a clock the test moves.
struct Reporter {
  testing_support::ManualClock clock;
  Said said;
  base::Trouble trouble{clock, [this](base::Level level, std::string_view line) {
                          said.emplace_back(level, line);
                        }};
  int built = 0;

  // What one call printed.
  Said goesOn(std::optional<std::string_view> reason = std::nullopt) {
    return collect([&] {
      trouble.goesOn([&] { return "failing" + std::string(reason ? ": " : "") +
                                  std::string(reason.value_or("")); }, reason);
    });
  }
  Said over() {
    return collect([&] {
      trouble.over([&] {
        ++built;
        return std::string("recovered");
      });
    });
  }
  Said tell(std::string_view line) {
    return collect([&] { trouble.tell(line); });
  }
  template <typename F>
  Said collect(F call) {
    said.clear();
    call();
    return said;
  }
};

const auto warning = base::Level::warning;
const auto notice = base::Level::notice;

// The console's requests that cannot be sent: one reason throughout, paced by time alone.
TEST(Trouble, OneLineWhenItStartsThenOnceAMinuteAndOneWhenItEnds) {
  Reporter r;
  EXPECT_EQ(r.over(), Said{});  // working from the start says nothing
  EXPECT_EQ(r.built, 0);        // and builds no line
  EXPECT_EQ(r.goesOn(), (Said{{warning, "failing"}}));
  r.clock.advance(60s - 1ns);
  EXPECT_EQ(r.goesOn(), Said{});
  r.clock.advance(1ns);
  EXPECT_EQ(r.goesOn(), (Said{{warning, "failing"}}));
  r.clock.advance(1s);
  EXPECT_EQ(r.over(), (Said{{notice, "recovered"}}));
  EXPECT_EQ(r.over(), Said{});
  // Trouble that comes back is told at once, not a minute after the last line.
  EXPECT_EQ(r.goesOn(), (Said{{warning, "failing"}}));
}

// The broker's failed attempts: a new reason is told at once, the same one once a minute.
TEST(Trouble, ANewReasonIsToldAtOnce) {
  Reporter r;
  EXPECT_EQ(r.goesOn("refused"), (Said{{warning, "failing: refused"}}));
  r.clock.advance(30s);
  EXPECT_EQ(r.goesOn("refused"), Said{});
  EXPECT_EQ(r.goesOn("timed out"), (Said{{warning, "failing: timed out"}}));
  // The minute starts again with the new reason's line.
  r.clock.advance(59s);
  EXPECT_EQ(r.goesOn("timed out"), Said{});
  EXPECT_EQ(r.goesOn("refused"), (Said{{warning, "failing: refused"}}));
  r.clock.advance(60s);
  EXPECT_EQ(r.goesOn("refused"), (Said{{warning, "failing: refused"}}));
  EXPECT_EQ(r.over(), (Said{{notice, "recovered"}}));
}

// A connection that was up and is lost: told whatever the pace, the next failure told too even
// with the reason last told a moment ago, and the recovery told although no failure was.
TEST(Trouble, ALineToldAtOnceStartsTheTroubleAfresh) {
  Reporter r;
  EXPECT_EQ(r.goesOn("refused"), (Said{{warning, "failing: refused"}}));
  EXPECT_EQ(r.over(), (Said{{notice, "recovered"}}));
  EXPECT_EQ(r.tell("lost"), (Said{{warning, "lost"}}));
  EXPECT_EQ(r.tell("lost"), (Said{{warning, "lost"}}));
  EXPECT_EQ(r.goesOn("refused"), (Said{{warning, "failing: refused"}}));
  EXPECT_EQ(r.goesOn("refused"), Said{});
  EXPECT_EQ(r.tell("lost"), (Said{{warning, "lost"}}));
  EXPECT_EQ(r.goesOn("refused"), (Said{{warning, "failing: refused"}}));

  Reporter lostOnly;
  lostOnly.tell("lost");
  EXPECT_EQ(lostOnly.over(), (Said{{notice, "recovered"}}));
  EXPECT_EQ(lostOnly.over(), Said{});
}

}  // namespace
