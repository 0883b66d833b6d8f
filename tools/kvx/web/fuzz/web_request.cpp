// kvx web's own reading of request bytes: the Cookie header and the points
// list's query, on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web_app.h"
#include "web_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvx::web::CookieValue(text, "kvx_session");
  kvx::web::CookieValue(text, "kvx_login");

  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  kvx::web::PointQuery q;
  std::string sort;
  std::vector<std::string> errors;
  kvx::web::ParsePointQuery(params, &q, &sort, &errors);
  return 0;
}
