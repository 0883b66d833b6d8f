// Which storage type the node's netmail area has. The setup keeps one switch
// (`netmail_is_msg`); a JAM base is recognised by its files, so that the
// setup's layout stays as it is. kvx_com, kvx and kvx web all decide here.
#ifndef KVX_NETMAIL_AREA_H_
#define KVX_NETMAIL_AREA_H_

#include <cstdint>
#include <string>

namespace kvx {

// MSGTYPE_SDM when `netmail_is_msg` is set; otherwise MSGTYPE_JAM when
// `path`.jhr exists, else MSGTYPE_SQUISH.
uint16_t NetmailAreaType(bool netmail_is_msg, const std::string& path);

// "*.MSG", "Squish" or "JAM" for a storage type (the MSGTYPE_ECHO flag is
// ignored); "unknown" for anything else.
const char* AreaTypeName(uint16_t type);

}  // namespace kvx

#endif  // KVX_NETMAIL_AREA_H_
