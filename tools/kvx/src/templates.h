// The letters' template files of an installation, by name.
#ifndef KVX_TOOLS_TEMPLATES_H_
#define KVX_TOOLS_TEMPLATES_H_

#include <string>
#include <vector>

#include "store.h"

namespace kvx {

struct TemplateRef {
  std::string name;    // reminder1 ... sysopinfo, or a request keyword
  std::string letter;  // what the letter is, in words
  std::string path;    // the file as stored in the setup or setup.key (may be empty)
};

// The setup's templates (reminder1, reminder2, monthinfo, passive, birthday,
// sysopinfo), then the letters of the request keywords (named by keyword).
std::vector<TemplateRef> InstallationTemplates(const Store& store);

// The file of a template NAME: a name of InstallationTemplates, else the
// path of a template file. Fails (input refused) for a name whose path the
// setup leaves empty.
std::string TemplatePath(const Store& store, const std::string& name);

}  // namespace kvx

#endif  // KVX_TOOLS_TEMPLATES_H_
