// Feeds arbitrary bytes as a stored message's header and control
// information to the identity by which a run finds a letter in the area: the
// identity never reaches beyond the bytes, and a MSGID line always decides it.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "letter_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XMSG header;
  std::memset(&header, 0, sizeof header);
  const size_t head = size < sizeof header ? size : sizeof header;
  std::memcpy(&header, data, head);
  const std::string_view control(reinterpret_cast<const char*>(data) + head, size - head);
  const std::string identity = LetterIdentity(header, control);
  const bool has_msgid = control.find("MSGID: ") != std::string_view::npos;
  if (identity.rfind("msgid ", 0) == 0 && !has_msgid) __builtin_trap();
  return 0;
}
