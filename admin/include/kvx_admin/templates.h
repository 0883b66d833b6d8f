// The letters' template files of an installation, by name.
//
// Contract: listing reads the loaded Store only. Saving a template takes the
// edit locks, refuses (kExitRefused) a text that code page 850 cannot hold or
// a file changed since the edit began, kExitBusy while the locks are held
// elsewhere, and writes the file atomically.
#ifndef KVX_ADMIN_TEMPLATES_H_
#define KVX_ADMIN_TEMPLATES_H_

#include <string>
#include <vector>

#include "kvx_templates.h"
#include "kvx_admin/store.h"

namespace kvx {

struct TemplateRef {
  std::string name;    // reminder1 ... sysopinfo, or a request keyword
  std::string letter;  // what the letter is, in words
  std::string path;    // the file as stored in the setup or setup.key (may be empty)
};

// The setup's templates (reminder1, reminder2, monthinfo, passive, birthday,
// sysopinfo), then the letters of the request keywords (named by keyword).
std::vector<TemplateRef> InstallationTemplates(const Store& store);

// Whether the file `path` lies within one of `dirs` once every link of
// both is resolved (a file that does not exist yet: its directory). The
// pages of kvx web show and save only such template files.
bool FileInsideDirs(const std::string& path, const std::vector<std::string>& dirs);

// The installation's template files that exist and lie outside `dir` (and
// outside `extra_dir` when given).
std::vector<TemplateRef> TemplatesOutside(const Store& store, const std::string& dir,
                                          const std::string& extra_dir = "");

// Stores `utf8`, the sysop's edit of template file `path`, in code page 850,
// under the edit locks of installation `dir`. `original` is what the file
// held when the edit began: a file changed since is left as that change
// made it. False with `code` (kExitRefused, kExitBusy, kExitFailed) and a
// message, the file unchanged; `refused` lists what code page 850 lacks.
bool SaveTemplate(const std::string& dir, const std::string& path, const std::string& original,
                  const std::string& utf8, std::vector<TemplateIssue>* refused, int* code,
                  std::string* error);

}  // namespace kvx

#endif  // KVX_ADMIN_TEMPLATES_H_
