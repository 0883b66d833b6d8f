// ParseNNN and atod on arbitrary texts, with and without wildcards.
#include <cstdint>
#include <cstring>
#include <string>

#include "kvxsub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t all = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated copy
  _netaddr a{1, 2, 3, 4};
  ParseNNN(text.c_str(), &a, all);
  volatile double v = atod(text.c_str());
  (void)v;
  char field[16] = {};
  std::strncpy(field, text.c_str(), sizeof field - 1);
  format(field);
  if (field[15] != '\0') __builtin_trap();  // a money field is never overrun
  return 0;
}
