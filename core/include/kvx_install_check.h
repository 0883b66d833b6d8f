// Whether an installation will work: the setup's paths, the netmail area, the
// templates, the day settings, the points' addresses and uplinks, the request
// keywords and the data files' modes. Used by `kvx check`, by `kvx init` and
// `kvx setup set` (as warnings), and by the web administration.
#ifndef KVX_CORE_INSTALL_CHECK_H_
#define KVX_CORE_INSTALL_CHECK_H_

#include <string>
#include <vector>

#include "kvx_records.h"

namespace kvx {

// One problem: what is wrong (naming the field or file) and what to do.
// Both English, UTF-8.
struct InstallProblem {
  std::string problem;
  std::string advice;
};

// The loaded data files of an installation.
struct InstallationData {
  std::string dir;  // the installation directory
  _TGlobsetup setup{};
  std::vector<_TNet> nets;
  std::vector<_TKeyword> keywords;
  std::vector<_TPointstruct> points;
};

struct InstallCheckOptions {
  // Open and lock the netmail area through the message base. This opens and
  // closes the message API itself: no area of the caller may be open.
  bool open_netmail_area = true;
};

// Every problem found, in a fixed order (setup paths, netmail area, templates,
// day settings, points, keywords, file modes); empty when the node will work.
std::vector<InstallProblem> CheckInstallation(const InstallationData& data,
                                              const InstallCheckOptions& options = {});

}  // namespace kvx

#endif  // KVX_CORE_INSTALL_CHECK_H_
