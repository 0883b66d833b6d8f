// The netmail format shared by the letters and the robot requests.
#include "netmail.h"

#include <cstdio>
#include <cstring>

#include "kvxsub.h"

namespace kvx {

// `size` must be at least 1, because `size - 1` would wrap at 0. Zeroing the whole field first
// guarantees the NUL and leaves no remains of a longer earlier text.
void SetHeaderText(char* field, size_t size, std::string_view name) {
  size_t n = name.size() < size - 1 ? name.size() : size - 1;
  memset(field, 0, size);
  memcpy(field, name.data(), n);
}

std::string DisplayName(std::string_view first, std::string_view last) {
  std::string name(first);
  if (!last.empty()) {
    name += ' ';
    name += last;
  }
  return name;
}

uint32_t HeaderAttributes(int32_t local, int32_t priv, int32_t crash, int32_t kill,
                          int32_t direct, int32_t rrq) {
  uint32_t attr = 0;
  if (local) attr |= MSGLOCAL;
  if (priv) attr |= MSGPRIVATE;
  if (crash) attr |= MSGCRASH;
  if (kill) attr |= MSGKILL;
  // Crash may be set already by its own switch; OR-ing it again changes nothing.
  if (direct) attr |= MSGHOLD | MSGCRASH;
  if (rrq) attr |= MSGRRQ;
  return attr;
}

_stamp PackStamp(const LocalTime& t) {
  _stamp s;
  s.date = MSGAPI_MKDATE(t.day, t.month, t.year);
  s.time = MSGAPI_MKTIME(t.hour, t.minute, t.second);
  return s;
}

std::string MsgIdSerial() {
  static const char kHex[] = "0123456789abcdef";
  unsigned char bytes[8];
  RandomBytes(bytes, sizeof bytes);
  std::string serial(8, '0');
  // The low four bits of each random byte pick one digit, so eight bytes give eight digits: 0x3A
  // gives "a".
  for (size_t i = 0; i < 8; ++i) serial[i] = kHex[bytes[i] & 15];
  return serial;
}

std::string ControlInfo(_TGlobsetup* setup, const _netaddr& orig, const _netaddr& dest) {
  char line[96];
  std::string ctrl;
  // The PID piece brings both its leading and its closing SOH. The closing one also opens the next
  // piece, so MSGID and INTL begin without an SOH and only end with one. PID must therefore stay
  // first.
  snprintf(line, sizeof line, "\001PID: %s V%s\001", KVX_PRG_SMALL, KVX_PRG_VERSION);
  ctrl += line;
  if (setup->use_msgid) {
    snprintf(line, sizeof line, "MSGID: %u:%u/%u %s\001", orig.zone, orig.net, orig.node,
             MsgIdSerial().c_str());
    ctrl += line;
  }
  const int zone = dll_GetDefaultZone(setup);
  // A single address outside the default zone is enough to leave INTL out.
  if (dest.zone == zone && orig.zone == zone) {
    snprintf(line, sizeof line, "INTL %u:%u/%u %u:%u/%u\001", dest.zone, dest.net, dest.node,
             orig.zone, orig.net, orig.node);
    ctrl += line;
  }
  return ctrl;
}

WriteResult WriteNetmail(HAREA area, const XMSG& header, std::string_view body,
                         std::string_view control) {
  // Without an area, nothing is opened and the caller gets the same result as for a message that
  // could not be created.
  if (area == nullptr) return WriteResult::kNotCreated;
  HMSG msg = MsgOpenMsg(area, MOPEN_CREATE, 0);
  if (msg == nullptr) return WriteResult::kNotCreated;
  const auto len = static_cast<uint32_t>(body.size());
  // The body goes out in one piece, so the same length serves as the length of this part and as
  // the total.
  int16_t rc = MsgWriteMsg(msg, 0, &header, reinterpret_cast<const unsigned char*>(body.data()),
                           len, len, static_cast<uint32_t>(control.size()),
                           reinterpret_cast<const unsigned char*>(control.data()));
  // The message is closed whether or not the write succeeded, so a failed write leaks no handle;
  // only the write's own code decides the result.
  MsgCloseMsg(msg);
  return rc == 0 ? WriteResult::kWritten : WriteResult::kNotWritten;
}

}  // namespace kvx
