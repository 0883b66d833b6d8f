// Internals shared by the two storage formats.
#ifndef KVX_MSGAPI_INTERNAL_H_
#define KVX_MSGAPI_INTERNAL_H_

#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "msgapi.h"

namespace kvx::msgapi {

// ---- Little-endian field access -------------------------------------------
inline uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Sets the error word; returns `result` so that failures read as one line.
template <typename T>
T Fail(uint16_t code, T result) {
  msgapierr = code;
  return result;
}

// ---- Calls that change files ------------------------------------------------
// Every change to a message base goes through these (see kvx_msgapi_io.h);
// they behave like the system calls of the same names.
namespace io {
long PWrite(int fd, const void* buf, size_t n, int64_t ofs);
int FTruncate(int fd, int64_t len);
int Rename(const char* from, const char* to);
int Link(const char* from, const char* to);
int LinkAt(int fromdir, const char* from, int todir, const char* to, int flags);
int Unlink(const char* path);
// fdatasync, or nothing when syncs are switched off.
int Sync(int fd);
// syncfs of the file system holding fd, or nothing when switched off.
int SyncFs(int fd);
}  // namespace io

// ---- A file descriptor that closes itself ----------------------------------
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File() { Close(); }

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Close();
  // Whole reads and writes at an offset; false on error or short read.
  bool ReadAt(uint64_t ofs, void* buf, size_t n) const;
  bool WriteAt(uint64_t ofs, const void* buf, size_t n) const;
  // Reads up to n bytes; returns the count or -1.
  long ReadSome(uint64_t ofs, void* buf, size_t n) const;
  int64_t Size() const;  // -1 on error

 private:
  int fd_ = -1;
};

// ---- Dates -----------------------------------------------------------------
// "DD Mon YY  HH:MM:SS" from a stamp.
void FormatFtscDate(const _stamp& st, char out[FTSC_DATE_SIZE]);
// Parses the FTS-0001 date forms; false when the text is not a date.
bool ParseFtscDate(const char* text, _stamp* st);
// The current local time as a stamp.
_stamp NowStamp();
// A stamp whose fields are all in range.
bool StampValid(const _stamp& st);

// ---- Control information ---------------------------------------------------
// Result of splitting the start of a *.MSG body into kludges and text.
struct KludgeSplit {
  std::string ctrl;      // "\x01K1\x01K2" (no trailing SOH, no NUL)
  size_t text_start = 0; // offset of the first text byte in the body
  bool complete = false; // false: the data ended inside the kludge block
};
// Splits kludge lines off `body`. `at_end` says that no more bytes follow.
KludgeSplit SplitKludges(std::string_view body, bool at_end);
// Each SOH token of `ctrl` as a stored line: SOH token CR ("AREA:" without SOH).
std::string CtrlToKludgeLines(std::string_view ctrl);
// The SOH-separated control string, cut at the first NUL.
std::string_view CtrlView(const unsigned char* ctxt, uint32_t clen);
bool CtrlHas(std::string_view ctrl, std::string_view tag);
// The lines INTL/FMPT/TOPT that a netmail needs and `ctrl` lacks, as SOH tokens.
std::string AddressKludges(std::string_view ctrl, const XMSG& msg, uint16_t def_zone);
// Applies INTL/FMPT/TOPT of `ctrl` to the addresses (INTL only when its
// net/node pairs match the header's).
void ApplyAddressKludges(std::string_view ctrl, NETADDR* orig, NETADDR* dest);

// The header as it is stored: text fields NUL-terminated, and the date text
// and stamps filled from each other (from the current time when both are empty).
XMSG PrepareHeader(const XMSG& in);
// "\x01K1\x01K2" with empty tokens and stray CR/LF removed.
std::string NormalizeCtrl(std::string_view ctrl);

// Copies at most n-1 bytes and NUL-terminates; bytes after the first NUL are zero.
void CopyField(char* dst, const char* src, size_t n);

// ---- Implementation objects behind the C handles -------------------------
class AreaImpl;

class MsgImpl {
 public:
  explicit MsgImpl(AreaImpl* area, uint16_t mode, uint32_t num);
  virtual ~MsgImpl() = default;
  virtual uint32_t Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text,
                        uint32_t clen, unsigned char* ctxt) = 0;
  virtual int16_t Write(uint16_t append, const XMSG* msg, const unsigned char* text,
                        uint32_t textlen, uint32_t totlen, uint32_t clen,
                        const unsigned char* ctxt) = 0;
  virtual uint32_t TextLen() = 0;
  virtual uint32_t CtrlLen() = 0;
  virtual int16_t Finish() { return 0; }  // called by MsgCloseMsg

  MSGH handle{};
  AreaImpl* area;
  uint16_t mode;
  uint32_t num;  // message number at open (0 for a new message)
};

class AreaImpl {
 public:
  AreaImpl(uint16_t type, bool echo);
  virtual ~AreaImpl() = default;
  virtual MsgImpl* OpenMsg(uint16_t mode, uint32_t num) = 0;
  virtual int16_t Kill(uint32_t num) = 0;
  virtual int16_t Lock() = 0;
  virtual int16_t Unlock() = 0;
  virtual UMSGID MsgnToUid(uint32_t num) = 0;
  virtual uint32_t UidToMsgn(UMSGID uid, uint16_t type) = 0;
  virtual uint32_t GetHighWater() = 0;
  virtual int16_t SetHighWater(uint32_t num) = 0;
  virtual UMSGID GetNextUid() = 0;
  virtual uint32_t GetHash(uint32_t num) = 0;
  // Brings what was written to the disk (at unlock and close).
  virtual int16_t Flush() { return 0; }

  // Resolves CUR/PREV/NEXT against the current position.
  uint32_t Resolve(uint32_t num) const;

  MSGA handle{};
  int open_msgs = 0;
  uint16_t def_zone = 0;
};

// ---- *.MSG names ------------------------------------------------------------
constexpr uint32_t kMaxFileNumber = 65535;  // peers keep file numbers in 16 bits
enum class MsgName {
  kNone,     // not a message name
  kMessage,  // "N.msg": N plain decimal, 1..kMaxFileNumber, no leading zero
  kUpper,    // the same with another case of ".msg" (counts for numbering only)
  kForeign,  // other digits before ".msg": 0, leading zeros, too large
};
MsgName ClassifyMsgName(const char* name, uint32_t* num);
// A writer's temporary file in a *.MSG directory, and the writer's process.
bool IsWriterTemp(const char* name, pid_t* pid);

AreaImpl* OpenSquish(const std::string& name, uint16_t mode, bool echo);
AreaImpl* OpenSdm(const std::string& name, uint16_t mode, bool echo);

uint16_t DefaultZone();

}  // namespace kvx::msgapi

#endif  // KVX_MSGAPI_INTERNAL_H_
