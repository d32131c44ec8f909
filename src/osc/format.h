// The printed form of a message: address, type tags, then each argument's value.
#pragma once

#include <string>

#include "osc/types.h"

namespace osc {

// "," and one tag letter per argument, as on the wire: ",sf".
std::string typeTags(const Message& message);

// "/a/b ,sf x 0.5": the address and text arguments escaped for the log, and a form longer
// than the log keeps whole cut with a note of how much was left out.
std::string formatMessage(const Message& message);

// Shortest digits that read back at the value's own width; exponent form (1e+06) when the
// decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string formatFloat(float value);
std::string formatFloat(double value);

}  // namespace osc
