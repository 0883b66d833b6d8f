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
// A server that answers each request in the language the request asks for
// (kvx web) cannot use the process's language: while a ThreadLanguage is
// alive on a thread, _() and P_() on that thread look texts up in the
// MessageCatalog it names instead, and other threads are not affected.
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

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#define KVX_TEXT_DOMAIN "korvex"
#ifndef KVX_INSTALL_LOCALEDIR
#define KVX_INSTALL_LOCALEDIR "/usr/share/locale"
#endif

#define _(text) ::kvx::Translate(text)
#define N_(text) text
#define P_(one, many, n) ::kvx::TranslatePlural(one, many, n)

namespace kvx {

// The texts of one language. The pointers returned live as long as the
// catalog, or are the arguments themselves when it has no translation.
class MessageCatalog {
 public:
  virtual ~MessageCatalog() = default;
  virtual const char* Text(const char* text) const = 0;
  virtual const char* Plural(const char* one, const char* many, unsigned long n) const = 0;
};

namespace i18n_detail {
inline thread_local const MessageCatalog* thread_catalog = nullptr;
}  // namespace i18n_detail

// From now on this thread speaks `catalog`'s language (null: the
// process's language); for a thread that chooses anew for each piece of
// work it does.
inline void SetThreadCatalog(const MessageCatalog* catalog) {
  i18n_detail::thread_catalog = catalog;
}

// While alive, this thread speaks `catalog`'s language (null: the
// process's language again); the previous choice comes back at its end.
class ThreadLanguage {
 public:
  explicit ThreadLanguage(const MessageCatalog* catalog)
      : previous_(i18n_detail::thread_catalog) {
    i18n_detail::thread_catalog = catalog;
  }
  ~ThreadLanguage() { i18n_detail::thread_catalog = previous_; }
  ThreadLanguage(const ThreadLanguage&) = delete;
  ThreadLanguage& operator=(const ThreadLanguage&) = delete;

 private:
  const MessageCatalog* previous_;
};

inline const char* Translate(const char* text) {
  if (const MessageCatalog* c = i18n_detail::thread_catalog) return c->Text(text);
  return ::dgettext(KVX_TEXT_DOMAIN, text);
}

inline const char* TranslatePlural(const char* one, const char* many, unsigned long n) {
  if (const MessageCatalog* c = i18n_detail::thread_catalog) return c->Plural(one, many, n);
  return ::dngettext(KVX_TEXT_DOMAIN, one, many, n);
}

// printf's formatting into a string: a translated text with its values.
inline std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(static_cast<size_t>(n));
  return text;
}

inline std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VFormat(fmt, ap);
  va_end(ap);
  return text;
}

// A date "YYYY-MM-DD" (alone, or before a time of day) as the reader's
// language writes dates: the catalog's form of "YYYY-MM-DD" (German
// "DD.MM.YYYY"). Any other text is returned as it is.
inline std::string ReadersDate(const std::string& text) {
  if (text.size() < 10 || (text.size() > 10 && text[10] != ' ')) return text;
  for (size_t k = 0; k < 10; ++k) {
    const bool dash = k == 4 || k == 7;
    if (dash ? text[k] != '-' : (text[k] < '0' || text[k] > '9')) return text;
  }
  // TRANSLATORS: the order of a date's parts where people read it; keep
  // the letters YYYY, MM and DD (17.12.2026 is "DD.MM.YYYY").
  std::string form = _("YYYY-MM-DD");
  const size_t y = form.find("YYYY"), m = form.find("MM"), d = form.find("DD");
  if (y == std::string::npos || m == std::string::npos || d == std::string::npos) return text;
  form.replace(y, 4, text.substr(0, 4));
  form.replace(form.find("MM"), 2, text.substr(5, 2));
  form.replace(form.find("DD"), 2, text.substr(8, 2));
  return form + text.substr(10);
}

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
