// Money texts, random passwords and the default zone.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace {

// Large enough for "%.2f" of any double, so that a result is never cut into
// a different number; callers that store it into a record field check its
// length against the field.
char g_dtoa[320];
char g_atod[32];
char g_password[9];
_netaddr g_default_zone_addr;  // kept between calls, as documented

}  // namespace

extern "C" {

char* dtoa(double value) {
  std::snprintf(g_dtoa, sizeof g_dtoa, "%.2f", value);
  if (char* dot = std::strchr(g_dtoa, '.')) *dot = ',';
  return g_dtoa;
}

double atod(const char* text) {
  if (!text) return 0.0;
  std::strncpy(g_atod, text, sizeof g_atod - 1);
  g_atod[sizeof g_atod - 1] = '\0';
  for (char* p = g_atod; *p; ++p) {
    if (*p == ',') *p = '.';
  }
  double v = std::strtod(g_atod, nullptr);
  // "inf", "nan" and overflowing texts are no amounts of money.
  if (!std::isfinite(v)) return 0.0;
  return v;
}

void format(char* text) {
  if (!text) return;
  const char* result = dtoa(atod(text));
  // The money fields hold 15 characters; a result that would not fit one is
  // not written, so a field is never overrun.
  if (std::strlen(result) <= 15) std::strcpy(text, result);
}

char* dll_RandomPW(void) {
  for (int i = 0; i < 8; ++i) g_password[i] = static_cast<char>('A' + kvx::RandomBelow(26));
  g_password[8] = '\0';
  return g_password;
}

int dll_GetDefaultZone(_TGlobsetup* setup) {
  if (!setup) return g_default_zone_addr.zone;
  std::string aka = kvx::FieldString(setup->mailaka);
  ParseNNN(aka.c_str(), &g_default_zone_addr, 0);
  return g_default_zone_addr.zone;
}

}  // extern "C"
