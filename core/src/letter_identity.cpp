/*
 * Derives a text that identifies a netmail letter, and walks an area handing out that text with
 * each header it can read. The MSGID is preferred, and header fields stand in where there is none.
 * Nothing else enters the text, so a letter whose header and control block are unchanged gives the
 * same text on every walk.
 */
#include "kvx_letter_identity.h"

#include <cstdio>
#include <cstring>

#include "kvx_point_names.h"
#include "kvx_text.h"

namespace kvx {

std::string LetterIdentity(const XMSG& h, std::string_view control) {
  const std::string to(FieldText(h.to));
  const std::string_view msgid = MsgCtrlValue(control, "MSGID: ");
  if (!msgid.empty()) return "msgid " + std::string(msgid) + "\t" + to;
  char stamp[32];
  const _dosdate& d = h.date_written.date;
  const _dostime& t = h.date_written.time;
  // The packed date counts years from 1980 and seconds in twos: yr 44 and ss 15 print as 2024 and
  // 30.
  std::snprintf(stamp, sizeof stamp, "%u-%u-%u %u:%u:%u", d.yr + 1980u, unsigned{d.mo},
                unsigned{d.da}, unsigned{t.hh}, unsigned{t.mm}, t.ss * 2u);
  return "header " + to + "\t" + std::string(FieldText(h.subj)) + "\t" + FormatAddress(h.orig) +
         "\t" + FormatAddress(h.dest) + "\t" + stamp;
}

void ForEachLetterIdentity(
    HAREA area, const std::function<void(uint32_t pos, const XMSG& header,
                                         const std::string& identity)>& each) {
  const uint32_t count = MsgNumMsg(area);
  for (uint32_t pos = 1; pos <= count; ++pos) {
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, pos);
    if (msg == nullptr) continue;
    XMSG h;
    std::memset(&h, 0, sizeof h);
    const uint32_t clen = MsgGetCtrlLen(msg);
    // UINT32_MAX signals failure, not a length; the control block then stays empty and the
    // identity comes from the header.
    std::string control(clen == UINT32_MAX ? 0 : clen, '\0');
    if (MsgReadMsg(msg, &h, 0, 0, nullptr, static_cast<uint32_t>(control.size()),
                   reinterpret_cast<unsigned char*>(control.data())) != UINT32_MAX) {
      control.resize(strnlen(control.data(), control.size()));
      each(pos, h, LetterIdentity(h, control));
    }
    MsgCloseMsg(msg);
  }
}

}  // namespace kvx
