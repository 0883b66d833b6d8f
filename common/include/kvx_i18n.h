// The sysop's tools in the sysop's language: the message catalog "korvex"
// (po/de.po, compiled to LOCALEDIR/LANG/LC_MESSAGES/korvex.mo).
//
//   _("text")          the translation of a text, UTF-8; the text itself
//                      when the catalog has none or no catalog was set up
//   N_("text")         marks a text for the catalog without translating it
//                      here (a table whose entries are translated where shown)
//   P_("one", "many", n)  the form for the number n
//
// Only texts that a person reads go through these: the daily run's texts,
// the letters, stored values and every machine-readable output (JSON, exit
// codes, the log's format) stay as they are in every language.
//
// UseSysopLanguage() is called once at a program's start. It takes the
// language from LANGUAGE / LC_ALL / LC_MESSAGES / LANG as every gettext
// program does, but sets only the messages category: numbers, money and
// dates keep the C locale's forms that the records use, and the bytes of
// the records are not classified by the sysop's character set.
//
// The catalog is looked for in $KVX_LOCALEDIR when set, else in
// ../share/locale beside the running program (the install tree, and the
// build tree, where the build puts the catalogs in build/share/locale),
// else in the directory compiled in (KVX_INSTALL_LOCALEDIR).
#ifndef KVX_COMMON_I18N_H_
#define KVX_COMMON_I18N_H_

#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#define KVX_TEXT_DOMAIN "korvex"
#ifndef KVX_INSTALL_LOCALEDIR
#define KVX_INSTALL_LOCALEDIR "/usr/share/locale"
#endif

#define _(text) ::dgettext(KVX_TEXT_DOMAIN, text)
#define N_(text) text
#define P_(one, many, n) ::dngettext(KVX_TEXT_DOMAIN, one, many, n)

namespace kvx {

// The directory that holds LANG/LC_MESSAGES/korvex.mo.
inline std::string MessageCatalogDir() {
  if (const char* env = std::getenv("KVX_LOCALEDIR"); env != nullptr && *env != '\0') return env;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    dir += "../share/locale";
    struct stat st;
    if (::stat((dir + "/de/LC_MESSAGES/" KVX_TEXT_DOMAIN ".mo").c_str(), &st) == 0) return dir;
  }
  return KVX_INSTALL_LOCALEDIR;
}

inline void UseSysopLanguage() {
  ::setlocale(LC_MESSAGES, "");
  ::bindtextdomain(KVX_TEXT_DOMAIN, MessageCatalogDir().c_str());
  ::bind_textdomain_codeset(KVX_TEXT_DOMAIN, "UTF-8");
}

}  // namespace kvx

#endif  // KVX_COMMON_I18N_H_
