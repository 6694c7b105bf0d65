// The manual page docs/quorvel.1 against the program, so that the two cannot
// drift apart: its commands are those of the usage text, its options per
// command are those the parsers register, its environment variables are
// those the code reads, and it renders without a warning.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/file.h"
#include "cli/command_flags.h"
#include "cli/commands.h"

namespace quorvel::cli {
namespace {

const std::string kSourceDir = QUORVEL_SOURCE_DIR;
const std::string kPage = kSourceDir + "/docs/quorvel.1";

// A section (".SH") or sub-section (".SS") of the page: its title and the
// lines up to the next heading of the same or a higher level.
using Parts = std::map<std::string, std::vector<std::string>>;

std::string Title(const std::string& line) {
  std::string t = line.substr(4);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// The parts headed by `macro` (".SH" or ".SS") in `lines`, with their order.
Parts Split(const std::vector<std::string>& lines, const std::string& macro,
            std::vector<std::string>* order = nullptr) {
  Parts parts;
  std::string current;
  bool in = false;
  for (const std::string& line : lines) {
    if (line.starts_with(macro + " ")) {
      current = Title(line);
      if (order) order->push_back(current);
      parts[current];
      in = true;
    } else if (in) {
      parts[current].push_back(line);
    }
  }
  return parts;
}

// The page's text with man's escaped hyphens as plain ones.
std::string Unescape(std::string s) {
  for (size_t at; (at = s.find("\\-")) != std::string::npos;) s.replace(at, 2, "-");
  return s;
}

// The tags of a part: the line behind each ".TP", unescaped.
std::vector<std::string> Tags(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    if (lines[i] == ".TP") out.push_back(Unescape(lines[i + 1]));
  }
  return out;
}

// The option names ("no-seed") in `text`, written "--no-seed".
std::set<std::string> OptionNames(const std::string& text) {
  static const std::regex option("--([a-z][a-z0-9-]*)");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// The last word of a tag such as ".B QUORVEL_SERVER".
std::string TagWord(const std::string& tag) { return tag.substr(tag.rfind(' ') + 1); }

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& w : s) out += (out.empty() ? "" : " ") + w;
  return out;
}

class ManualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto page = base::ReadFile(kPage);
    ASSERT_TRUE(page.has_value()) << kPage;
    std::istringstream in(*page);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
    sections_ = Split(lines_, ".SH", &order_);
  }
  std::vector<std::string> lines_, order_;
  Parts sections_;
};

TEST_F(ManualTest, HasTheSectionsOfAManualPage) {
  EXPECT_EQ(order_,
            (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                                      "ENVIRONMENT", "FILES", "EXIT STATUS", "SEE ALSO"}));
  // The statuses the dispatcher (0, 1, 2), the option parser (2) and the
  // forced exit of a mount (130) end with.
  std::set<std::string> statuses;
  for (const auto& tag : Tags(sections_["EXIT STATUS"])) statuses.insert(TagWord(tag));
  EXPECT_EQ(Join(statuses), "0 1 130 2");
}

TEST_F(ManualTest, CommandsAreThoseOfTheUsageText) {
  // "  quorvel <command> ..." lines of the usage text.
  std::vector<std::string> usage;
  std::map<std::string, std::string> usage_lines;
  std::istringstream in(UsageText());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  quorvel ")) continue;
    std::string word = line.substr(10, line.find(' ', 10) - 10);
    usage.push_back(word);
    usage_lines[word] = line;
  }
  std::vector<std::string> listed;
  for (const CommandInfo& c : ListCommands()) listed.push_back(c.name);
  EXPECT_EQ(usage, listed);

  std::vector<std::string> described;
  Split(sections_["COMMANDS"], ".SS", &described);
  EXPECT_EQ(described, listed);

  // The synopsis of each command names every option of its definitions, and
  // the usage text names none that the parser does not know.
  std::map<std::string, std::string> synopsis;
  std::string current;
  for (const std::string& line : sections_["SYNOPSIS"]) {
    if (line.starts_with(".B quorvel")) current = line.size() > 11 ? TagWord(line) : "";
    synopsis[current] += Unescape(line) + "\n";
  }
  for (const CommandInfo& c : ListCommands()) {
    std::set<std::string> defined;
    for (const auto& f : c.flags) defined.insert(f.name);
    EXPECT_TRUE(synopsis.contains(c.name)) << c.name;
    EXPECT_EQ(Join(OptionNames(synopsis[c.name])), Join(defined)) << c.name;
    for (const std::string& name : OptionNames(usage_lines[c.name])) {
      EXPECT_TRUE(defined.contains(name)) << c.name << " --" << name;
    }
  }
}

TEST_F(ManualTest, OptionsAreThoseTheParsersDefine) {
  std::vector<std::string> order;
  Parts options = Split(sections_["OPTIONS"], ".SS", &order);
  std::vector<std::string> with_options;
  for (const CommandInfo& c : ListCommands()) {
    if (c.flags.empty()) continue;
    with_options.push_back(c.name);
    std::set<std::string> defined, described;
    for (const auto& f : c.flags) defined.insert(f.name);
    for (const std::string& tag : Tags(options[c.name])) {
      std::set<std::string> names = OptionNames(tag);
      EXPECT_EQ(names.size(), 1u) << c.name << ": " << tag;
      described.insert(names.begin(), names.end());
    }
    EXPECT_EQ(Join(described), Join(defined)) << c.name;
  }
  EXPECT_EQ(order, with_options);
}

// The variables the code reads by name, found in the sources.
std::set<std::string> VariablesReadByTheCode() {
  static const std::regex read("[Gg]etenv\\(\"([A-Z_][A-Z0-9_]*)\"\\)");
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSourceDir + "/src")) {
    const std::string path = e.path().string();
    if (!(path.ends_with(".cc") || path.ends_with(".h")) || path.ends_with("_test.cc")) continue;
    auto text = base::ReadFile(path);
    if (!text) continue;
    for (std::sregex_iterator it(text->begin(), text->end(), read), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
  }
  return out;
}

TEST_F(ManualTest, EnvironmentIsWhatTheCodeReads) {
  std::set<std::string> known = VariablesReadByTheCode();
  // Sanity: the scan finds the variables of the configuration.
  ASSERT_TRUE(known.contains("QUORVEL_CACHE_DIR")) << Join(known);
  // Read for the service manager's readiness protocol, not by name here.
  known.insert("NOTIFY_SOCKET");
  std::set<std::string> described;
  for (const auto& tag : Tags(sections_["ENVIRONMENT"])) described.insert(TagWord(tag));
  EXPECT_EQ(Join(described), Join(known));
  // The usage text's variables are among them.
  static const std::regex var("QUORVEL_[A-Z_]+");
  const std::string usage = UsageText();
  for (std::sregex_iterator it(usage.begin(), usage.end(), var), end; it != end; ++it) {
    EXPECT_TRUE(known.contains(it->str())) << it->str();
  }
}

// Standard error of `cmd`, or a note of its failure.
std::string Stderr(const std::string& cmd) {
  const std::string err = ::testing::TempDir() + "/quorvel-manual-" + std::to_string(getpid());
  int rc = std::system((cmd + " 2>" + err).c_str());
  auto text = base::ReadFile(err);
  std::string out = text ? *text : "";
  std::remove(err.c_str());
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) out += "(status " + std::to_string(rc) + ")";
  return out;
}

TEST_F(ManualTest, RendersWithoutWarnings) {
  EXPECT_EQ(Stderr("groff -man -ww -z " + kPage), "");
  EXPECT_EQ(Stderr("MANWIDTH=80 man --warnings -l " + kPage + " >/dev/null"), "");
}

}  // namespace
}  // namespace quorvel::cli
