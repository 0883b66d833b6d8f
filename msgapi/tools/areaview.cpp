// Listing and showing the messages of an area.
#include "kvx_areaview.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvx_platform.h"
#include "kvx_netmail_area.h"
#include "msgapi.h"

namespace kvx {
namespace {

// Opens the API and the area for reading; closes both on destruction.
class OpenedArea {
 public:
  // With kAuto the format comes from the files beside `path`: PATH.sqd means Squish, else PATH.jhr
  // means JAM, and with neither the path is taken as a *.MSG directory. An explicit format skips
  // this probing. The constructor does not report failure itself; callers test get() for null.
  OpenedArea(const std::string& path, AreaFormat format, uint16_t default_zone) {
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = default_zone;
    MsgOpenApi(&mi);
    if (format == AreaFormat::kAuto) {
      struct stat st;
      // The order of the probes decides when both files exist: Squish wins over JAM.
      format = stat((path + ".sqd").c_str(), &st) == 0   ? AreaFormat::kSquish
               : stat((path + ".jhr").c_str(), &st) == 0 ? AreaFormat::kJam
                                                         : AreaFormat::kMsg;
    }
    // Stored after the probing, so format() gives the format in use and not kAuto.
    format_ = format;
    const uint16_t type = format == AreaFormat::kSquish ? MSGTYPE_SQUISH
                          : format == AreaFormat::kJam  ? MSGTYPE_JAM
                                                        : MSGTYPE_SDM;
    area_ = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
    // msgapierr is shared by the whole library, so the code is kept here for Error(), before
    // another call can replace it.
    error_ = msgapierr;
  }
  // The area has to be closed while the API is still open; when opening failed there is only the
  // API to close.
  ~OpenedArea() {
    if (area_ != nullptr) MsgCloseArea(area_);
    MsgCloseApi();
  }
  HAREA get() const { return area_; }
  AreaFormat format() const { return format_; }
  // Meaningful only when get() is null, since error_ is taken right after the open attempt.
  std::string Error(const std::string& path) const {
    return path + ": the message area cannot be opened (" + MsgStrError(uint16_t(error_)) + ")";
  }

 private:
  HAREA area_ = nullptr;
  AreaFormat format_ = AreaFormat::kMsg;
  int error_ = 0;
};

// One attribute bit and the word shown for it. The order of the table below is the order in which
// AttributeList gives the words.
struct AttrWord {
  uint32_t bit;
  const char* word;
};
// The usual short words of the message attributes.
constexpr AttrWord kAttrWords[] = {
    {MSGPRIVATE, "Pvt"}, {MSGCRASH, "Cra"},   {MSGREAD, "Rcv"},    {MSGSENT, "Snt"},
    {MSGFILE, "Att"},    {MSGFWD, "Trs"},     {MSGORPHAN, "Orp"},  {MSGKILL, "K/s"},
    {MSGLOCAL, "Loc"},   {MSGHOLD, "Hld"},    {MSGXX2, "Dir"},     {MSGFRQ, "Frq"},
    {MSGRRQ, "Rrq"},     {MSGCPT, "Cpt"},     {MSGARQ, "Arq"},     {MSGURQ, "Urq"},
    {MSGSCANNED, "Scn"}, {MSGIMM, "Imm"},     {MSGLOCKED, "Lok"},
};

// Folds A to Z only and does not depend on the locale; code page 850 letters from 0x80 up pass
// unchanged and so must match exactly.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Substring search without regard to ASCII case, by trying each start in turn: "user" is found in
// "Point User" at i = 6. An empty `part` matches, which is how an unset filter field lets a
// message through.
bool Contains(std::string_view field, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > field.size()) return false;
  for (size_t i = 0; i + part.size() <= field.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && AsciiLower(field[i + k]) == AsciiLower(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

// A header field that fills its array has no closing NUL, so the length search stops at N. The
// view points into the header and must not outlive it.
template <size_t N>
std::string_view Field(const char (&f)[N]) {
  return std::string_view(f, strnlen(f, N));
}

// The conditions are joined by "and": the first one that fails drops the message.
bool Passes(const XMSG& x, const AreaFilter& f) {
  if (!Contains(Field(x.to), f.to)) return false;
  if (!Contains(Field(x.from), f.from)) return false;
  if (!Contains(Field(x.subj), f.subject)) return false;
  // Only the date half of the stamp is compared, so a message written on the day `since` names
  // passes whatever its time.
  if (f.since && x.date_written.date < *f.since) return false;
  if (f.unsent && (x.attr & MSGSENT)) return false;
  return true;
}

// The area's own number of the message at position `pos`.
uint32_t OwnNumber(HAREA a, AreaFormat format, uint32_t pos) {
  // A *.MSG area may have gaps: with 2.msg, 5.msg and 9.msg, position 2 is number 5. In the other
  // formats the position itself is the number.
  return format == AreaFormat::kMsg ? MsgMsgnToUid(a, pos) : pos;
}

// VisibleText works on code page 850 bytes, so it has to run before the conversion to UTF-8.
std::string Shown(std::string_view cp850, VisibleMode mode, const AreaViewOptions& opt) {
  std::string visible = VisibleText(cp850, mode);
  return opt.utf8 ? Cp850ToUtf8(visible) : visible;
}

// Why message `number` cannot be read; for a *.MSG file too short for a
// header, the file and its size.
std::string Unreadable(const std::string& path, AreaFormat format, uint32_t number,
                       uint16_t code) {
  const std::string what = "message " + std::to_string(number) + " is damaged";
  if (format == AreaFormat::kMsg) {
    // The separator is added only when needed: "area" and "area/" both lead to one slash before
    // "7.msg", and an empty path names the file in the current directory.
    const std::string file = path + (path.empty() || path.back() == '/' ? "" : "/") +
                             std::to_string(number) + ".msg";
    struct stat st;
    constexpr long kHeader = 190;
    // An empty 7.msg is reported as holding 0 bytes, less than 190. A file that is long enough, or
    // that stat cannot find, falls through to the library's error text.
    if (stat(file.c_str(), &st) == 0 && st.st_size < kHeader) {
      return what + ": " + file + " holds " + std::to_string(st.st_size) +
             " bytes, less than the " + std::to_string(kHeader) + " bytes of a message header";
    }
  }
  return what + " (" + MsgStrError(code) + ")";
}

}  // namespace

// kAuto falls into the default and is named like *.MSG.
const char* FormatName(AreaFormat format) {
  switch (format) {
    case AreaFormat::kSquish: return AreaTypeName(MSGTYPE_SQUISH);
    case AreaFormat::kJam: return AreaTypeName(MSGTYPE_JAM);
    default: return AreaTypeName(MSGTYPE_SDM);
  }
}

// Unlike FormatName, the default here is Squish: a type that is neither SDM nor JAM ends there.
AreaFormat NetmailAreaFormat(bool netmail_is_msg, const std::string& path) {
  switch (NetmailAreaType(netmail_is_msg, path)) {
    case MSGTYPE_SDM: return AreaFormat::kMsg;
    case MSGTYPE_JAM: return AreaFormat::kJam;
    default: return AreaFormat::kSquish;
  }
}

// Words come in the order of kAttrWords and not of the bits: private, local and kill together give
// "Pvt", "K/s", "Loc". `rest` keeps the bits that no table entry has claimed.
std::vector<std::string> AttributeList(uint32_t attr) {
  std::vector<std::string> words;
  // MSGUID only says that the Squish header's UMSGID is valid: bookkeeping of
  // the base, not a property of the message.
  attr &= ~uint32_t(MSGUID);
  uint32_t rest = attr;
  for (const AttrWord& w : kAttrWords) {
    if (attr & w.bit) {
      words.push_back(w.word);
      rest &= ~w.bit;
    }
  }
  // Bits without a word are shown together as one hex number, so that none is silently lost.
  if (rest != 0) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", unsigned(rest));
    words.push_back(hex);
  }
  return words;
}

std::string AttributeWords(uint32_t attr) {
  std::string out;
  for (const std::string& w : AttributeList(attr)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

const char* NumberKind(AreaFormat format) {
  switch (format) {
    case AreaFormat::kSquish: return "Squish message number";
    case AreaFormat::kJam: return "JAM message position";
    default: return "file number, N.msg";
  }
}

// Gives the form "2024-03-15 13:45:42". The fields are printed as they unpack, without a check
// that they form a real date.
std::string StampText(const _stamp& st) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", MSGAPI_YEAR(st.date),
           MSGAPI_MONTH(st.date), MSGAPI_DAY(st.date), MSGAPI_HOUR(st.time), MSGAPI_MIN(st.time),
           MSGAPI_SEC(st.time));
  return buf;
}

// The point is written even when it is zero, as in "2:240/100.0".
std::string FullAddressText(const NETADDR& a) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return buf;
}

// `total` counts the whole area, while `messages` holds what passed the filter plus the unreadable
// ones. When the area cannot be opened, `listing` is left untouched and only `error` is set.
ViewResult ReadAreaListing(const std::string& path, const AreaViewOptions& opt,
                           const AreaFilter& filter, AreaListing* listing, std::string* error) {
  OpenedArea area(path, opt.format, opt.default_zone);
  if (area.get() == nullptr) {
    *error = area.Error(path);
    return ViewResult::kAreaFailed;
  }
  HAREA a = area.get();
  listing->format = area.format();
  listing->total = MsgNumMsg(a);
  listing->messages.clear();
  for (uint32_t pos = 1; pos <= MsgNumMsg(a); ++pos) {
    MessageEntry e;
    e.number = OwnNumber(a, area.format(), pos);
    if (area.format() != AreaFormat::kMsg) e.umsgid = MsgMsgnToUid(a, pos);
    HMSG m = MsgOpenMsg(a, MOPEN_READ, pos);
    // Zero lengths and null buffers ask for the header alone, so a listing reads no message
    // bodies.
    if (m == nullptr || MsgReadMsg(m, &e.header, 0, 0, nullptr, 0, nullptr) == UINT32_MAX) {
      // The error text is fetched before MsgCloseMsg, which could change msgapierr.
      e.error = MsgStrError(msgapierr);
      if (m != nullptr) MsgCloseMsg(m);
      listing->messages.push_back(std::move(e));  // an unreadable message is always listed
      continue;
    }
    MsgCloseMsg(m);
    e.readable = true;
    // The filter needs the header, so it can only be applied after a successful read.
    if (Passes(e.header, filter)) listing->messages.push_back(std::move(e));
  }
  return ViewResult::kOk;
}

namespace {

// The position in `area` of the message with the area's own number
// `number`.
ViewResult FindMessage(const OpenedArea& area, const std::string& path, uint32_t number,
                       uint32_t* pos, std::string* error) {
  // The check for an unopened area is made here, so callers may pass an OpenedArea without looking
  // at get() first.
  if (area.get() == nullptr) {
    *error = area.Error(path);
    return ViewResult::kAreaFailed;
  }
  *pos = 0;
  // UID_EXACT keeps a gap from turning into a neighbour: with 2.msg and 5.msg, number 5 gives
  // position 2, and number 3 gives 0, which stands for "not found". Number 0 is answered without
  // asking the library.
  if (area.format() == AreaFormat::kMsg) {
    *pos = number == 0 ? 0 : MsgUidToMsgn(area.get(), number, UID_EXACT);
  } else if (number >= 1 && number <= MsgNumMsg(area.get())) {
    *pos = number;
  }
  if (*pos == 0) {
    *error = "the area holds no message " + std::to_string(number) + " (by " +
             NumberKind(area.format()) + ")";
    return ViewResult::kNoSuchMessage;
  }
  return ViewResult::kOk;
}

}  // namespace

namespace {

// Reads the message at position `pos` of the open area, whose own number is
// `number`.
ViewResult ReadMessageAt(const OpenedArea& area, const std::string& path, const AreaViewOptions& opt,
                         uint32_t pos, uint32_t number, Message* message, std::string* error) {
  // The area must be open and `pos` valid; FindMessage or the caller's own loop sees to both.
  HAREA a = area.get();
  message->format = area.format();
  MessageEntry& e = message->entry;
  e.number = number;
  if (area.format() != AreaFormat::kMsg) e.umsgid = MsgMsgnToUid(a, pos);
  HMSG m = MsgOpenMsg(a, MOPEN_READ, pos);
  if (m == nullptr) {
    *error = Unreadable(path, area.format(), number, msgapierr);
    return ViewResult::kUnreadable;
  }
  const uint32_t tl = MsgGetTextLen(m), cl = MsgGetCtrlLen(m);
  uint32_t got = UINT32_MAX;
  std::string text, ctrl;
  // UINT32_MAX from either length call marks a failure. `got` then keeps its starting value and
  // the shared error path below handles it.
  if (tl != UINT32_MAX && cl != UINT32_MAX) {
    const uint32_t limit = opt.shown_limit == 0 ? UINT32_MAX : opt.shown_limit;
    const uint32_t want_text = std::min(tl, limit), want_ctrl = std::min(cl, limit);
    // One byte more than is asked for, so that a NUL follows the data even when the block fills
    // its whole length.
    text.assign(size_t(want_text) + 1, '\0');
    ctrl.assign(size_t(want_ctrl) + 1, '\0');
    got = MsgReadMsg(m, &e.header, 0, want_text, reinterpret_cast<unsigned char*>(text.data()),
                     want_ctrl, reinterpret_cast<unsigned char*>(ctrl.data()));
  }
  // Saved before the close, because the message for a failed read is only built afterwards.
  const uint16_t code = msgapierr;
  MsgCloseMsg(m);
  if (got == UINT32_MAX) {
    *error = Unreadable(path, area.format(), number, code);
    return ViewResult::kUnreadable;
  }
  text.resize(got);
  // The text ends at its first NUL, even when the library returned more bytes.
  text.resize(strnlen(text.c_str(), text.size()));
  ctrl.resize(strnlen(ctrl.c_str(), ctrl.size()));
  e.readable = true;
  // The whole sizes (a control length counts its closing NUL); a block
  // read whole is as long as what it holds.
  const uint32_t limit = opt.shown_limit == 0 ? UINT32_MAX : opt.shown_limit;
  message->text_size = tl <= limit ? text.size() : tl;
  // With a limit of 100 and cl = 301, 100 bytes are held and the size is 300. With cl = 101 both
  // are 100, as only the closing NUL was left out. The subtraction cannot wrap, since cl is above
  // a limit of at least 1 here.
  message->control_size = cl <= limit ? ctrl.size() : cl - 1;
  message->text = std::move(text);
  message->control = std::move(ctrl);
  return ViewResult::kOk;
}

}  // namespace

ViewResult ReadAreaMessage(const std::string& path, const AreaViewOptions& opt, uint32_t number,
                           Message* message, std::string* error) {
  OpenedArea area(path, opt.format, opt.default_zone);
  uint32_t pos = 0;
  if (const ViewResult found = FindMessage(area, path, number, &pos, error); found != ViewResult::kOk) {
    return found;
  }
  return ReadMessageAt(area, path, opt, pos, number, message, error);
}

// Appends to `out` the messages numbered `first` or higher and sets `next` to the library's next
// number. With `first` zero no message is read and only `next` is set. A message that cannot be
// read is skipped, and the result is still kOk.
ViewResult ReadAreaMessagesFrom(const std::string& path, const AreaViewOptions& opt, uint32_t first,
                                std::vector<Message>* out, uint32_t* next, std::string* error) {
  OpenedArea area(path, opt.format, opt.default_zone);
  if (area.get() == nullptr) {
    *error = area.Error(path);
    return ViewResult::kAreaFailed;
  }
  HAREA a = area.get();
  // The positions are in number order: the new ones are the last.
  uint32_t pos = MsgNumMsg(a);
  while (first != 0 && pos >= 1 && OwnNumber(a, area.format(), pos) >= first) --pos;
  // The backward walk stops one before the first wanted message, hence the ++pos. With numbers 2,
  // 5, 9 and first = 5 it stops at position 1, and positions 2 and 3 are read. With nothing new,
  // pos starts past the end and the loop does not run.
  for (++pos; first != 0 && pos <= MsgNumMsg(a); ++pos) {
    Message m;
    const uint32_t number = OwnNumber(a, area.format(), pos);
    if (ReadMessageAt(area, path, opt, pos, number, &m, error) == ViewResult::kOk) {
      out->push_back(std::move(m));
    }
  }
  *next = MsgNextNumber(a);
  return ViewResult::kOk;
}

// Reads up to `max` bytes of the text from `offset`. An offset at or past the end gives kOk with
// empty `bytes`, not an error.
ViewResult ReadAreaMessageText(const std::string& path, const AreaViewOptions& opt,
                               uint32_t number, uint64_t offset, uint32_t max, std::string* bytes,
                               std::string* error) {
  bytes->clear();
  OpenedArea area(path, opt.format, opt.default_zone);
  uint32_t pos = 0;
  if (const ViewResult found = FindMessage(area, path, number, &pos, error); found != ViewResult::kOk) {
    return found;
  }
  HAREA a = area.get();
  HMSG m = MsgOpenMsg(a, MOPEN_READ, pos);
  if (m == nullptr) {
    *error = Unreadable(path, area.format(), number, msgapierr);
    return ViewResult::kUnreadable;
  }
  const uint32_t tl = MsgGetTextLen(m);
  uint32_t got = 0;
  if (tl == UINT32_MAX) {
    got = UINT32_MAX;
  } else if (offset < tl && max > 0) {
    // The minimum is taken in 64 bits and is at most `max`, so the cast loses nothing. For a text
    // of 600000 bytes, offset 524288 and max 262144, 75712 bytes are asked for.
    const uint32_t want = uint32_t(std::min<uint64_t>(max, tl - offset));
    bytes->assign(size_t(want) + 1, '\0');
    got = MsgReadMsg(m, nullptr, uint32_t(offset), want,
                     reinterpret_cast<unsigned char*>(bytes->data()), 0, nullptr);
  }
  const uint16_t code = msgapierr;
  MsgCloseMsg(m);
  if (got == UINT32_MAX) {
    bytes->clear();
    *error = Unreadable(path, area.format(), number, code);
    return ViewResult::kUnreadable;
  }
  bytes->resize(std::min<size_t>(got, bytes->size()));
  // A NUL inside the text shortens the piece, and NextTextPiece takes a short piece for the last
  // one.
  bytes->resize(strnlen(bytes->c_str(), bytes->size()));
  return ViewResult::kOk;
}

// The caller keeps `offset` between calls, starting at 0, and stops when `done` is set. The area
// is opened anew for each piece, so nothing stays open in between. `offset` counts stored bytes,
// not the length of `shown`, which caret notation and UTF-8 can make longer.
ViewResult NextTextPiece(const std::string& path, const AreaViewOptions& opt, uint32_t number,
                         uint64_t* offset, std::string* shown, bool* done, std::string* error) {
  // A full piece means there may be more. A text of exactly 262144 bytes therefore takes a second
  // call, which returns nothing and sets `done`. If byte 262144 is a CR, it is held back, the
  // offset becomes 262143 and the next piece begins with that CR.
  constexpr uint32_t kPiece = 256 * 1024;
  std::string piece;
  const ViewResult r = ReadAreaMessageText(path, opt, number, *offset, kPiece, &piece, error);
  shown->clear();
  *done = r != ViewResult::kOk || piece.size() < kPiece;
  if (r != ViewResult::kOk) return r;
  // A CR at the end of a piece waits for the LF that may follow it.
  if (!*done && piece.back() == '\r') piece.pop_back();
  *offset += piece.size();
  *shown = Shown(piece, VisibleMode::kBody, opt);
  return ViewResult::kOk;
}

// Holds one piece at a time, so a long text is not gathered in memory.
ViewResult StreamMessageText(const std::string& path, const AreaViewOptions& opt, uint32_t number,
                             const std::function<bool(std::string_view)>& sink,
                             std::string* error) {
  uint64_t offset = 0;
  std::string shown;
  for (bool done = false; !done;) {
    const ViewResult r = NextTextPiece(path, opt, number, &offset, &shown, &done, error);
    if (r != ViewResult::kOk) return r;
    // A sink that returns false ends the output early, which counts as success. Empty pieces are
    // not passed on.
    if (!shown.empty() && !sink(shown)) return ViewResult::kOk;
  }
  return ViewResult::kOk;
}

std::string CutNote(const Message& message, const std::string& how) {
  if (!message.Cut()) return std::string();
  std::string note = "(shown: ";
  if (message.control.size() < message.control_size) {
    note += "the first " + std::to_string(message.control.size()) + " of " +
            std::to_string(message.control_size) + " bytes of the control lines";
  }
  if (message.text.size() < message.text_size) {
    // The opening "(shown: " ends in a blank, so another last character means that the control
    // part was written and a comma is due.
    if (note.back() != ' ') note += ", ";
    note += "the first " + std::to_string(message.text.size()) + " of " +
            std::to_string(message.text_size) + " bytes of the text";
  }
  return note + "; " + how + ")";
}

void PrintListing(std::ostream& out, const std::string& path, const AreaListing& listing,
                  const AreaViewOptions& opt) {
  out << FormatName(listing.format) << " area "
      << Shown(path, VisibleMode::kLine, opt) << ": " << listing.total << " messages, "
      << listing.messages.size() << " shown (by " << NumberKind(listing.format) << ")\n";
  for (const MessageEntry& e : listing.messages) {
    // An unreadable entry has no usable header, so only its number and the error are printed.
    if (!e.readable) {
      out << e.number << "  (unreadable: " << e.error << ")\n";
      continue;
    }
    const XMSG& x = e.header;
    out << e.number << "  " << StampText(x.date_written) << "  " << FullAddressText(x.orig) << " -> "
        << FullAddressText(x.dest) << "  [" << AttributeWords(x.attr) << "]  "
        << Shown(Field(x.from), VisibleMode::kLine, opt) << " -> "
        << Shown(Field(x.to), VisibleMode::kLine, opt) << "  "
        << Shown(Field(x.subj), VisibleMode::kLine, opt) << "\n";
  }
}

void PrintMessage(std::ostream& out, const Message& message, const AreaViewOptions& opt) {
  const AreaFormat format = message.format;
  const XMSG& x = message.entry.header;
  out << "Message:  " << message.entry.number << " (" << NumberKind(format);
  // The second number is printed only for Squish and JAM, because `umsgid` is not filled in for
  // *.MSG, whose file number already identifies the message.
  if (format == AreaFormat::kSquish) out << ", UMSGID " << message.entry.umsgid;
  if (format == AreaFormat::kJam) out << ", JAM number " << message.entry.umsgid;
  out << ")\n"
      << "Date:     " << StampText(x.date_written) << " ("
      << Shown(Field(x.__ftsc_date), VisibleMode::kLine, opt) << ")\n"
      << "From:     " << Shown(Field(x.from), VisibleMode::kLine, opt) << ", "
      << FullAddressText(x.orig) << "\n"
      << "To:       " << Shown(Field(x.to), VisibleMode::kLine, opt) << ", "
      << FullAddressText(x.dest) << "\n"
      << "Subject:  " << Shown(Field(x.subj), VisibleMode::kLine, opt) << "\n"
      << "Attr:     " << AttributeWords(x.attr) << "\n";
  const std::string& ctrl = message.control;
  size_t i = 0;
  // Byte 1 separates the control lines: "\x01AB\x01CD" prints "AB" and "CD" on lines of their own,
  // and repeated separators give no empty line. Text before the first separator is printed too.
  while (i < ctrl.size()) {
    if (ctrl[i] == '\x01') {
      ++i;
      continue;
    }
    // ctrl[i] is no separator here, so `end` lies past i and the loop always moves on.
    size_t end = ctrl.find('\x01', i);
    if (end == std::string::npos) end = ctrl.size();
    out << "Control:  " << Shown(std::string_view(ctrl).substr(i, end - i), VisibleMode::kLine, opt)
        << "\n";
    i = end;
  }
  out << "\n";
  const std::string shown = Shown(message.text, VisibleMode::kBody, opt);
  out << shown;
  // Closes an unfinished last line, so that whatever is printed next starts in column 1.
  if (!shown.empty() && shown.back() != '\n') out << "\n";
}

// Returns the exit code: 1 when the area cannot be opened, else 0, also when the filter leaves
// nothing or some messages are unreadable.
int AreaList(std::ostream& out, std::ostream& err, const std::string& path,
             const AreaViewOptions& opt, const AreaFilter& filter) {
  AreaListing listing;
  std::string error;
  if (ReadAreaListing(path, opt, filter, &listing, &error) != ViewResult::kOk) {
    // The error text contains the path as given, so its control characters are made visible first.
    err << VisibleText(error, VisibleMode::kLine) << "\n";
    return 1;
  }
  PrintListing(out, path, listing, opt);
  return 0;
}

int AreaShow(std::ostream& out, std::ostream& err, const std::string& path, uint32_t n,
             const AreaViewOptions& opt) {
  Message message;
  std::string error;
  switch (ReadAreaMessage(path, opt, n, &message, &error)) {
    case ViewResult::kOk:
      PrintMessage(out, message, opt);
      return 0;
    // A missing message has exit code 2, apart from the 1 of an area or message that cannot be
    // read, so that a script can tell them apart.
    case ViewResult::kNoSuchMessage:
      err << VisibleText(error, VisibleMode::kLine) << "\n";
      return 2;
    default:
      err << VisibleText(error, VisibleMode::kLine) << "\n";
      return 1;
  }
}

}  // namespace kvx
