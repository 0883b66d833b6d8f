// How a letter is known in a netmail area, by the program that wrote it and
// by every later look for it: its MSGID line, or where it has none, its
// addressee, subject, addresses and the time it was written. Message numbers
// are no identity (a Squish or JAM area renumbers when a message goes).
#ifndef KVX_CORE_LETTER_IDENTITY_H_
#define KVX_CORE_LETTER_IDENTITY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "msgapi.h"

namespace kvx {

// `control` is the message's control information up to its first NUL.
std::string LetterIdentity(const XMSG& header, std::string_view control);

// Every message of `area` whose header and control information can be read,
// by position (1 to MsgNumMsg), with its identity; unreadable ones are
// passed over (kvx area check names them).
void ForEachLetterIdentity(
    HAREA area, const std::function<void(uint32_t pos, const XMSG& header,
                                         const std::string& identity)>& each);

}  // namespace kvx

#endif  // KVX_CORE_LETTER_IDENTITY_H_
