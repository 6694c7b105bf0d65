// quorvel: mounts a repository of the service as a local filesystem, and
// signs the user in and out. Run() in dispatch.cc chooses the command.
#include "cli/commands.h"

int main(int argc, char** argv) { return quorvel::cli::Run(argc, argv); }
