// ztk-txr: runs one host transaction from the command line through the transaction
// driver and prints its output fields or its error list.  See README.md beside this file.
//
// "ztk-txr SUBCOMMAND ARGS..." runs a subcommand of the table below; anything else runs a
// transaction (the "run" subcommand, which may also be named).
#include <cstdio>
#include <string_view>

#include "txr.h"

namespace {

struct Subcommand {
  std::string_view name;
  int (*run)(int argc, char** argv);  // gets argv[0] = the subcommand's name
};

constexpr Subcommand kSubcommands[] = {
    {"run", txr::runCommand},
    {"reap", txr::reapCommand},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (const Subcommand& s : kSubcommands)
      if (argv[1] == s.name) return s.run(argc - 1, argv + 1);
  }
  return txr::runCommand(argc, argv);
}
