// Money texts, random passwords and the default zone.
#include <cstring>

#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace {

// Large enough for "%.2f" of any double, so that a result is never cut into
// a different number; callers that store it into a record field check its
// length against the field.
char g_dtoa[320];
char g_password[9];
_netaddr g_default_zone_addr;  // kept between calls, as documented

}  // namespace

extern "C" {

// Both conversions read and write the number themselves (kvx_money.h), so
// they give the same results whatever numeric locale the host program set.
char* dtoa(double value) {
  kvx::WriteTwoDecimals(value, g_dtoa);
  if (char* dot = std::strchr(g_dtoa, '.')) *dot = ',';
  return g_dtoa;
}

double atod(const char* text) {
  if (!text) return 0.0;
  // Overflowing texts are no amounts of money either.
  return kvx::ReadMoneyNumber(text).value_or(0.0);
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
