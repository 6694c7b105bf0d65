// The option parser every command uses. Options are written with one or two
// leading hyphens; text options take their value after "=" or from the next
// argument; switches take a value only after "=". Parsing stops at the first
// positional argument and consumes a "--".
//
// In exit-on-error mode (the commands' mode) a parse error prints its line
// and the option summary to standard error and exits with status 2; a help
// request prints the summary and exits with status 0.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvel::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers an option; the pointee receives its value while parsing.
  void String(std::string* target, const std::string& name, const std::string& help);
  void Bool(bool* target, const std::string& name, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::vector<std::string> rest;  // the arguments behind the options
    std::string output;             // what would go to standard error
  };
  // Parses options from the front of `args` without exiting.
  ParseResult TryParse(const std::vector<std::string>& args);
  // Parses, and on a help request or an error prints and exits (0 or 2).
  std::vector<std::string> Parse(const std::vector<std::string>& args);

  // One registered option as help and completion show it.
  struct Info {
    std::string name;      // without hyphens, "no-seed"
    bool is_bool = false;  // a switch: takes no separate value
    // The value's name in help: a word the help back-quotes, else "string"
    // for a text option and empty for a switch.
    std::string value_name;
    std::string help;  // the help text with the back quotes removed
  };
  // Every option in name order.
  std::vector<Info> List() const;

  // "Usage of <name>:" and one entry per option in name order.
  std::string Summary() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string help;
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
};

// Options may stand before, between and after positional arguments: the
// parser runs again behind each positional. "--" protects only the one
// argument that follows it. Returns the positionals in order.
std::vector<std::string> ParseInterspersed(FlagSet& flags, std::vector<std::string> args);

}  // namespace quorvel::cli
