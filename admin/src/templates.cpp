// The letters' template files of an installation, and saving the sysop's edit.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "kvx_i18n.h"
#include "keywords.h"
#include "kvx_macros.h"
#include "kvx_admin/edit_session.h"
#include "kvx_templates.h"
#include "kvx_text.h"
#include "kvx_admin/templates.h"

extern char** environ;

namespace kvx {

namespace {

// `entry` is the index into the setup's `templates`. `letter` is only marked for translation by N_
// and is translated when the list is built, in the language then in force.
struct SetupTemplate {
  const char* name;
  int entry;
  const char* letter;
};
const SetupTemplate kSetupTemplates[] = {
    {"reminder1", kTplReminder1, N_("first reminder")},
    {"reminder2", kTplReminder2, N_("second reminder")},
    {"monthinfo", kTplMonthInfo, N_("monthly information")},
    {"passive", kTplPassive, N_("passive notice to the point")},
    {"birthday", kTplBirthday, N_("birthday greeting")},
    {"sysopinfo", kTplSysopInfo, N_("sysop information mail")},
};

}  // namespace

// Lists the setup's templates in table order, then one for each keyword that is answered with a
// letter. A path that is not set appears as an empty string, so callers must expect it.
std::vector<TemplateRef> InstallationTemplates(const Store& store) {
  std::vector<TemplateRef> refs;
  for (const SetupTemplate& t : kSetupTemplates) {
    // The letter's words in the sysop's language, in code page 850 as the rest.
    refs.push_back({t.name, Utf8ToCp850(_(t.letter)), FieldString(store.setup.templates[t.entry])});
  }
  for (const _TKeyword& k : store.keywords) {
    if (k.action != kKeywordLetter) continue;
    const std::string keyword = FieldString(k.keyword);
    // Only the format is converted to code page 850; the keyword goes in as the record holds it.
    refs.push_back({keyword,
                    keyword.empty()
                        ? Utf8ToCp850(_("answer to a request with any text"))
                        : Format(Utf8ToCp850(_("answer to a request with %s")).c_str(), keyword.c_str()),
                    FieldString(k.file)});
  }
  return refs;
}


namespace {

// `path` with its links resolved; a file that does not exist yet is found
// through its directory. Empty when neither exists.
std::string RealPath(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  // Only a missing file is looked up through its directory; other failures give an empty result.
  // Names such as ".." cannot simply be appended to a resolved directory.
  if (errno != ENOENT || name.empty() || name == "." || name == "..") return std::string();
  const std::string parent = p.parent_path().empty() ? "." : p.parent_path().string();
  char* real = ::realpath(parent.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out = std::string(real) + "/" + name;
  std::free(real);
  return out;
}

}  // namespace

// Compares resolved paths, so a link or ".." in either does not mislead the comparison. A path
// that cannot be resolved counts as outside, and an empty or unresolvable directory is skipped.
bool FileInsideDirs(const std::string& path, const std::vector<std::string>& dirs) {
  const std::string real = RealPath(path);
  if (real.empty()) return false;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string root = RealPath(dir);
    if (root.empty()) continue;
    // The slash keeps /a/tpl from matching /a/tpl2/x.
    if (root.back() != '/') root += '/';
    // The path must be longer than the root, so the directory itself is not inside.
    if (real.size() > root.size() && real.compare(0, root.size(), root) == 0) return true;
  }
  return false;
}

std::vector<TemplateRef> TemplatesOutside(const Store& store, const std::string& dir,
                                          const std::string& extra_dir) {
  std::vector<TemplateRef> out;
  for (const TemplateRef& t : InstallationTemplates(store)) {
    // A file that is not there is a problem of its own.
    struct stat st;
    if (t.path.empty() || ::stat(t.path.c_str(), &st) != 0) continue;
    if (!FileInsideDirs(t.path, {dir, extra_dir})) out.push_back(t);
  }
  return out;
}


// Converts the text before taking any lock, so text that code page 850 cannot hold is refused
// without opening a session. `original` is the file's content as the edit began, in the file's own
// bytes.
bool SaveTemplate(const std::string& dir, const std::string& path, const std::string& original,
                  const std::string& utf8, std::vector<TemplateIssue>* refused, int* code,
                  std::string* error) {
  std::string cp850;
  refused->clear();
  if (!TemplateFromUtf8(utf8, &cp850, refused)) {
    *code = kExitRefused;
    *error = Format(_("%s is unchanged (code page 850 lacks what is listed above)"), path.c_str());
    return false;
  }
  // The edit locks, as every write of the installation holds them.
  EditSession locks("kvx template edit");
  // The locks last as long as this object, so they cover both the comparison and the write below.
  if (!locks.Open(dir, false, code, error, true)) return false;
  std::string now;
  // Compared only under the locks, so no other holder of them can write between check and save. A
  // file that can no longer be read counts as changed.
  if (!ReadFileBytes(path, &now) || now != original) {
    *code = kExitFailed;
    *error = Format(_("%s was changed by someone else while you edited it; it is left as that "
                      "change made it"),
                    path.c_str());
    return false;
  }
  if (!AtomicWriteFile(path, cp850, error)) {
    *code = kExitFailed;
    *error = Format(_("cannot write %s"), error->c_str());
    return false;
  }
  return true;
}

}  // namespace kvx
