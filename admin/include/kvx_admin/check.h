// The installation check on a loaded Store: what will stop the node from
// working, each problem with what to do.
//
// Contract: reads the Store and the files it names; with
// `open_netmail_area` it also opens the netmail area read-only for a moment.
// Takes no lock of the installation and writes nothing.
#ifndef KVX_ADMIN_CHECK_H_
#define KVX_ADMIN_CHECK_H_

#include <vector>

#include "kvx_install_check.h"
#include "kvx_admin/store.h"

namespace kvx {

std::vector<InstallProblem> CheckStore(const Store& store, bool open_netmail_area);

}  // namespace kvx

#endif  // KVX_ADMIN_CHECK_H_
