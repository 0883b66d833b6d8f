// kvx check: whether the node will work, one line per problem with what to
// do; and the same check's warnings after kvx init and kvx setup set.
#include <iostream>

#include "kvx_admin/check.h"
#include "commands.h"
#include "kvx_install_check.h"

namespace kvx {

// Prints what CheckStore finds wrong with an installation, each problem on one line with its
// advice. WarnAboutInstallation writes the lines to standard error and leaves the exit code alone;
// RunCheck writes them to standard output, and its result of 0 or 1 becomes the exit code of the
// command.
void WarnAboutInstallation(const Store& store) {
  for (const InstallProblem& p : CheckStore(store, false))
    std::cerr << "kvx: warning: " << p.problem << " -- " << p.advice << "\n";
  std::cerr << std::flush;
}

namespace {

int RunCheck(const Context& ctx) {
  Store store;
  std::string error;
  const std::string dir = InstallDir(ctx);
  // Without a loaded store there is nothing to check, so this ends early with the same code 1 that
  // found problems give.
  if (!LoadStore(dir, &store, &error)) {
    std::cout << error << " -- create an installation with kvx init DIR, or name yours with "
                         "--dir DIR or KVX_PATH\n" << std::flush;
    return 1;
  }
  const std::vector<InstallProblem> problems = CheckStore(store, true);
  for (const InstallProblem& p : problems) std::cout << p.problem << " -- " << p.advice << "\n";
  if (problems.empty()) std::cout << dir << ": no problems found\n";
  std::cout << std::flush;
  return problems.empty() ? 0 : 1;
}

}  // namespace

void AddCheckCommand(CLI::App& app, Context& ctx) {
  CLI::App* check = app.add_subcommand(
      "check",
      _("Tell whether the node will work: the setup's paths, the netmail area (opened and "
        "locked), the templates, the day settings, the points' addresses and uplinks, the "
        "request keywords, the data files' modes. One line per problem with what to do; exit "
        "code 0 when there is none, 1 otherwise"));
  check->callback([&ctx] {
    const int code = RunCheck(ctx);
    // A CLI11 callback returns nothing, so a non-zero code leaves the parser as an exception; code
    // 0 simply returns.
    if (code != 0) throw CLI::RuntimeError(code);
  });
}

}  // namespace kvx
