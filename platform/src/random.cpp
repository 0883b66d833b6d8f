#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "kvx_platform.h"

namespace kvx {

void RandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();  // the kernel's source cannot fail once the system is up
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

uint32_t RandomBelow(uint32_t bound) {
  // Rejection sampling keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  uint32_t v;
  do {
    RandomBytes(&v, sizeof v);
  } while (v >= limit);
  return v % bound;
}

}  // namespace kvx
