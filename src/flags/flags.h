// The command-line option parser: text, integer and boolean options, one or two leading hyphens,
// "=" or next-argument values, environment variables that stand for options, a usage text and
// the error messages users see.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class Outcome { ok, help, error };

struct ParseResult {
  Outcome outcome = Outcome::ok;
  std::string error;  // the one-line message when outcome is error
};

// Environment variables by name.
using Environment = std::map<std::string, std::string>;

// The process's own environment; of a name given twice, the first, as getenv finds it.
Environment processEnvironment();

class FlagSet {
 public:
  explicit FlagSet(std::string program);
  ~FlagSet();

  // Environment variables that begin with `prefix` are the set's own: each stands for the
  // option registered with it, and any other is refused like an unknown option. Without a
  // prefix the set reads no environment. Call it before registering an option's variable.
  void setVariablePrefix(std::string prefix);

  // Options bound to the caller's variables, which must outlive the set: parse writes them,
  // and their values now are the defaults the usage text shows. An option with a `variable`
  // (which begins with the set's prefix) takes its value from it when the command line does
  // not give the option.
  void bindString(const std::string& name, std::string& target, const std::string& help,
                  const std::string& variable = "");
  void bindInt64(const std::string& name, std::int64_t& target, const std::string& help,
                 const std::string& variable = "");
  // Set by the name alone or by "=true", cleared by "=false" (also 1, t, T, TRUE, True and
  // their opposites); never takes the next argument as its value.
  void bindBool(const std::string& name, bool& target, const std::string& help,
                const std::string& variable = "");

  // A name the option's variable once had: read as that variable where it is not set (both
  // set to different values is an error), and listed among the variables in the usage, with
  // a line that says whose former name it is.
  void addFormerVariable(const std::string& name, const std::string& variable);

  // A boolean option that asks for an answer alone (-version): when the command line sets it,
  // the environment is not read, so that the answer comes whatever a settings file holds.
  void answersAlone(const std::string& name);

  // Options whose variables the set holds. The returned references stay valid for the life
  // of the set; parse writes them.
  std::string& addString(const std::string& name, const std::string& value,
                         const std::string& help);
  std::int64_t& addInt64(const std::string& name, std::int64_t value, const std::string& help);
  bool& addBool(const std::string& name, bool value, const std::string& help);

  // Parses the arguments that follow the program name, then the set's variables in
  // `environment`, in byte order of their names: an option given on the command line wins
  // over its variable, and a variable set, also to nothing, over the default. A variable's
  // value is read as the option's value after "=" would be, and refused in the same words.
  // The command line's errors and a help request come first.
  ParseResult parse(const std::vector<std::string>& arguments, const Environment& environment = {});

  // "Usage of PROGRAM:" and two lines per option, in byte order of the names; then, when
  // options have variables, the rule of the environment and each variable beside its option.
  std::string usage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses and, on a help request or an error, writes the message and the usage text to
// standard error and returns the exit status, 0 or 2; nullopt when the program goes on. With
// an `errorPrefix` (a journal's level) an error is that one line alone, so that the line
// naming the problem is the last the service manager shows.
std::optional<int> parseOrReport(FlagSet& set, const std::vector<std::string>& arguments,
                                 const Environment& environment = {},
                                 std::string_view errorPrefix = "");

// `text` in double quotes, with backslash escapes for quotes, backslashes, invalid UTF-8
// bytes and characters that do not print: the form of values in the error messages.
std::string quote(std::string_view text);

// "invalid value "VALUE" for flag -NAME: REASON": the one form of a refused value, from the
// parser and from the checks a program makes of the values after it. A long value is cut.
std::string invalidValue(std::string_view name, std::string_view value, std::string_view reason);

}  // namespace flags
