// kvx: the sysop's tool for a Korvex installation.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "install.h"

// Creates a Korvex installation from the command line: CLI11 fills the options, and the callback
// of init then runs inside the parse call and does the work.
int main(int argc, char** argv) {
  CLI::App app{"kvx - the sysop's tool of the Korvex point administration"};
  app.require_subcommand(1);

  kvx::InitOptions init;
  bool empty = false;
  CLI::App* init_cmd = app.add_subcommand(
      "init", "Create an installation in DIR: setup.dat, setup.net, setup.key, the point "
              "database, the templates and the netmail area");
  init_cmd->add_option("DIR", init.dir, "installation directory (created when missing)")
      ->required();
  init_cmd->add_flag("--empty", empty, "no demo points, templates or uplinks");
  init_cmd->add_flag("--squish", init.squish, "a Squish netmail area instead of *.MSG files");
  init_cmd->add_flag("--force", init.force, "replace an existing installation's files");
  init_cmd->callback([&] {
    // Read here and not at registration, because the flag has its value only after parsing.
    init.demo = !empty;
    std::string error;
    if (!kvx::CreateInstallation(init, &error)) {
      std::fprintf(stderr, "kvx init: %s\n", error.c_str());
      // CLI11_PARSE catches this exception and returns its code from main, so a failed init exits
      // with 1 and never reaches the return 0 below.
      throw CLI::RuntimeError(1);
    }
    std::printf("%s installation created in %s\n", init.demo ? "Demo" : "Empty",
                init.dir.c_str());
  });

  CLI11_PARSE(app, argc, argv);
  return 0;
}
