// Where whole log lines go, each with the level a reader filters on.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// The syslog levels the service's lines carry; the numbers are syslog's own.
enum class Level { err = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Takes one whole log line without its line break, and its level; the service's standard
// output, a collector in tests. A sink that does not care for levels converts to it.
class LineSink {
 public:
  LineSink() = default;
  LineSink(std::nullptr_t) {}

  template <typename F>
  requires std::invocable<F&, Level, std::string_view> LineSink(F sink) : sink_(std::move(sink)) {}

  template <typename F>
  requires(std::invocable<F&, std::string_view> && !std::invocable<F&, Level, std::string_view>)
      LineSink(F sink) {
    // An empty function stays an empty sink, so that "none given" can still be told.
    if constexpr (std::is_pointer_v<F> ||
                  std::is_same_v<F, std::function<void(std::string_view)>>) {
      if (!sink) return;
    }
    sink_ = [sink = std::move(sink)](Level, std::string_view line) mutable { sink(line); };
  }

  void operator()(std::string_view line, Level level = Level::info) const { sink_(level, line); }

  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  std::function<void(Level level, std::string_view line)> sink_;
};

}  // namespace base
