// The netmail format shared by the letters and the robot requests: header
// names, date stamps, the control lines and the write through the area.
#ifndef KVX_SHAREDLIB_NETMAIL_H_
#define KVX_SHAREDLIB_NETMAIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "kvx_platform.h"
#include "kvx_records.h"
#include "msgapi.h"

namespace kvx {

// Stores `name` into a header text field, cut to the field's width - 1.
void SetHeaderText(char* field, size_t size, std::string_view name);

// "first last", or the first name alone when the last name is empty.
std::string DisplayName(std::string_view first, std::string_view last);

// The header's attribute bits from the setup's switches (non-zero = on);
// "direct" sets MSGHOLD and MSGCRASH together.
uint32_t HeaderAttributes(int32_t local, int32_t priv, int32_t crash, int32_t kill,
                          int32_t direct, int32_t rrq);

// Date and time in the packed form of the header (date word, time word).
_stamp PackStamp(const LocalTime& t);

// Eight lower-case hex digits from the kernel's random source.
std::string MsgIdSerial();

// The control information: SOH "PID: KVX V1.3" SOH, then "MSGID: z:n/n serial"
// SOH when the setup's use_msgid is on, then "INTL dest orig" SOH when both
// zones are the setup's default zone.
std::string ControlInfo(_TGlobsetup* setup, const _netaddr& orig, const _netaddr& dest);

enum class WriteResult { kWritten, kNotCreated, kNotWritten };

// Creates a message in `area`, writes header, body and control information
// (lengths without a NUL) and closes it again.
WriteResult WriteNetmail(HAREA area, const XMSG& header, std::string_view body,
                         std::string_view control);

}  // namespace kvx

#endif  // KVX_SHAREDLIB_NETMAIL_H_
