#include "mqtt/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Consultations at given offsets from an arbitrary origin, with the pause each must give.
struct Step {
  milliseconds at;
  milliseconds pause;
};

void expectPauses(Backoff schedule, const std::vector<Step>& steps) {
  const auto origin = std::chrono::steady_clock::time_point{} + 1000h;
  for (const auto& step : steps) {
    EXPECT_EQ(schedule.next(origin + step.at), step.pause)
        << "consulted at " << step.at.count() << " ms";
  }
}

TEST(LossBackoff, IsolatedLossesReconnectAtOnce) {
  // Each loss comes long after the previous one: always a fresh start.
  expectPauses(lossBackoff(), {{0ms, 0ms}, {7s, 0ms}, {20s, 0ms}, {3600s, 0ms}});
}

TEST(LossBackoff, LossSoonAfterLossGrowsFromOneSecond) {
  // The quiet spell that restarts it is more than the last pause plus 6 s.
  expectPauses(lossBackoff(), {
                                  {0s, 0s},
                                  {6s, 1s},    // 6 s after a pause of 0: not more than 0 + 6
                                  {13s, 2s},   // 7 s after a pause of 1 s: within 1 + 6
                                  {21s, 4s},   // 8 s: within 2 + 6
                                  {31s, 8s},   // 10 s: within 4 + 6
                                  {45s, 16s},  // 14 s: within 8 + 6
                                  {68s, 0s},   // 23 s: more than 16 + 6, starts over
                                  {69s, 1s},
                              });
}

TEST(LossBackoff, WindowBoundaryIsExclusive) {
  expectPauses(lossBackoff(), {{0ms, 0ms}, {6000ms, 1000ms}});
  expectPauses(lossBackoff(), {{0ms, 0ms}, {6001ms, 0ms}});
}

TEST(RetryBackoff, DoublesUpToTheCap) {
  // Attempts that fail at once: each consultation follows the previous pause closely.
  std::vector<Step> steps;
  milliseconds at = 0ms;
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s, 600s}) {
    steps.push_back({at, pause});
    at += pause + 100ms;  // the pause, then an attempt of 100 ms
  }
  expectPauses(retryBackoff(), steps);
}

TEST(RetryBackoff, SlowAttemptsStillGrowButAQuietSpellRestarts) {
  // A host that does not answer takes 5 s per attempt: 1 + 5 is within 1 + 10.
  expectPauses(retryBackoff(), {
                                   {0s, 1s},
                                   {6s, 2s},
                                   {13s, 4s},
                                   {30s, 1s},  // 17 s after a pause of 4 s: more than 4 + 10
                                   {41s, 2s},  // 11 s after 1 s: not more than 1 + 10
                               });
}

TEST(RetryBackoff, CapFollowsTheOption) {
  expectPauses(retryBackoff(3s), {{0s, 1s}, {1s, 2s}, {3s, 3s}, {6s, 3s}});
}

}  // namespace
}  // namespace mqtt
