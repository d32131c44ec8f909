#include "flags/flags.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "flags/integer.h"

namespace flags {
namespace {

struct Option {
  std::variant<std::string*, std::int64_t*, bool*> target;  // what parse writes
  std::string defaultText;  // as the usage text shows it; empty means no default shown
  std::string help;
  std::string variable;  // the environment variable that stands for it; empty: none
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

// Writes the option's value as given after "=", from the command line or the environment;
// the refusal when it does not read.
std::optional<std::string> assign(const Option& option, const std::string& name,
                                  const std::string& value) {
  if (auto* const* flag = std::get_if<bool*>(&option.target)) {
    const std::optional<bool> read = readBool(value);
    if (!read) return invalidValue(name, value, "parse error");
    **flag = *read;
    return std::nullopt;
  }
  if (auto* const* text = std::get_if<std::string*>(&option.target)) {
    **text = value;
    return std::nullopt;
  }
  const auto read = detail::readInt64(value);
  if (const auto* error = std::get_if<detail::IntegerError>(&read)) {
    return invalidValue(
        name, value, *error == detail::IntegerError::range ? "value out of range" : "parse error");
  }
  *std::get<std::int64_t*>(option.target) = std::get<std::int64_t>(read);
  return std::nullopt;
}

}  // namespace

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

struct FlagSet::Impl {
  std::string program;
  std::map<std::string, Option> options;  // ordered by the bytes of the name, as usage lists them
  // The variables of the options the set holds itself; a deque never moves its elements.
  std::deque<std::variant<std::string, std::int64_t, bool>> held;
  std::string variablePrefix;
  std::vector<std::string> answersAlone;                // options that leave the environment unread
  std::map<std::string, std::string> optionOfVariable;  // in byte order, as usage lists them
  // Names an option's variable once had, which settings files written for them still hold.
  std::map<std::string, std::string> optionOfFormerVariable;

  void add(const std::string& name, Option option) {
    const std::string variable = option.variable;
    if (!variable.empty()) {
      if (variablePrefix.empty() || !variable.starts_with(variablePrefix) ||
          variable == variablePrefix) {
        throw std::logic_error("variable outside the prefix: " + variable);
      }
      if (!optionOfVariable.emplace(variable, name).second) {
        throw std::logic_error("variable redefined: " + variable);
      }
    }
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

void FlagSet::setVariablePrefix(std::string prefix) {
  impl_->variablePrefix = std::move(prefix);
}

void FlagSet::bindString(const std::string& name, std::string& target, const std::string& help,
                         const std::string& variable) {
  impl_->add(name, {&target, target.empty() ? "" : quote(target), help, variable});
}

void FlagSet::bindInt64(const std::string& name, std::int64_t& target, const std::string& help,
                        const std::string& variable) {
  impl_->add(name, {&target, target == 0 ? "" : std::to_string(target), help, variable});
}

void FlagSet::addFormerVariable(const std::string& name, const std::string& variable) {
  if (!impl_->options.contains(name)) throw std::logic_error("no such flag: " + name);
  if (impl_->optionOfVariable.contains(variable) ||
      !impl_->optionOfFormerVariable.emplace(variable, name).second) {
    throw std::logic_error("variable redefined: " + variable);
  }
}

void FlagSet::answersAlone(const std::string& name) {
  impl_->answersAlone.push_back(name);
}

void FlagSet::bindBool(const std::string& name, bool& target, const std::string& help,
                       const std::string& variable) {
  impl_->add(name, {&target, target ? "true" : "", help, variable});
}

std::string& FlagSet::addString(const std::string& name, const std::string& value,
                                const std::string& help) {
  std::string& target = impl_->hold(value);
  bindString(name, target, help);
  return target;
}

std::int64_t& FlagSet::addInt64(const std::string& name, std::int64_t value,
                                const std::string& help) {
  std::int64_t& target = impl_->hold(value);
  bindInt64(name, target, help);
  return target;
}

bool& FlagSet::addBool(const std::string& name, bool value, const std::string& help) {
  bool& target = impl_->hold(value);
  bindBool(name, target, help);
  return target;
}

ParseResult FlagSet::parse(const std::vector<std::string>& arguments,
                           const Environment& environment) {
  const auto fail = [](std::string message) { return ParseResult{Outcome::error, message}; };
  const auto unexpected = [&](const std::string& argument) {
    return fail("unexpected argument " + quote(argument) + ": options begin with \"-\"");
  };
  std::set<std::string> given;  // the options the command line sets, which their variables do not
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
        if (next + 1 < arguments.size()) return unexpected(arguments[next + 1]);
        break;
      }
    }
    std::string name = argument.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + argument);
    }
    ++next;

    bool hasValue = false;
    std::string value;
    if (const std::size_t equals = name.find('=', 1); equals != std::string::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    const auto found = impl_->options.find(name);
    if (found == impl_->options.end()) {
      if (name == "h" || name == "help") return {Outcome::help, {}};
      return fail("flag provided but not defined: -" + name);
    }
    const Option& option = found->second;
    given.insert(name);
    if (std::holds_alternative<bool*>(option.target) && !hasValue) {
      *std::get<bool*>(option.target) = true;
      continue;
    }
    if (!hasValue) {
      if (next == arguments.size()) return fail("flag needs an argument: -" + name);
      value = arguments[next++];
    }
    if (auto refused = assign(option, name, value)) return fail(std::move(*refused));
  }

  if (impl_->variablePrefix.empty()) return {};
  for (const std::string& name : impl_->answersAlone) {
    const Option& option = impl_->options.at(name);
    if (given.contains(name) && std::holds_alternative<bool*>(option.target) &&
        *std::get<bool*>(option.target))
      return {};
  }
  for (const auto& [variable, value] : environment) {
    if (!variable.starts_with(impl_->variablePrefix)) continue;
    const auto found = impl_->optionOfVariable.find(variable);
    const auto former = impl_->optionOfFormerVariable.find(variable);
    // A misspelt variable would leave its setting at the default without a word.
    if (found == impl_->optionOfVariable.end() && former == impl_->optionOfFormerVariable.end()) {
      return fail("environment variable provided but not defined: " + base::escapeForLog(variable));
    }
    const std::string& name =
        found != impl_->optionOfVariable.end() ? found->second : former->second;
    if (found == impl_->optionOfVariable.end()) {
      // The former name counts where the current one is not set; both, saying different
      // things, leave no way to tell which was meant. Neither value is printed: it may be a
      // password.
      const std::string& current = impl_->options.at(name).variable;
      if (const auto now = environment.find(current); now != environment.end()) {
        if (now->second == value) continue;
        return fail("environment variables " + current + " and " + variable +
                    " (its former name) are both set, to different values");
      }
    }
    if (given.contains(name)) continue;
    if (auto refused = assign(impl_->options.at(name), name, value)) {
      return fail(std::move(*refused));
    }
  }
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + impl_->program + ":\n";
  for (const auto& [name, option] : impl_->options) {
    out += "  -" + name + typeWord(option) + "\n    \t" + indentHelp(option.help);
    if (!option.defaultText.empty()) out += " (default " + option.defaultText + ")";
    out += "\n";
  }
  if (impl_->optionOfVariable.empty()) return out;
  out +=
      "Environment: an option not given on the command line takes the value of its variable "
      "when\nthat is set, even if empty; any other variable that begins with " +
      impl_->variablePrefix + " is an error.\n";
  // Former names in the table too, so that whatever reads it (the package's check of the
  // settings files) knows them.
  std::map<std::string, std::string> table = impl_->optionOfVariable;
  table.insert(impl_->optionOfFormerVariable.begin(), impl_->optionOfFormerVariable.end());
  std::size_t width = 0;
  for (const auto& [variable, name] : table) width = std::max(width, variable.size());
  for (const auto& [variable, name] : table) {
    out += "  " + variable + std::string(width + 2 - variable.size(), ' ') + "-" + name + "\n";
  }
  for (const auto& [variable, name] : impl_->optionOfFormerVariable) {
    out += variable + " is the former name of " + impl_->options.at(name).variable +
           ", read where that is not set.\n";
  }
  return out;
}

std::optional<int> parseOrReport(FlagSet& set, const std::vector<std::string>& arguments,
                                 const Environment& environment, std::string_view errorPrefix) {
  const ParseResult result = set.parse(arguments, environment);
  if (result.outcome == Outcome::ok) return std::nullopt;
  std::string usage = set.usage();
  usage.pop_back();  // printErrorLine ends the last line
  if (result.outcome == Outcome::help) {
    base::printErrorLine(usage);
    return 0;
  }
  // Under the journal, a refused start is the one line that names the problem, which the
  // service manager then shows as its last; a person at a terminal gets the usage after it.
  if (!errorPrefix.empty()) {
    base::printErrorLine(std::string(errorPrefix) + result.error);
    return 2;
  }
  base::printErrorLine(result.error + "\n" + usage);
  return 2;
}

}  // namespace flags
