// The printed form of messages, as the service logs messages it does not recognise.

#include "osc/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/log.h"

namespace osc {
namespace {

// Lays out the shortest round-trip digits: plain decimal for decimal exponents -4 to 5,
// otherwise mantissa and an exponent with a sign and at least two digits.
template <typename Float>
std::string layoutFloat(Float value) {
  // NaN and the infinities have no digits or exponent to take apart, so they leave here.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Scientific form without a precision gives the shortest digits with the exponent apart; the
  // longest double takes 24 characters, so the buffer cannot overflow and result.ec goes unread.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string sign;
  std::string_view rest = scientific;
  if (rest.front() == '-') {
    sign = "-";
    rest.remove_prefix(1);
  }
  const std::size_t e = rest.find('e');
  std::string digits;
  for (char c : rest.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(rest.substr(e + 1)).c_str());

  // 1000000 has the digit "1" and exponent 6, giving "1e+06"; 0.000015 gives "1.5e-05".
  if (exponent < -4 || exponent >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    return out + std::to_string(magnitude);
  }
  // The first digit stands at place -exponent behind the point: 0.05 has exponent -2, so one zero
  // goes before the 5.
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // The number of digits before the point. 1200 has digits "12" and exponent 3, so whole is 4 and
  // two zeros follow; 12.5 has "125" and exponent 1, so the point goes after two digits.
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Blobs show as a bare word without size or contents, and a time tag as its raw number.
std::string formatArgument(const Argument& argument) {
  struct {
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(float v) const { return formatFloat(v); }
    std::string operator()(const std::string& v) const { return base::escapeForLog(v); }
    std::string operator()(const Blob&) const { return "blob"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return formatFloat(v); }
    std::string operator()(TimeTag v) const { return std::to_string(v.value); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Nil) const { return "Nil"; }
  } visitor;
  return std::visit(visitor, argument);
}

}  // namespace

// Used for the wire by writeMessage and for the log by formatMessage. The letters must stay those
// readArgument understands; a boolean's value lives in its letter.
std::string typeTags(const Message& message) {
  struct {
    char operator()(std::int32_t) const { return 'i'; }
    char operator()(float) const { return 'f'; }
    char operator()(const std::string&) const { return 's'; }
    char operator()(const Blob&) const { return 'b'; }
    char operator()(std::int64_t) const { return 'h'; }
    char operator()(double) const { return 'd'; }
    char operator()(TimeTag) const { return 't'; }
    char operator()(bool v) const { return v ? 'T' : 'F'; }
    char operator()(Nil) const { return 'N'; }
  } visitor;
  std::string tags = ",";
  for (const Argument& argument : message.arguments) tags += std::visit(visitor, argument);
  return tags;
}

std::string formatMessage(const Message& message) {
  std::string line = base::escapeForLog(message.address) + " " + typeTags(message);
  for (const Argument& argument : message.arguments) {
    line += " ";
    line += formatArgument(argument);
  }
  return base::cutForLog(std::move(line));
}

// Kept apart from the double overload: widened to double, 0.1f would print as 0.10000000149011612.
std::string formatFloat(float value) {
  return layoutFloat(value);
}
std::string formatFloat(double value) {
  return layoutFloat(value);
}

}  // namespace osc
