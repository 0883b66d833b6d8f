// kvx web's own reading of request bytes: the Cookie header, the points
// list's query, the Host header and the watcher's look at a request's head,
// on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web_app.h"
#include "web_auth.h"
#include "web_listen.h"
#include "web_server.h"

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

  bool head_done = false;
  kvx::web::ScanRequest(text, 4096, 65536, &head_done);
  kvx::web::ValidHostName(text);
  kvx::web::HostAccepted(text, kvx::web::OwnHostNames("127.0.0.1", 8080, {"proxy.example"}));
  return 0;
}
