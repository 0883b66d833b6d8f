// kvx web's reading of the languages: a compiled message catalog (its
// tables, header and plural forms), a plural-form expression alone, an
// Accept-Language header and the template texts looked up in the catalog
// read, on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web_language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvx::web::MoCatalog catalog;
  std::string error;
  if (catalog.Parse(text, &error)) {
    kvx::ThreadLanguage speak(&catalog);
    for (unsigned long n : {0ul, 1ul, 2ul, 5ul, 11ul, 101ul}) _(P_("point", "points", n));
    kvx::web::TemplateText("Points");
    kvx::web::TemplateText("{{name}} owes {{balance}}");
  }
  kvx::web::EvaluatePluralForm(text, 3);
  kvx::web::LanguageOfAcceptHeader(text, "de");
  kvx::web::TemplateMessage(text);
  return 0;
}
