// Time tags are NTP time: seconds since 1900 in the upper 32 bits, the fraction below.

#include "osc/timetag.h"

namespace osc {
namespace {

constexpr std::int64_t secondsFrom1900To1970 = 2208988800;

}  // namespace

std::chrono::nanoseconds timeTagDelay(TimeTag tag, std::chrono::system_clock::time_point now) {
  if (tag.value == 0 || tag.value == 1) return std::chrono::nanoseconds::zero();
  const auto seconds = static_cast<std::int64_t>(tag.value >> 32) - secondsFrom1900To1970;
  const auto nanoseconds =
      static_cast<std::int64_t>(((tag.value & 0xffffffffu) * 1'000'000'000ull) >> 32);
  const auto due = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
  if (due <= now) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
}

TimeTag timeTagFromTime(std::chrono::system_clock::time_point t) {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto nanoseconds = static_cast<std::uint64_t>((sinceEpoch - seconds).count());
  // Rounded up, so that reading the tag back (which truncates) gives the same nanosecond.
  std::uint64_t fraction = ((nanoseconds << 32) + 999'999'999) / 1'000'000'000;
  const std::int64_t ntpSeconds = seconds.count() + secondsFrom1900To1970;
  if (ntpSeconds < 0) return TimeTag{1};
  return TimeTag{(static_cast<std::uint64_t>(ntpSeconds) << 32) | fraction};
}

}  // namespace osc
