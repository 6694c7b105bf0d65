/*
 * Maps option names to variables owned by the caller and writes each value through its pointer as
 * soon as it is parsed. Options must be registered before parsing. TryParse reports an outcome,
 * with the summary built from List as its help or error text, and Parse turns that into a return
 * or a process exit. ParseInterspersed runs Parse repeatedly on one FlagSet, so values set in
 * earlier rounds remain.
 */
#include "cli/flags.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"
#include "base/quote.h"

namespace quorvel::cli {

// The target must outlive parsing; registering a name again replaces the earlier entry.
void FlagSet::String(std::string* target, const std::string& name, const std::string& help) {
  flags_[name] = Flag{help, false, target, nullptr};
}

void FlagSet::Bool(bool* target, const std::string& name, const std::string& help) {
  flags_[name] = Flag{help, true, nullptr, target};
}

std::vector<FlagSet::Info> FlagSet::List() const {
  std::vector<Info> out;
  for (const auto& [name, f] : flags_) {
    Info info{name, f.is_bool, f.is_bool ? "" : "string", f.help};
    // A back-quoted word in the help text names the value; it is shown
    // without its quotes.
    if (auto a = f.help.find('`'); a != std::string::npos) {
      // Just the first pair counts; a lone back quote leaves the name and the text unchanged.
      if (auto b = f.help.find('`', a + 1); b != std::string::npos) {
        info.value_name = f.help.substr(a + 1, b - a - 1);
        info.help = f.help.substr(0, a) + info.value_name + f.help.substr(b + 1);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string FlagSet::Summary() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Info& f : List()) {
    std::string line = "  -" + f.name;
    if (!f.value_name.empty()) line += " " + f.value_name;
    // A one-letter switch such as "  -x" is 4 characters long and keeps its help on the same line;
    // longer entries put it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    out += line + "\n";
  }
  return out;
}

namespace {

bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* t : kTrue) {
    // The comma expression stores the value, then returns true; without a match *out stays
    // untouched.
    if (s == t) return *out = true, true;
  }
  for (auto* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

// On an error or a help request, options handled earlier in `args` have already changed their
// targets.
FlagSet::ParseResult FlagSet::TryParse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string line) {
    r.outcome = Outcome::kError;
    r.output = line + "\n" + Summary();
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a single "-" is a positional and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    i++;
    bool has_value = false;
    std::string value;
    // Splits at the first "=": "--server=a=b" gives "a=b", and "--server=" gives an empty value
    // that still counts as present.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a registered option named "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        r.output = Summary();
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        bool v = false;
        if (!ParseBool(value, &v)) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  base::Quote(value), name));
        }
        *f.boolean = v;
      } else {
        *f.boolean = true;
      }
      // A switch leaves the next argument alone: in "--squash false", "false" becomes a
      // positional.
      continue;
    }
    // The next argument is taken even when it begins with a hyphen.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *f.str = value;
  }
  // i stands at the first positional or just behind "--".
  r.rest.assign(args.begin() + static_cast<long>(i), args.end());
  return r;
}

std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r = TryParse(args);
  if (r.outcome == Outcome::kOk) return std::move(r.rest);
  base::WriteAll(STDERR_FILENO, r.output);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(r.outcome == Outcome::kHelp ? 0 : 2);
}

std::vector<std::string> ParseInterspersed(FlagSet& flags, std::vector<std::string> args) {
  std::vector<std::string> positionals;
  while (!args.empty()) {
    std::vector<std::string> rest = flags.Parse(args);
    if (rest.empty()) break;
    positionals.push_back(rest.front());
    // Removing one positional per round guarantees an end. For "r --squash m", the first round
    // stops at "r", the second sets squash and stops at "m".
    args.assign(rest.begin() + 1, rest.end());
  }
  return positionals;
}

}  // namespace quorvel::cli
