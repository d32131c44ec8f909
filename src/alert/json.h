// The alert record and its JSON form, byte for byte what subscribers parse.
#pragma once

#include <string>
#include <string_view>

namespace alert {

// How urgent an alert is; its JSON says "warning" or "error".
enum class Level { warning, error };

// "warning" or "error".
std::string_view levelText(Level level);

// What every alert of the service names as its component.
inline constexpr char kComponent[] = "audio/backuprecorder";

struct Alert {
  Level level = Level::warning;
  std::string message;    // alert texts joined by " | "
  std::string component;  // kComponent, for every alert the service sends
};

// The JSON form: {"level":...,"msg":...,"component":...}, no white space.
std::string marshalAlert(const Alert& alert);

// A text as a JSON string, quotes included, escaped as in the alert.
std::string quoteJSON(std::string_view text);

}  // namespace alert
