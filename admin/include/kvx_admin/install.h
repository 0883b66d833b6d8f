// Creating an installation: the data files, the templates and the netmail
// area that kvx_com works on.
//
// Contract: creating refuses an existing installation unless forced, takes
// no lock (there is nobody else yet) and returns false with a message naming
// the file that could not be written.
#ifndef KVX_ADMIN_INSTALL_H_
#define KVX_ADMIN_INSTALL_H_

#include <string>
#include <vector>

#include "kvx_lists.h"
#include "kvx_records.h"

namespace kvx {

struct InitOptions {
  std::string dir;       // the installation directory (created when missing)
  bool demo = true;      // a demo node with points, or an empty installation
  bool squish = false;   // the netmail area as a Squish base instead of *.MSG
  bool jam = false;      // the netmail area as a JAM base instead of *.MSG
  bool force = false;    // overwrite an existing installation
};

// Creates the installation; false with a message in `error`.
bool CreateInstallation(const InitOptions& options, std::string* error);

// Writers for the files that only the interactive side writes (atomic).
bool WriteNetFile(const std::string& path, const TNetList& nets, std::string* error);
bool WriteKeywordFile(const std::string& path, const std::vector<_TKeyword>& keywords,
                      std::string* error);

}  // namespace kvx

#endif  // KVX_ADMIN_INSTALL_H_
