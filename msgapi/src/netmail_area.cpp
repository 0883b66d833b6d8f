// The netmail area's storage type.
#include "kvx_netmail_area.h"

#include <sys/stat.h>

#include "msgapi.h"

namespace kvx {

uint16_t NetmailAreaType(bool netmail_is_msg, const std::string& path) {
  if (netmail_is_msg) return MSGTYPE_SDM;
  struct stat st;
  return stat((path + ".jhr").c_str(), &st) == 0 ? MSGTYPE_JAM : MSGTYPE_SQUISH;
}

// Bits outside the storage mask are ignored.
const char* AreaTypeName(uint16_t type) {
  switch (type & MSGTYPE_STORAGES) {
    case MSGTYPE_SDM: return "*.MSG";
    case MSGTYPE_SQUISH: return "Squish";
    case MSGTYPE_JAM: return "JAM";
    default: return "unknown";
  }
}

}  // namespace kvx
