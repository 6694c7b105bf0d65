// quorvel-server: a local implementation of the service's HTTP interface
// for tests, benchmarks and trying the client out.
#include <string>
#include <vector>

#include "server/server_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorvel::server::RunCli(args);
}
