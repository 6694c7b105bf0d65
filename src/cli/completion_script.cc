/*
 * Builds both scripts as text from the list of commands and their options. BashCompletion writes
 * the options into two small lookup functions and appends a fixed body that works out what the
 * cursor stands on. ZshCompletion turns each command into an _arguments call and leaves that
 * analysis to zsh. Option texts and descriptions go through SingleQuoted, while command names also
 * serve as bare case labels, so a name must be a plain word.
 */
#include "cli/completion_script.h"

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

// `text` inside single quotes of a shell word.
std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single-quoted shell word cannot contain its own quote, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The first line of a help text, for a one-line description.
std::string FirstLine(const std::string& help) { return help.substr(0, help.find('\n')); }

// What the bash function does after the command word: find where the word
// being completed stands (an option's value, a positional and which one),
// then offer options, or the command's positional completions.
constexpr const char* kBashBody = R"sh(  local cmd=${COMP_WORDS[1]} i w name pending= protect= n=0
  # Options may stand anywhere; a text option takes the next word unless its
  # value follows "="; "--" makes the next word a positional.
  for ((i = 2; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ -n $pending ]]; then
      pending=
    elif [[ -n $protect || $w != -?* ]]; then
      protect=
      n=$((n + 1))
    elif [[ $w == -- ]]; then
      protect=1
    else
      name=${w#-}
      name=${name#-}
      [[ $name != *=* && " $(_quorvel_valued "$cmd") " == *" $name "* ]] && pending=1
    fi
  done
  [[ -n $pending ]] && return 0
  if [[ -z $protect && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_quorvel_options "$cmd")" -- "$cur"))
    return 0
  fi
  case $cmd:$n in
    mount:0)
      COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" completion --repos 2>/dev/null)" -- "$cur"))
      ;;
    mount:1)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      ;;
    completion:0)
      COMPREPLY=($(compgen -W 'bash zsh' -- "$cur"))
      ;;
  esac
  return 0
}

complete -F _quorvel quorvel
)sh";

}  // namespace

std::string BashCompletion(const std::vector<CommandInfo>& commands) {
  // `words` holds the command names; `options` and `valued` collect one case arm per command for
  // the two lookup functions.
  std::string words, options, valued;
  for (const CommandInfo& c : commands) {
    if (!words.empty()) words += ' ';
    words += c.name;
    std::string opts, texts;
    for (const FlagSet::Info& f : c.flags) {
      opts += (opts.empty() ? "--" : " --") + f.name;
      // Stored without hyphens because the script strips one or two from the typed word before
      // looking it up, so -server and --server both match "server".
      if (!f.is_bool) texts += (texts.empty() ? "" : " ") + f.name;
    }
    // A command without options gets no arm; the lookup function then prints nothing and nothing
    // is offered.
    if (!opts.empty()) options += fmt::format("    {}) echo {} ;;\n", c.name, SingleQuoted(opts));
    if (!texts.empty()) valued += fmt::format("    {}) echo {} ;;\n", c.name, SingleQuoted(texts));
  }
  // Doubled braces come out as single ones. kBashBody is appended after formatting because its
  // braces are plain shell text. It also continues the _quorvel function opened here and closes
  // it, so the two parts only work together.
  return fmt::format(
             "# bash completion for quorvel. Install with\n"
             "#   quorvel completion bash > /etc/bash_completion.d/quorvel\n"
             "# or load it into the running shell with\n"
             "#   source <(quorvel completion bash)\n"
             "\n"
             "# The options of a command.\n"
             "_quorvel_options() {{\n"
             "  case $1 in\n"
             "{}"
             "  esac\n"
             "}}\n"
             "\n"
             "# The options of a command that take a value, without hyphens.\n"
             "_quorvel_valued() {{\n"
             "  case $1 in\n"
             "{}"
             "  esac\n"
             "}}\n"
             "\n"
             "_quorvel() {{\n"
             "  local cur=${{COMP_WORDS[COMP_CWORD]}}\n"
             "  COMPREPLY=()\n"
             "  if ((COMP_CWORD == 1)); then\n"
             "    COMPREPLY=($(compgen -W {} -- \"$cur\"))\n"
             "    return 0\n"
             "  fi\n",
             options, valued, SingleQuoted(words)) +
         kBashBody;
}

namespace {

// `text` for the description in brackets of an option given to _arguments.
std::string ZshDescription(const std::string& text) {
  std::string out;
  for (char c : FirstLine(text)) {
    // _arguments ends a description at the closing bracket, so brackets and backslashes inside it
    // are escaped: "a [b]" becomes "a \[b\]".
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The _arguments call of one command.
std::string ZshArguments(const CommandInfo& c) {
  std::string described;
  for (const FlagSet::Info& f : c.flags) {
    std::string option = "--" + f.name;
    // A switch becomes --squash[text]. An option with a value becomes --server=[text]:server: with
    // a blank action; the "=" lets the value follow in the same word or the next, and the blank
    // makes zsh show the name without offering matches.
    if (f.is_bool) {
      option += "[" + ZshDescription(f.help) + "]";
    } else {
      // The value's name in help is "string" unless the help names it.
      option += "=[" + ZshDescription(f.help) +
                "]:" + (f.value_name == "string" ? f.name : f.value_name) + ": ";
    }
    // Each entry starts with a backslash and a line break, so the call continues over several
    // lines and ends cleanly after the last entry, or directly after _arguments when there is
    // none.
    described += " \\\n        " + SingleQuoted(option);
  }
  // Positions count from the word after the command, since the script shifts the program name away
  // first. These literals carry their own quotes and bypass SingleQuoted.
  if (c.name == "mount") {
    described += " \\\n        '1:repository (owner/repo):_quorvel_repos'";
    described += " \\\n        '2:mount point:_files -/'";
  } else if (c.name == "completion") {
    described += " \\\n        '1:shell:(bash zsh)'";
  }
  return fmt::format("    {})\n      _arguments{}\n      ;;\n", c.name, described);
}

}  // namespace

std::string ZshCompletion(const std::vector<CommandInfo>& commands) {
  std::string described, cases;
  for (const CommandInfo& c : commands) {
    // _describe splits each entry at its first unescaped colon, as in 'logout:remove the stored
    // credential', so a command name must not contain one.
    described += "    " + SingleQuoted(c.name + ":" + c.summary) + "\n";
    cases += ZshArguments(c);
  }
  // The script saves the program's name before shifting the words, because _quorvel_repos runs it
  // later to list repositories; colons in those names are escaped for _describe. The final test
  // separates two uses: autoloaded from $fpath, the file is itself the first call and must run
  // _quorvel; sourced, it only registers the function.
  return fmt::format(
      "#compdef quorvel\n"
      "# zsh completion for quorvel. Install as _quorvel in a directory of $fpath:\n"
      "#   quorvel completion zsh > \"${{fpath[1]}}/_quorvel\"\n"
      "# or load it into the running shell (after compinit) with\n"
      "#   source <(quorvel completion zsh)\n"
      "\n"
      "# The repositories with a mirror in the cache directory.\n"
      "_quorvel_repos() {{\n"
      "  local -a repos\n"
      "  repos=(${{(f)\"$(\"$_quorvel_prog\" completion --repos 2>/dev/null)\"}})\n"
      "  repos=(${{repos//:/\\\\:}})\n"
      "  _describe -t repositories repository repos\n"
      "}}\n"
      "\n"
      "_quorvel() {{\n"
      "  local _quorvel_prog=$words[1]\n"
      "  if ((CURRENT == 2)); then\n"
      "    local -a commands\n"
      "    commands=(\n"
      "{}"
      "    )\n"
      "    _describe -t commands command commands\n"
      "    return\n"
      "  fi\n"
      "  local cmd=$words[2]\n"
      "  shift words\n"
      "  ((CURRENT--))\n"
      "  case $cmd in\n"
      "{}"
      "  esac\n"
      "}}\n"
      "\n"
      "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
      "  _quorvel \"$@\"\n"
      "else\n"
      "  compdef _quorvel quorvel\n"
      "fi\n",
      described, cases);
}

}  // namespace quorvel::cli
