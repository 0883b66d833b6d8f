// The languages of kvx web: each request is answered in the language its
// session chose with the switch on the page, else the first of German and
// English that the browser's Accept-Language accepts, else the default
// that `kvx web --language` names, else English.
//
// The pages of one server speak several languages at once, so the process's
// language (gettext's, one for all threads) is not used: the catalog
// korvex.mo of each language is read once into a MessageCatalog of its own,
// and a request's thread speaks it through kvx::ThreadLanguage. English is
// the source language and needs no catalog.
//
// Texts of the page templates are marked {{#_}}text{{/_}}: the text, its
// runs of white space made one space, is looked up in the request's
// language and the result rendered by the template engine like the rest of
// the template, so values inside ({{name}}) are escaped as everywhere. A
// translation whose tags differ from the source's is not used.
#ifndef KVX_WEB_LANGUAGE_H_
#define KVX_WEB_LANGUAGE_H_

#include <atomic>
#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_i18n.h"

namespace kvx::web {

// The languages of the pages, by their codes.
inline constexpr const char* kLanguages[] = {"en", "de"};
bool KnownLanguage(std::string_view code);

// The language an Accept-Language header asks for: the known language of
// the highest weight (the earlier one of equal weight; "de-AT" counts as
// "de", "*" as `fallback`); empty when it names none that is acceptable.
std::string LanguageOfAcceptHeader(std::string_view header, const std::string& fallback);

// The value of a plural-form expression of a catalog's header (the C
// subset gettext uses: n, numbers, ! * / % + - < <= > >= == != && || ?:,
// parentheses) for the number n; nothing when it is not such an expression
// or divides by zero.
std::optional<unsigned long> EvaluatePluralForm(std::string_view expression, unsigned long n);

// A compiled catalog (.mo), read whole; its tables point into its bytes,
// so it is neither copied nor moved.
class MoCatalog : public MessageCatalog {
 public:
  MoCatalog() = default;
  MoCatalog(const MoCatalog&) = delete;
  MoCatalog& operator=(const MoCatalog&) = delete;
  // False with a message when `bytes` is not a catalog in UTF-8 whose
  // plural forms this reader can evaluate.
  bool Parse(std::string bytes, std::string* error);
  bool Load(const std::string& path, std::string* error);

  const char* Text(const char* text) const override;
  const char* Plural(const char* one, const char* many, unsigned long n) const override;
  size_t size() const { return translations_.size(); }

 private:
  std::string bytes_;
  // By the source text (of a plural entry: its first form), the
  // translation's forms, each ending with a NUL in bytes_.
  std::map<std::string_view, std::vector<const char*>, std::less<>> translations_;
  std::string plural_ = "n != 1";
  unsigned long forms_ = 2;
};

// The source language: every text is itself.
class SourceCatalog : public MessageCatalog {
 public:
  const char* Text(const char* text) const override { return text; }
  const char* Plural(const char* one, const char* many, unsigned long n) const override {
    return n == 1 ? one : many;
  }
};

// The catalogs of the pages, read once at the start.
class WebLanguages {
 public:
  // Reads DIR/LANG/LC_MESSAGES/korvex.mo of every known language but the
  // source's from `dir` (kvx::MessageCatalogDir() when empty). A language
  // whose catalog cannot be read is answered in English, and `problems`
  // names it.
  explicit WebLanguages(const std::string& dir = "");
  const std::vector<std::string>& problems() const { return problems_; }

  // The default for requests that name no known language ("en" or "de";
  // another code is ignored). May change while requests are answered.
  void SetDefault(const std::string& code);
  std::string Default() const { return kLanguages[default_.load()]; }

  // The language of a request: `chosen` (the session's choice) when known,
  // else the Accept-Language header's, else the default.
  std::string Choose(const std::string& chosen, std::string_view accept_header) const;

  // The catalog of a known language.
  const MessageCatalog* Catalog(const std::string& code) const;

 private:
  SourceCatalog source_;
  // Each catalog stays where it was read: its tables point into its bytes.
  std::map<std::string, std::unique_ptr<MoCatalog>> catalogs_;
  std::vector<std::string> problems_;
  std::atomic<size_t> default_{0};  // an index of kLanguages
};

// The language of the page this thread makes ("en" until one is chosen),
// and choosing it: PageLanguage() and the texts of _() on this thread.
const std::string& PageLanguage();
void SpeakPageLanguage(const WebLanguages& languages, const std::string& code);

// While alive, this thread makes pages in `code`; the language before
// comes back at its end.
class PageLanguageScope {
 public:
  PageLanguageScope(const WebLanguages& languages, const std::string& code);
  ~PageLanguageScope();
  PageLanguageScope(const PageLanguageScope&) = delete;
  PageLanguageScope& operator=(const PageLanguageScope&) = delete;

 private:
  std::string previous_;
  ThreadLanguage speak_;
};

// A date as this thread's page shows it (kvx::ReadersDate in the page's
// language): "YYYY-MM-DD", alone or before a time of day, is "DD.MM.YYYY"
// on a German page; every other text, and every English page, keeps the
// records' form.
std::string PageDate(const std::string& text);

// A template's marked text ({{#_}}text{{/_}}) in the language of this
// thread, as the template engine renders it further.
std::string TemplateText(const std::string& text);
// The same text as the catalog knows it: white space made single spaces,
// none at either end.
std::string TemplateMessage(std::string_view text);
// The section lambda "_" that marks template texts.
kainjow::mustache::data TranslationLambda();

}  // namespace kvx::web

#endif  // KVX_WEB_LANGUAGE_H_
