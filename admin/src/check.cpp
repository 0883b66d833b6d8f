// The installation check on a loaded installation.
#include <iostream>

#include "kvx_admin/check.h"
#include "kvx_admin/export.h"
#include "kvx_install_check.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvx_admin/templates.h"

namespace kvx {

// Gathers problems in a fixed order: those CheckInstallation finds in a copy of the store's
// records, then templates outside store.dir, then problems with the exports. The result is empty
// when none of the three reports anything.
std::vector<InstallProblem> CheckStore(const Store& store, bool open_netmail_area) {
  InstallationData data;
  data.dir = store.dir;
  data.setup = store.setup;
  data.nets = store.nets;
  data.keywords = store.keywords;
  data.points = store.points;
  std::vector<InstallProblem> problems =
      CheckInstallation(data, {.open_netmail_area = open_netmail_area});
  // Template names and paths are held in CP850, so both are converted before they join the UTF-8
  // message.
  for (const TemplateRef& t : TemplatesOutside(store, store.dir)) {
    problems.push_back({"template " + Cp850ToUtf8(t.name) + ": " + Cp850ToUtf8(t.path) +
                            " lies outside the installation " + store.dir,
                        "kvx web neither shows nor saves it; move it into the installation (or "
                        "start kvx web with --template-dir naming its directory)"});
  }
  for (InstallProblem& p : CheckExports(store)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace kvx
