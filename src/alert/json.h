// The alert record and its JSON form, byte for byte what subscribers parse.
#pragma once

#include <string>
#include <string_view>

namespace alert {

struct MQTTAlert {
  std::string Level;      // "warning" or "error"
  std::string Message;    // alert texts joined by " | "
  std::string Component;  // always "audio/backuprecorder"
};

// The JSON form: {"level":...,"msg":...,"component":...}, no white space.
std::string marshalMQTTAlert(const MQTTAlert& alert);

// A text as a JSON string, quotes included, escaped as in the alert.
std::string quoteJSON(std::string_view text);

}  // namespace alert
