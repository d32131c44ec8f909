/*
 * Parses command-line options into variables and builds the usage text and the errors about them.
 * Registration files each option under its name with a pointer to its variable, and Parse writes
 * straight through those pointers, so options must be registered before Parse runs. String, Int64
 * and Bool first create the variable inside the set, then register it just like a caller's own.
 * parseOrReport turns the result of Parse into printed text and an exit status.
 */
#include "flags/flags.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/log.h"
#include "flags/integer.h"

namespace flags {
namespace {

struct Option {
  // The alternative held doubles as the option's type: typeWord and Parse both branch on it, so a
  // further alternative needs handling in both.
  std::variant<std::string*, std::int64_t*, bool*> target;  // what Parse writes
  std::string defaultText;  // as the usage text shows it; empty means no default shown
  std::string help;
};

std::string indentHelp(const std::string& help) {
  std::string out;
  for (char c : help) {
    out.push_back(c);
    // Continuation lines get the same indent that Usage puts before the first line of help.
    if (c == '\n') out += "    \t";
  }
  return out;
}

std::optional<bool> readBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A bool gets no type word, as it never takes the next argument for its value.
const char* typeWord(const Option& option) {
  if (std::holds_alternative<std::string*>(option.target)) return " string";
  if (std::holds_alternative<std::int64_t*>(option.target)) return " int";
  return "";
}

}  // namespace

struct FlagSet::Impl {
  std::string program;
  std::map<std::string, Option> options;  // ordered by the bytes of the name, as usage lists them
  // The variables of the options the set holds itself; a deque never moves its elements.
  std::deque<std::variant<std::string, std::int64_t, bool>> held;

  // A name registered twice throws instead of silently leaving one of the two variables unbound.
  void add(const std::string& name, Option option) {
    if (!options.emplace(name, std::move(option)).second) {
      throw std::logic_error("flag redefined: " + name);
    }
  }

  // T has to be exactly one of the types in held, because std::get selects the element by type.
  template <typename T>
  T& hold(T value) {
    return std::get<T>(held.emplace_back(std::move(value)));
  }
};

FlagSet::FlagSet(std::string program) : impl_(std::make_unique<Impl>()) {
  impl_->program = std::move(program);
}

FlagSet::~FlagSet() = default;

void FlagSet::StringVar(const std::string& name, std::string& target, const std::string& help) {
  // The default is turned into text at registration, so the usage text still shows it after Parse
  // has overwritten the variable. An empty string shows no default, nor do a zero or a false in
  // the methods below.
  impl_->add(name, {&target, target.empty() ? "" : quote(target), help});
}

void FlagSet::Int64Var(const std::string& name, std::int64_t& target, const std::string& help) {
  impl_->add(name, {&target, target == 0 ? "" : std::to_string(target), help});
}

void FlagSet::BoolVar(const std::string& name, bool& target, const std::string& help) {
  impl_->add(name, {&target, target ? "true" : "", help});
}

std::string& FlagSet::String(const std::string& name, const std::string& value,
                             const std::string& help) {
  std::string& target = impl_->hold(value);
  StringVar(name, target, help);
  return target;
}

std::int64_t& FlagSet::Int64(const std::string& name, std::int64_t value, const std::string& help) {
  std::int64_t& target = impl_->hold(value);
  Int64Var(name, target, help);
  return target;
}

bool& FlagSet::Bool(const std::string& name, bool value, const std::string& help) {
  bool& target = impl_->hold(value);
  BoolVar(name, target, help);
  return target;
}

// Each option is written as soon as it is read, so an error or a help request leaves the options
// before it already set. An option given twice keeps its last value.
ParseResult FlagSet::Parse(const std::vector<std::string>& arguments) {
  const auto fail = [](std::string message) { return ParseResult{Outcome::error, message}; };
  const auto unexpected = [&](const std::string& argument) {
    return fail("unexpected argument " + quote(argument) + ": options begin with \"-\"");
  };
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    // There are no positional arguments: a stray word is a mistake (a missing option name,
    // say), and ignoring it would leave the service running on settings nobody meant.
    if (argument.size() < 2 || argument[0] != '-') return unexpected(argument);
    std::size_t hyphens = 1;
    if (argument[1] == '-') {
      hyphens = 2;
      if (argument.size() == 2) {  // "--" ends the options
        // Since no positional arguments exist, "--" is accepted only as the last argument.
        if (next + 1 < arguments.size()) return unexpected(arguments[next + 1]);
        break;
      }
    }
    std::string name = argument.substr(hyphens);
    // Refuses forms that leave no usable name, such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + argument);
    }
    // From here next points past the option, at the argument a string or integer option may claim
    // as its value.
    ++next;

    bool hasValue = false;
    std::string value;
    // Only the first "=" separates: "-name=a=b" gives the value "a=b". With "-name=" the value is
    // empty but present, so the next argument is not taken.
    if (const std::size_t equals = name.find('=', 1); equals != std::string::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    const auto found = impl_->options.find(name);
    if (found == impl_->options.end()) {
      // Help is answered only after the lookup fails, so a program may register "h" or "help" as
      // options of its own.
      if (name == "h" || name == "help") return {Outcome::help, {}};
      return fail("flag provided but not defined: -" + name);
    }
    Option& option = found->second;
    if (auto* const* flag = std::get_if<bool*>(&option.target)) {
      // The bare name means true, while "-name=" passes an empty text to readBool and is refused.
      const std::optional<bool> read = hasValue ? readBool(value) : true;
      if (!read) return fail(invalidValue(name, value, "parse error"));
      **flag = *read;
      continue;
    }
    if (!hasValue) {
      if (next == arguments.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as it stands, even with a leading hyphen: "-n -5" gives n the
      // value -5.
      value = arguments[next++];
    }

    if (auto* const* text = std::get_if<std::string*>(&option.target)) {
      **text = value;
      continue;
    }
    const auto read = detail::readInt64(value);
    if (const auto* error = std::get_if<detail::IntegerError>(&read)) {
      const char* reason =
          *error == detail::IntegerError::range ? "value out of range" : "parse error";
      return fail(invalidValue(name, value, reason));
    }
    *std::get<std::int64_t*>(option.target) = std::get<std::int64_t>(read);
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + impl_->program + ":\n";
  for (const auto& [name, option] : impl_->options) {
    out += "  -" + name + typeWord(option) + "\n    \t" + indentHelp(option.help);
    if (!option.defaultText.empty()) out += " (default " + option.defaultText + ")";
    out += "\n";
  }
  return out;
}

std::optional<int> parseOrReport(FlagSet& set, const std::vector<std::string>& arguments,
                                 std::string_view errorPrefix) {
  const ParseResult result = set.Parse(arguments);
  if (result.outcome == Outcome::ok) return std::nullopt;
  std::string usage = set.Usage();
  // Usage ends in a line break even without options, so there is one to remove.
  usage.pop_back();  // printErrorLine ends the last line
  if (result.outcome == Outcome::help) {
    base::printErrorLine(usage);
    return 0;
  }
  base::printErrorLine(std::string(errorPrefix) + result.error + "\n" + usage);
  return 2;
}

}  // namespace flags
