// The installation check as kvx uses it: on a loaded Store.
#ifndef KVX_TOOLS_CHECK_H_
#define KVX_TOOLS_CHECK_H_

#include <vector>

#include "kvx_install_check.h"
#include "store.h"

namespace kvx {

std::vector<InstallProblem> CheckStore(const Store& store, bool open_netmail_area);

// "kvx: warning: PROBLEM -- ADVICE" on standard error for every problem that
// the files show (the netmail area is not opened).
void WarnAboutInstallation(const Store& store);

}  // namespace kvx

#endif  // KVX_TOOLS_CHECK_H_
