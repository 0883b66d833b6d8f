// Fuzz target: template conversion of arbitrary template bytes, with point
// fields that themselves hold macros taken from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../src/template_text.h"
#include "kvx_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte says how much of the input becomes the point's fields.
  size_t field_len = in.empty() ? 0 : static_cast<uint8_t>(in[0]) % 64;
  in.remove_prefix(in.empty() ? 0 : 1);
  if (field_len > in.size()) field_len = in.size();
  const std::string_view field = in.substr(0, field_len);
  in.remove_prefix(field_len);

  static _TPointstruct point;
  static _TGlobsetup setup;
  memset(&point, 0, sizeof point);
  memset(&setup, 0, sizeof setup);
  kvx::SetField(point.firstname, field);
  kvx::SetField(point.city, field);
  memset(point.remark, '@', sizeof point.remark);  // no terminator at all
  point.born = _CDATE{29, 2, static_cast<uint16_t>(field_len)};

  kvx::TemplateContext ctx{&point, &setup, 3, "1,00", "2,00",
                           kvx::LocalTime{2024, 2, 28, 23, 59, 59, 99}};
  char subject[72];
  const std::string text = kvx::ConvertTemplateBytes(in, ctx, subject);
  if (strnlen(subject, sizeof subject) > 71) abort();
  static const std::string kTear = "\r--- Korvex 1.3";
  if (text.size() < kTear.size() || text.compare(text.size() - kTear.size(), kTear.size(), kTear))
    abort();
  // Field values go in as stored, but a NUL never reaches the text.
  if (text.find('\0') != std::string::npos) abort();
  return 0;
}
