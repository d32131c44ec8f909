// The one shape of a fallible call's outcome.
#pragma once

#include <string>
#include <system_error>

#include <boost/system/result.hpp>

namespace base {

// A value, or the error code that says why there is none. Result<> (void) for a call that
// only succeeds or fails.
template <class T = void>
using Result = boost::system::result<T, std::error_code>;

// A check's verdict: passes, or the problem in a person's words, as the line that names it
// will say it.
using Verdict = boost::system::result<void, std::string>;

// The outcome an error code says: success when it holds no error.
inline Result<> resultOf(const std::error_code& error) {
  if (error) return error;
  return {};
}

}  // namespace base
