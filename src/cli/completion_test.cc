// The completion scripts as the shells run them: valid syntax, the words the
// bash function offers for a table of command lines (against a fake cache
// directory), and the command's usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace quorvel::cli {
namespace {

struct RunResult {
  int status;
  std::string out, err;
};

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* b = std::getenv("QUORVEL_BUILD_DIR");
    std::string build = b ? b : "build";
    char real[PATH_MAX];
    bin_dir_ = realpath(build.c_str(), real) != nullptr ? real : build;
  }
  // Runs `script` in bash with build/quorvel first on PATH and the fake
  // cache directory.
  RunResult Bash(const std::string& script) {
    std::ofstream(dir_ + "/script") << script;
    std::string cmd = "cd " + dir_ + " && env PATH=" + bin_dir_ +
                      ":\"$PATH\" QUORVEL_CACHE_DIR=" + dir_ + "/cache bash ./script >" + dir_ +
                      "/out 2>" + dir_ + "/err";
    int rc = std::system(cmd.c_str());
    return RunResult{WEXITSTATUS(rc), Slurp(dir_ + "/out"), Slurp(dir_ + "/err")};
  }
  void Touch(const std::string& rel) {
    std::string path = dir_ + "/" + rel;
    ASSERT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755).has_value()) << path;
    std::ofstream(path) << "";
  }
  static std::string Slurp(const std::string& p) {
    auto d = base::ReadFile(p);
    return d ? *d : "";
  }
  static bool Have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) == 0;
  }
  testkit::TempDir tmp_{"quorvel-completion"};
  std::string dir_ = tmp_.path();
  std::string bin_dir_;
};

// Words of `lines` sorted and joined by spaces.
std::string SortedWords(const std::string& lines) {
  std::vector<std::string> words;
  std::istringstream in(lines);
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST_F(CompletionTest, BashOffersCommandsOptionsMirroredReposAndDirectories) {
  // Two snapshots of me/alpha; a folder without a mirror and a file that is
  // not one are no repositories.
  for (const char* f : {"repos/me/alpha/meta.db", "repos/me/alpha/meta@nightly.db",
                        "repos/me/beta/meta.db", "repos/you/gamma/meta@x.db",
                        "repos/me/notes/readme.txt", "work/src/x", "work/srv/x", "work/sfile"}) {
    Touch(std::string(f).starts_with("repos/") ? "cache/" + std::string(f) : f);
  }
  ASSERT_TRUE(base::MakeDirs(dir_ + "/cache/repos/me/empty", 0755).has_value());
  RunResult r = Bash("quorvel completion bash > q.bash && bash -n q.bash");
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    const char* words;  // COMP_WORDS as bash words; the last is completed
    const char* want;   // COMPREPLY, sorted
  } cases[] = {
      {"quorvel ''", "completion login logout mount status version"},
      {"quorvel lo", "login logout"},
      {"quorvel login -", "--device --read-only --server"},
      {"quorvel mount --s", "--server --snapshot --squash"},
      {"quorvel mount me/alpha -",
       "--allow-other --fsync --no-seed --prefetch --read-only --server "
       "--snapshot --squash"},
      {"quorvel mount ''", "me/alpha me/beta you/gamma"},
      {"quorvel mount me/", "me/alpha me/beta"},
      // The value of a text option is no positional, and is not completed.
      {"quorvel mount --server http://h --squash ''", "me/alpha me/beta you/gamma"},
      {"quorvel mount -snapshot=n ''", "me/alpha me/beta you/gamma"},
      {"quorvel mount --server ''", ""},
      {"quorvel mount me/alpha work/s", "work/src work/srv"},
      {"quorvel mount --no-seed me/alpha --snapshot n work/", "work/src work/srv"},
      {"quorvel mount me/alpha work/src ''", ""},
      {"quorvel completion ''", "bash zsh"},
      {"quorvel status x", ""},
  };
  for (const auto& c : cases) {
    r = Bash(std::string("source q.bash\nCOMP_WORDS=(") + c.words +
             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_quorvel\n"
             "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    EXPECT_EQ(r.status, 0) << c.words << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.words;
    EXPECT_EQ(SortedWords(r.out), c.want) << c.words;
  }
}

TEST_F(CompletionTest, ZshScriptParsesAndRegistersItself) {
  if (!Have("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
  RunResult r = Bash(
      "quorvel completion zsh > q.zsh && zsh -n q.zsh && zsh -f -c 'autoload -Uz compinit && "
      "compinit -u -d ./zcompdump && source ./q.zsh && print -r -- $_comps[quorvel]'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "_quorvel\n") << r.err;
}

TEST_F(CompletionTest, UsageErrors) {
  struct Case {
    const char* args;
    const char* err;
  } cases[] = {
      {"", "error: usage: quorvel completion bash|zsh\n"},
      {"bash zsh", "error: usage: quorvel completion bash|zsh\n"},
      {"fish", "error: unknown shell \"fish\" (want bash or zsh)\n"},
      {"Bash", "error: unknown shell \"Bash\" (want bash or zsh)\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Bash(std::string("quorvel completion ") + c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // An empty cache lists no repository.
  RunResult r = Bash("quorvel completion --repos");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quorvel::cli
