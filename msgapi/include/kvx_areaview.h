// A sysop's view of a message area: the messages with the numbers the area
// itself uses, their attributes as short words, filters and one message in
// full. Used by the kvx-area tool, by kvx and by the web administration.
#ifndef KVX_AREAVIEW_H_
#define KVX_AREAVIEW_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_platform.h"
#include "msgapi.h"

namespace kvx {

// Every text of a message that is shown goes through kvx::VisibleText
// (kvx_platform.h).

// ---------------------------------------------------------------------------
// Attributes.
// The short words of the attribute bits that are set, in bit order, separated
// by blanks ("Pvt K/s Loc"); bits without a word follow as one hex number.
// The Squish base's own "UMSGID valid" bit is left out.
std::string AttributeWords(uint32_t attr);
// The same as a list of words (the hex number, if any, as its last entry).
std::vector<std::string> AttributeList(uint32_t attr);

// ---------------------------------------------------------------------------
// The area.
enum class AreaFormat { kAuto, kSquish, kMsg, kJam };

// The format's name as kvx shows it: "Squish", "*.MSG" or "JAM".
const char* FormatName(AreaFormat format);
// The format of a netmail area by the setup's switch (see kvx_netmail_area.h).
AreaFormat NetmailAreaFormat(bool netmail_is_msg, const std::string& path);

struct AreaViewOptions {
  // kAuto: PATH.sqd exists -> Squish, PATH.jhr exists -> JAM, else *.MSG
  AreaFormat format = AreaFormat::kAuto;
  bool utf8 = true;  // message texts are code page 850; convert them for the console
  uint16_t default_zone = 0;  // the zone of *.MSG addresses that no INTL line names
  // ReadAreaMessage reads at most this many bytes of the text and of the
  // control lines (0: all of them), so that a huge message costs no more.
  uint32_t shown_limit = 0;
};

// Which messages a listing shows. Texts are code page 850 and match as a part
// of the field, without regard to the case of ASCII letters; an empty text
// matches everything.
struct AreaFilter {
  std::string to, from, subject;
  std::optional<uint16_t> since;  // a packed date word: written on or after it
  bool unsent = false;            // only messages without the Sent bit
};

// One message of a listing. `number` is the number the area itself uses: the
// file number of a *.MSG area (N.msg), the message number of a Squish or JAM
// area (its position, 1 = oldest). `umsgid` is the Squish base's unique id or
// the JAM base's own message number (0 in a *.MSG area).
struct MessageEntry {
  uint32_t number = 0;
  UMSGID umsgid = 0;
  bool readable = false;  // false: the header could not be read (`error` says why)
  std::string error;
  XMSG header{};
};

struct AreaListing {
  AreaFormat format = AreaFormat::kMsg;  // as opened
  uint32_t total = 0;                    // messages in the area
  std::vector<MessageEntry> messages;    // those that pass the filter
};

struct Message {
  AreaFormat format = AreaFormat::kMsg;  // as opened
  MessageEntry entry;
  std::string control;  // the control lines, SOH-separated as stored
  std::string text;     // the message text as stored (CR line ends)
  // The sizes of both as the area gives them; larger than what was read
  // when the options' shown_limit cut them.
  uint64_t control_size = 0;
  uint64_t text_size = 0;
  bool Cut() const { return text.size() < text_size || control.size() < control_size; }
};

enum class ViewResult { kOk, kAreaFailed, kNoSuchMessage, kUnreadable };

// Reads the headers of all messages and keeps those that pass `filter`. On
// kAreaFailed, `error` says why (the area cannot be opened).
ViewResult ReadAreaListing(const std::string& path, const AreaViewOptions& opt,
                           const AreaFilter& filter, AreaListing* listing, std::string* error);

// Reads the message with the area's own number `number` (see MessageEntry).
// kNoSuchMessage when the area has no message with that number.
ViewResult ReadAreaMessage(const std::string& path, const AreaViewOptions& opt, uint32_t number,
                           Message* message, std::string* error);

// The messages whose own numbers are `first` or higher (none for 0), read
// with one opening of the area (an unreadable one is left out), and in
// *next the number that the area gives its next new message.
ViewResult ReadAreaMessagesFrom(const std::string& path, const AreaViewOptions& opt, uint32_t first,
                                std::vector<Message>* out, uint32_t* next, std::string* error);

// Up to `max` bytes of the text of message `number` from byte `offset` on,
// as stored, into `bytes` (empty at the end of the text; a NUL ends it).
// For reading a huge text piece by piece.
ViewResult ReadAreaMessageText(const std::string& path, const AreaViewOptions& opt,
                               uint32_t number, uint64_t offset, uint32_t max, std::string* bytes,
                               std::string* error);

// The next piece (256 KiB as stored) of the text of message `number` from
// byte *offset on, as PrintMessage shows a text, into `shown`; *offset
// moves past it, *done says that the text ends with it.
ViewResult NextTextPiece(const std::string& path, const AreaViewOptions& opt, uint32_t number,
                         uint64_t* offset, std::string* shown, bool* done, std::string* error);

// The whole text of message `number`, read piece by piece and given to
// `sink` as PrintMessage shows a text (false from `sink` stops). Memory
// stays at one piece whatever the size of the text.
ViewResult StreamMessageText(const std::string& path, const AreaViewOptions& opt, uint32_t number,
                             const std::function<bool(std::string_view)>& sink,
                             std::string* error);

// A line saying how much of a cut message is shown ("" when nothing was
// cut), and `how` to get the rest.
std::string CutNote(const Message& message, const std::string& how);

// What a listing's numbers are: "file number, N.msg" or "Squish message
// number".
const char* NumberKind(AreaFormat format);

// A date word and time word as "YYYY-MM-DD HH:MM:SS"; a date word as
// "YYYY-MM-DD".
std::string StampText(const _stamp& stamp);
// "zone:net/node.point".
std::string FullAddressText(const NETADDR& address);

// The listing as text: a heading line, then one line per message: number,
// date, origin -> destination, attribute words, from -> to, subject.
void PrintListing(std::ostream& out, const std::string& path, const AreaListing& listing,
                  const AreaViewOptions& opt);
// One message: header lines, control lines, a blank line and the text.
void PrintMessage(std::ostream& out, const Message& message, const AreaViewOptions& opt);

// Whole commands of the kvx-area tool: 0 done, 1 the area failed, 2 no such
// message. Errors go to `err` as one line.
int AreaList(std::ostream& out, std::ostream& err, const std::string& path,
             const AreaViewOptions& opt, const AreaFilter& filter);
int AreaShow(std::ostream& out, std::ostream& err, const std::string& path, uint32_t n,
             const AreaViewOptions& opt);

}  // namespace kvx

#endif  // KVX_AREAVIEW_H_
