/*
 * Turns a command line into one operation on a data directory and an exit status. RunCli splits
 * the arguments with ParseArgs, answers help requests and hands the rest to RunCommand, which
 * picks a command by its first words and the exact number of positional arguments. Each command
 * that touches data checks its repository name first, then opens the Store and reports failures
 * through the returned Status. Serve is the one command that stays running: it blocks the stop
 * signals, starts the Server over the Store and waits. A Status whose message is exactly "usage"
 * makes RunCli print the usage text and return 2.
 */
#include "server/server_cli.h"

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "server/http_error.h"
#include "server/import_export.h"
#include "server/server.h"
#include "server/store.h"

namespace quorvel::server {

using base::Fail;

namespace {

constexpr std::string_view kUsage = R"(usage:
  quorvel-server serve --data DIR [--listen HOST:PORT] [--auto-approve USER]
                       [--serve-compressed] [--latency-ms N] [--device-interval SECONDS]
  quorvel-server repo create --data DIR OWNER/REPO
  quorvel-server repo grant --data DIR OWNER/REPO USER read|write
  quorvel-server import --data DIR OWNER/REPO SRCDIR [--snapshot NAME]
  quorvel-server export --data DIR OWNER/REPO DESTDIR [--snapshot NAME] [--preserve-privileges]
  quorvel-server token create --data DIR --user USER [--scopes repo:read,repo:write]
  quorvel-server token revoke --data DIR TOKEN|-
  quorvel-server snapshot create|activate --data DIR OWNER/REPO NAME
  quorvel-server auth approve CODE --data DIR (--user NAME | --deny)
  quorvel-server --help

export clears set-user-ID and set-group-ID bits, skips device nodes and
"security." and "trusted." attributes and leaves DESTDIR's own mode and owner;
--preserve-privileges restores all of them.
)";

// Flags that take no value. Any other flag written without "=" takes the following argument as its
// value, so a new switch must be added here: otherwise "--preserve-privileges a/b out" would
// swallow a/b.
const std::set<std::string> kBoolFlags = {"serve-compressed", "deny", "help",
                                          "preserve-privileges"};

// The split command line: positional words in their order, and flags by name without the leading
// dashes. A flag given twice keeps its last value.
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  // The default applies only when the flag is absent; "--data=" yields an empty string, which
  // OpenStore refuses just like a missing flag.
  std::string Flag(const std::string& k, const std::string& def = "") const {
    auto it = flags.find(k);
    return it == flags.end() ? def : it->second;
  }
  // Tests presence alone; the stored value is not looked at.
  bool Has(const std::string& k) const { return flags.count(k) > 0; }
};

struct UsageError {
  std::string text;
};

// Accepts "--key=value", "--key value" and bare switches, in any position among the positional
// words. A lone "-" or "--" is too short to be a flag and stays positional, which lets "token
// revoke -" through.
base::Result<Args> ParseArgs(const std::vector<std::string>& in) {
  Args a;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s == "-h") {
      a.flags["help"] = "true";
    } else if (s.size() > 2 && s.starts_with("--")) {
      std::string k = s.substr(2), v;
      // Splits at the first "=", so the value may itself contain more of them. This comes before
      // the switch lookup, so a switch written with "=" keeps the text given.
      if (auto eq = k.find('='); eq != std::string::npos) {
        v = k.substr(eq + 1);
        k = k.substr(0, eq);
      } else if (kBoolFlags.count(k)) {
        v = "true";
      } else if (i + 1 < in.size()) {
        // Takes the next argument whatever it looks like, even one that begins with dashes, and
        // moves the loop past it.
        v = in[++i];
      } else {
        return Fail(base::Errorf("flag --{} needs a value", k));
      }
      a.flags[k] = v;
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

// Requires exactly one slash with text on both sides: "a/b" gives a and b, while "a", "/b", "a/"
// and "a/b/c" are refused.
base::Result<std::pair<std::string, std::string>> SplitRepo(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == s.size() ||
      s.find('/', slash + 1) != std::string::npos) {
    return Fail(base::Errorf("repository must be OWNER/REPO, not {:?}", s));
  }
  return std::make_pair(s.substr(0, slash), s.substr(slash + 1));
}

base::Result<std::unique_ptr<Store>> OpenStore(const Args& a) {
  std::string dir = a.Flag("data");
  if (dir.empty()) return Fail(base::Error("--data DIR is required"));
  return Store::Open(dir);
}

// Accepts zero as well as positive numbers; port 0 depends on that. std::stoi stops at the first
// character that is not a digit, so comparing the consumed length refuses "80x" (2 of 3
// characters). It throws on empty or oversized input, and the catch turns that into the same
// error.
base::Result<int> ParsePositive(const std::string& s, const char* what) {
  try {
    size_t used = 0;
    int v = std::stoi(s, &used);
    if (used == s.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  return Fail(base::Errorf("bad {} {:?}", what, s));
}

// Expects an IPv6 host without its brackets, the form Serve has reduced it to by then.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

base::Status Serve(const Args& a) {
  QV_ASSIGN_OR_RETURN(auto store, OpenStore(a));
  ServerOptions o;
  std::string listen = a.Flag("listen", "127.0.0.1:0");
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives the host "[::1]", then "::1" once the brackets are removed, and port 8080.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail(base::Errorf("--listen needs HOST:PORT"));
  o.host = listen.substr(0, colon);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  // ":8080" leaves the host empty and so listens on the loopback address, not on every interface.
  if (o.host.empty()) o.host = "127.0.0.1";
  QV_ASSIGN_OR_RETURN(o.port, ParsePositive(listen.substr(colon + 1), "port"));
  o.auto_approve = a.Flag("auto-approve");
  // Approving every sign-in hands a token to whoever can reach the port.
  if (!o.auto_approve.empty() && !IsLoopbackHost(o.host)) {
    return Fail(base::Errorf("--auto-approve needs a loopback --listen address, not {:?}", o.host));
  }
  o.serve_compressed = a.Has("serve-compressed");
  if (a.Has("latency-ms")) {
    QV_ASSIGN_OR_RETURN(o.latency_ms, ParsePositive(a.Flag("latency-ms"), "latency"));
  }
  if (a.Has("device-interval")) {
    QV_ASSIGN_OR_RETURN(o.device_interval_s, ParsePositive(a.Flag("device-interval"), "interval"));
    // Zero parses as a number but would let clients poll without a pause, so it becomes one
    // second.
    if (o.device_interval_s < 1) o.device_interval_s = 1;
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask, so no worker takes the signal and it stays pending for sigwait
  // below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, writing to a connection the client has closed fails with an error and
  // does not end the process.
  signal(SIGPIPE, SIG_IGN);
  // The server keeps the bare Store pointer. It is declared after the store and so is destroyed
  // before it, on early returns too.
  QV_ASSIGN_OR_RETURN(auto server, Server::Start(store.get(), o));
  std::printf("quorvel-server: listening on %s\n", server->origin().c_str());
  std::printf("quorvel-server: admin token in %s\n",
              base::JoinPath({store->data_dir(), "admin.token"}).c_str());
  // Output to a pipe is buffered, and the process now blocks; without the flush, a parent waiting
  // to learn the chosen port would see nothing.
  std::fflush(stdout);
  // Run by a service manager, the server is ready once it listens.
  const base::Notifier notifier = base::Notifier::FromEnv();
  notifier.Ready("Listening on " + server->origin());
  int sig = 0;
  sigwait(&set, &sig);
  base::Logger("quorvel-server: ").Printf("stopping on signal {}", sig);
  notifier.Stopping();
  server->Stop();
  return {};
}

// A command that matches no branch, or has the wrong number of words, falls through to the final
// "usage" error.
base::Status RunCommand(const Args& a) {
  const auto& p = a.pos;
  if (p.empty()) return Fail(base::Error("usage"));
  const std::string& cmd = p[0];
  if (cmd == "serve" && p.size() == 1) return Serve(a);
  // At least three words are needed because p[2] is read before the subcommand is known. "repo
  // grant a/b alice read" has five.
  if (cmd == "repo" && p.size() >= 3) {
    QV_ASSIGN_OR_RETURN(auto repo, SplitRepo(p[2]));
    QV_ASSIGN_OR_RETURN(auto store, OpenStore(a));
    if (p[1] == "create" && p.size() == 3) {
      QV_TRY(store->CreateRepo(repo.first, repo.second));
      std::printf("created %s\n", p[2].c_str());
      return {};
    }
    if (p[1] == "grant" && p.size() == 5) return store->Grant(repo.first, repo.second, p[3], p[4]);
  }
  if ((cmd == "import" || cmd == "export") && p.size() == 3) {
    QV_ASSIGN_OR_RETURN(auto repo, SplitRepo(p[1]));
    QV_ASSIGN_OR_RETURN(auto store, OpenStore(a));
    QV_ASSIGN_OR_RETURN(RepoRef r, store->AdminRepo(repo.first, repo.second));
    QV_ASSIGN_OR_RETURN(int64_t snap, store->SnapshotId(r.id, a.Flag("snapshot")));
    if (cmd == "export") {
      ExportOptions eo;
      eo.preserve_privileges = a.Has("preserve-privileges");
      QV_ASSIGN_OR_RETURN(ExportStats es, ExportTree(*store, snap, p[2], eo));
      // Skipped device nodes are a warning on stderr; the export still counts as a success.
      if (es.skipped_devices > 0) {
        std::fprintf(stderr,
                     "quorvel-server: export: skipped %lld device node(s), the first %s; "
                     "--preserve-privileges recreates them\n",
                     static_cast<long long>(es.skipped_devices), es.first_skipped.c_str());
      }
      return {};
    }
    QV_ASSIGN_OR_RETURN(ImportStats st, ImportTree(*store, r, snap, p[2]));
    std::printf("imported %lld entries, %lld bytes\n", static_cast<long long>(st.entries),
                static_cast<long long>(st.bytes));
    return {};
  }
  if (cmd == "token" && p.size() >= 2) {
    QV_ASSIGN_OR_RETURN(auto store, OpenStore(a));
    if (p[1] == "create" && p.size() == 2) {
      std::vector<std::string> scopes;
      std::string list = a.Flag("scopes", "repo:read,repo:write");
      // Splits at commas and drops empty pieces. For "repo:read,repo:write" (20 characters) i goes
      // 0, 10, 21: each step lands one past a comma or past the end, which ends the loop.
      for (size_t i = 0; i <= list.size();) {
        size_t j = list.find(',', i);
        if (j == std::string::npos) j = list.size();
        if (j > i) scopes.push_back(list.substr(i, j - i));
        i = j + 1;
      }
      QV_ASSIGN_OR_RETURN(std::string token, store->CreateToken(a.Flag("user"), scopes));
      std::printf("%s\n", token.c_str());
      return {};
    }
    if (p[1] == "revoke" && p.size() == 3) {
      std::string token = p[2];
      // Reading the token from standard input keeps it out of the process list and the shell
      // history.
      if (token == "-") std::getline(std::cin, token);
      return store->RevokeToken(token);
    }
  }
  if (cmd == "snapshot" && p.size() == 4) {
    QV_ASSIGN_OR_RETURN(auto repo, SplitRepo(p[2]));
    QV_ASSIGN_OR_RETURN(auto store, OpenStore(a));
    if (p[1] == "create") return store->CreateSnapshot(repo.first, repo.second, p[3]);
    if (p[1] == "activate") return store->ActivateSnapshot(repo.first, repo.second, p[3]);
  }
  if (cmd == "auth" && p.size() == 3 && p[1] == "approve") {
    QV_ASSIGN_OR_RETURN(auto store, OpenStore(a));
    bool deny = a.Has("deny");
    // The two sides are equal when both flags are given or neither is, and each of those is
    // refused.
    if (deny == a.Has("user")) return Fail(base::Error("give either --user NAME or --deny"));
    return store->DecideSignin(p[2], a.Flag("user"), deny);
  }
  return Fail(base::Error("usage"));
}

}  // namespace

int RunCli(const std::vector<std::string>& args) {
  auto a = ParseArgs(args);
  if (!a) {
    std::fprintf(stderr, "error: %s\n%s", a.error().what(), std::string(kUsage).c_str());
    return 2;
  }
  // Help wins over any command on the same line and goes to stdout with status 0; usage printed
  // because of a mistake goes to stderr with status 2.
  if (a->Has("help") || (!a->pos.empty() && a->pos[0] == "help")) {
    std::fputs(std::string(kUsage).c_str(), stdout);
    return 0;
  }
  if (a->pos.empty()) {
    std::fputs(std::string(kUsage).c_str(), stderr);
    return 2;
  }
  auto st = RunCommand(*a);
  if (!st) {
    // Matches the message text itself, so an error from a command must not use this exact word
    // unless it means wrong usage.
    if (st.error().message() == "usage") {
      std::fputs(std::string(kUsage).c_str(), stderr);
      return 2;
    }
    std::fprintf(stderr, "error: %s\n", st.error().what());
    return 1;
  }
  return 0;
}

}  // namespace quorvel::server
