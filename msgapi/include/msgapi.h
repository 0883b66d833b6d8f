// The message-base library: MsgAPI calls over Squish and JAM areas and
// *.MSG directories.
//
// C-callable. Start with MsgOpenApi, open an area with MsgOpenArea, then work
// through the area's function table with the Msg* macros below. Every call
// sets the error word `msgapierr` (MERR_NONE on success). The library is not
// thread-safe: one thread at a time per process.
//
// On-disk layouts are little-endian and written field by field; the in-memory
// structures here are for callers only.
//
// The header is valid C and C++. Programs written against the usual MsgAPI
// header compile against it: the types byte/word/dword/sword, the bit-field
// view of the date stamps (date.da/.mo/.yr, time.ss/.mm/.hh), strmerr(),
// MsgOpenArea with an unsigned-char name and MsgDeleteBase are here.
#ifndef KVX_MSGAPI_H_
#define KVX_MSGAPI_H_

#include <stddef.h>
#include <stdint.h>

#include "kvx_address.h"  // struct _netaddr / NETADDR

#ifdef __cplusplus
#include <string_view>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t UMSGID;

// The integer names of the usual MsgAPI header.
typedef uint8_t byte;
typedef uint16_t word;
typedef uint32_t dword;
typedef int16_t sword;

// ---- Versions and sizes ---------------------------------------------------
#define MSGAPI_VERSION 2
#define MSGAPI_SUBVERSION 0x252
#define XMSG_FROM_SIZE 36
#define XMSG_TO_SIZE 36
#define XMSG_SUBJ_SIZE 72
#define FTSC_DATE_SIZE 20
#define MAX_REPLY 9
#define XMSG_SIZE 238  // stored Squish message header
#define OMSG_SIZE 190  // stored *.MSG header

// ---- Area open modes (MsgOpenArea, 2nd argument) --------------------------
#define MSGAREA_NORMAL 0   // open an existing area; never creates one
#define MSGAREA_CREATE 1   // create (Squish: fails if the base exists)
#define MSGAREA_CRIFNEC 2  // open, create if it does not exist

// ---- Area types (MsgOpenArea, 3rd argument) -------------------------------
#define MSGTYPE_SDM 0x01     // *.MSG directory
#define MSGTYPE_SQUISH 0x02  // Squish base (.sqd/.sqi)
#define MSGTYPE_PASSTHROUGH 0x04
#define MSGTYPE_JAM 0x08     // JAM base (.jhr/.jdt/.jdx/.jlr)
#define MSGTYPE_STORAGES 0x0F  // mask of the storage values
#define MSGTYPE_ECHO 0x80      // flag: echomail area
#define MSGTYPE_NOTH 0x100
#define MSGTYPE_AREAS 0x1C0

// ---- Message open modes (MsgOpenMsg, 2nd argument) ------------------------
#define MOPEN_CREATE 0
#define MOPEN_READ 1
#define MOPEN_WRITE 2
#define MOPEN_RW 3

// ---- Special message numbers (MsgOpenMsg, 3rd argument) -------------------
#define MSGNUM_CUR ((uint32_t)-1)
#define MSGNUM_PREV ((uint32_t)-2)
#define MSGNUM_NEXT ((uint32_t)-3)  // the message after the current one

// MsgUidToMsgn lookup kinds.
#define UID_EXACT 0
#define UID_NEXT 1
#define UID_PREV 2

// ---- Error codes (msgapierr) ----------------------------------------------
#define MERR_NONE 0     // no error
#define MERR_BADH 1     // bad, closed or foreign handle
#define MERR_BADF 2     // damaged area / bad file structure
#define MERR_NOMEM 3    // out of memory
#define MERR_NODS 4     // write failed (disk full, I/O error)
#define MERR_NOENT 5    // area path or message does not exist
#define MERR_BADA 6     // bad argument
#define MERR_EOPEN 7    // area closed while messages are still open
#define MERR_NOLOCK 8   // unlock without lock
#define MERR_SHARE 9    // area lock not obtained in time
#define MERR_EACCES 10  // wrong open mode for this operation
#define MERR_BADMSG 11  // message slot is free / not a message
#define MERR_TOOBIG 12  // in-place rewrite larger than the message
#define MERR_BADNAME 13 // empty area name
#define MERR_LIMIT 14   // message numbers exhausted
#define MERR_INTERN 15  // internal error
#define MERR_REFUSED 16 // the area's write guard refused a new message

// ---- Attribute bits (XMSG.attr) -------------------------------------------
#define MSGPRIVATE 0x00000001UL
#define MSGCRASH 0x00000002UL
#define MSGREAD 0x00000004UL
#define MSGSENT 0x00000008UL
#define MSGFILE 0x00000010UL
#define MSGFWD 0x00000020UL
#define MSGORPHAN 0x00000040UL
#define MSGKILL 0x00000080UL
#define MSGLOCAL 0x00000100UL
#define MSGHOLD 0x00000200UL
#define MSGXX2 0x00000400UL  // "direct" for most tossers
#define MSGFRQ 0x00000800UL
#define MSGRRQ 0x00001000UL
#define MSGCPT 0x00002000UL
#define MSGARQ 0x00004000UL
#define MSGURQ 0x00008000UL
#define MSGSCANNED 0x00010000UL
#define MSGUID 0x00020000UL  // XMSG.umsgid is valid
#define MSGIMM 0x00040000UL
#define MSGLOCKED 0x40000000UL
#define MSGREADTMR 0x80000000UL

// ---- Date and time stamps -------------------------------------------------
// A DOS date word and time word, local time:
//   date: day 1-31 (bits 0-4), month 1-12 (bits 5-8), year-1980 (bits 9-15)
//   time: seconds/2 (bits 0-4), minutes (bits 5-10), hours (bits 11-15)
// Both are seen as bit-fields (st.date.da, st.time.hh, ...); in C++ each
// also converts to and from its 16-bit word (st.date = MSGAPI_MKDATE(...)).
#pragma pack(push, 1)
struct _dosdate {
  unsigned int da : 5;  // day of month 1-31
  unsigned int mo : 4;  // month 1-12
  unsigned int yr : 7;  // years since 1980
#ifdef __cplusplus
  _dosdate() = default;
  constexpr _dosdate(uint16_t w) : da(w & 31u), mo((w >> 5) & 15u), yr((w >> 9) & 127u) {}
  constexpr operator uint16_t() const { return uint16_t(da | (mo << 5) | (yr << 9)); }
#endif
};
struct _dostime {
  unsigned int ss : 5;  // seconds / 2
  unsigned int mm : 6;  // minutes
  unsigned int hh : 5;  // hours
#ifdef __cplusplus
  _dostime() = default;
  constexpr _dostime(uint16_t w) : ss(w & 31u), mm((w >> 5) & 63u), hh((w >> 11) & 31u) {}
  constexpr operator uint16_t() const { return uint16_t(ss | (mm << 5) | (hh << 11)); }
#endif
};
struct _stamp {
  struct _dosdate date;
  struct _dostime time;
};
#pragma pack(pop)

#define MSGAPI_MKDATE(day, month, year) \
  ((uint16_t)(((day) & 31) | (((month) & 15) << 5) | ((((year) - 1980) & 127) << 9)))
#define MSGAPI_MKTIME(hour, min, sec) \
  ((uint16_t)((((sec) / 2) & 31) | (((min) & 63) << 5) | (((hour) & 31) << 11)))
#define MSGAPI_DAY(d) ((d) & 31)
#define MSGAPI_MONTH(d) (((d) >> 5) & 15)
#define MSGAPI_YEAR(d) ((((d) >> 9) & 127) + 1980)
#define MSGAPI_HOUR(t) (((t) >> 11) & 31)
#define MSGAPI_MIN(t) (((t) >> 5) & 63)
#define MSGAPI_SEC(t) (((t) & 31) * 2)

// ---- The message header ---------------------------------------------------
// Field order and widths are those of the stored Squish header (238 bytes).
// Text fields are NUL-terminated: 35 usable characters in from/to, 71 in subj.
#pragma pack(push, 1)
typedef struct _xmsg {
  uint32_t attr;
  char from[XMSG_FROM_SIZE];
  char to[XMSG_TO_SIZE];
  char subj[XMSG_SUBJ_SIZE];
  NETADDR orig;
  NETADDR dest;
  struct _stamp date_written;
  struct _stamp date_arrived;
  int16_t utc_ofs;
  UMSGID replyto;
  UMSGID replies[MAX_REPLY];
  UMSGID umsgid;
  char __ftsc_date[FTSC_DATE_SIZE];  // "DD Mon YY  HH:MM:SS"
} XMSG;
#pragma pack(pop)

// ---- Start-up block -------------------------------------------------------
// Callers clear it, set req_version (2) and def_zone. The library fills
// haveshare and the version words. The tail keeps the block at its
// traditional 30 bytes (room once used for allocator hooks); it must be zero.
#pragma pack(push, 1)
struct _minf {
  uint16_t req_version;
  uint16_t def_zone;
  uint16_t haveshare;
  uint16_t smapi_version;
  uint16_t smapi_subversion;
  uint16_t reserved[10];
};
#pragma pack(pop)

// ---- Handles --------------------------------------------------------------
#define MSGAPI_ID 0x0201414DUL
#define MSGH_ID 0x0302484DUL

struct _msgapi;
struct _msgh;
typedef struct _msgapi MSGA;
typedef struct _msgapi *HAREA;
typedef struct _msgh MSGH;
typedef struct _msgh *HMSG;

struct _apifuncs {
  int16_t (*CloseArea)(HAREA);
  HMSG (*OpenMsg)(HAREA, uint16_t mode, uint32_t msgnum);
  int16_t (*CloseMsg)(HMSG);
  uint32_t (*ReadMsg)(HMSG, XMSG *msg, uint32_t ofs, uint32_t bytes,
                      unsigned char *text, uint32_t clen, unsigned char *ctxt);
  int16_t (*WriteMsg)(HMSG, uint16_t append, const XMSG *msg,
                      const unsigned char *text, uint32_t textlen,
                      uint32_t totlen, uint32_t clen, const unsigned char *ctxt);
  int16_t (*KillMsg)(HAREA, uint32_t msgnum);
  int16_t (*Lock)(HAREA);
  int16_t (*Unlock)(HAREA);
  int16_t (*SetCurPos)(HMSG, uint32_t pos);
  uint32_t (*GetCurPos)(HMSG);
  UMSGID (*MsgnToUid)(HAREA, uint32_t msgnum);
  uint32_t (*UidToMsgn)(HAREA, UMSGID uid, uint16_t type);
  uint32_t (*GetHighWater)(HAREA);
  int16_t (*SetHighWater)(HAREA, uint32_t msgnum);
  uint32_t (*GetTextLen)(HMSG);
  uint32_t (*GetCtrlLen)(HMSG);
  UMSGID (*GetNextUid)(HAREA);
  uint32_t (*GetHash)(HAREA, uint32_t msgnum);
};

// An open area. Read the counters through the macros below; the rest is the
// library's.
struct _msgapi {
  uint32_t id;  // MSGAPI_ID while open
  uint16_t len;
  uint16_t type;       // MSGTYPE_SDM, MSGTYPE_SQUISH or MSGTYPE_JAM
  uint32_t num_msg;    // messages are numbered 1..num_msg
  uint32_t cur_msg;    // current message, 0 = before the first
  uint32_t high_msg;   // Squish: num_msg; *.MSG: highest file number
  uint32_t high_water;
  uint16_t sz_xmsg;
  uint8_t locked;  // MsgLock depth > 0
  uint8_t isecho;
  struct _apifuncs *api;
  void *apidata;
};

// An open message. Everything but the first fields is private.
struct _msgh {
  HAREA sq;
  uint32_t id;  // MSGH_ID while open
  uint32_t bytes_written;
  uint32_t cur_pos;
  void *impl;
};

// ---- Exported functions ---------------------------------------------------
extern uint16_t msgapierr;
#define _msgapierr msgapierr

int16_t MsgOpenApi(struct _minf *minf);
int16_t MsgCloseApi(void);
// name: Squish or JAM base path without extension, or the *.MSG directory.
HAREA MsgOpenArea(const char *name, uint16_t mode, uint16_t type);
// Non-zero when the area exists (Squish: .sqd and .sqi; JAM: .jhr, .jdt and
// .jdx; *.MSG: the directory).
int16_t MsgValidate(uint16_t type, const char *name);
// How long MsgLock (and the other writers' lock) waits for another program's
// lock before failing with MERR_SHARE, in milliseconds: 5000 unless set; 0
// tries once. Returns the previous value; for the whole process.
uint32_t MsgSetLockWait(uint32_t ms);
// Called before the first write of a new message (MOPEN_CREATE) stores it,
// with the header and control information about to be written: a non-zero
// result refuses the write (MERR_REFUSED), and nothing of the message is
// stored. Lets a caller record what it is about to write before it is in
// the area. Null removes the guard; it ends with the area.
typedef int (*MsgWriteGuard)(void *ctx, const XMSG *msg, const unsigned char *ctxt,
                             uint32_t clen);
int16_t MsgSetWriteGuard(HAREA ha, MsgWriteGuard guard, void *ctx);
// The number that the area would give a new message written now (a *.MSG
// file number; the position in a Squish or JAM base). 0 for a bad handle.
uint32_t MsgNextNumber(HAREA ha);
// English text of an error code, never null.
const char *MsgStrError(uint16_t code);
const char *strmerr(int code);  // the same, under the usual MsgAPI name
// Removes an area: Squish .sqd, .sqi, .sql and .lck; JAM .jhr, .jdt, .jdx
// and .jlr (both after waiting for the area's lock like a writer); in a *.MSG
// directory every *.msg, the lastread file and writers' leftover temporary
// files, then the directory if nothing else is in it. Non-zero when the area
// existed and is gone; 0 and msgapierr otherwise.
int MsgDeleteBase(const char *name, word type);
// The index hash of a name (bit 31 clear).
uint32_t SquishHash(const char *name);

// ---- Calls through the function table -------------------------------------
// MsgCloseMsg of a message whose last MsgWriteMsg failed leaves that write's
// error word (disk full, number limit, ...) when the close itself succeeds.
#define MsgCloseArea(ha) (*(ha)->api->CloseArea)(ha)
#define MsgOpenMsg(ha, mode, n) (*(ha)->api->OpenMsg)((ha), (mode), (n))
#define MsgCloseMsg(hm) (*(hm)->sq->api->CloseMsg)(hm)
#define MsgReadMsg(hm, msg, ofs, bytes, text, clen, ctxt) \
  (*(hm)->sq->api->ReadMsg)((hm), (msg), (ofs), (bytes), (text), (clen), (ctxt))
#define MsgWriteMsg(hm, append, msg, text, textlen, totlen, clen, ctxt)         \
  (*(hm)->sq->api->WriteMsg)((hm), (append), (msg), (text), (textlen), (totlen), \
                             (clen), (ctxt))
#define MsgKillMsg(ha, n) (*(ha)->api->KillMsg)((ha), (n))
#define MsgLock(ha) (*(ha)->api->Lock)(ha)
#define MsgUnlock(ha) (*(ha)->api->Unlock)(ha)
#define MsgSetCurPos(hm, pos) (*(hm)->sq->api->SetCurPos)((hm), (pos))
#define MsgGetCurPos(hm) (*(hm)->sq->api->GetCurPos)(hm)
#define MsgMsgnToUid(ha, n) (*(ha)->api->MsgnToUid)((ha), (n))
#define MsgUidToMsgn(ha, uid, t) (*(ha)->api->UidToMsgn)((ha), (uid), (t))
#define MsgGetHighWater(ha) (*(ha)->api->GetHighWater)(ha)
#define MsgSetHighWater(ha, n) (*(ha)->api->SetHighWater)((ha), (n))
#define MsgGetTextLen(hm) (*(hm)->sq->api->GetTextLen)(hm)
#define MsgGetCtrlLen(hm) (*(hm)->sq->api->GetCtrlLen)(hm)
#define MsgGetNextUid(ha) (*(ha)->api->GetNextUid)(ha)

#define MsgNumMsg(ha) ((ha)->num_msg)
#define MsgCurMsg(ha) ((ha)->cur_msg)
#define MsgHighMsg(ha) ((ha)->high_msg)
#define MsgGetNumMsg(ha) MsgNumMsg(ha)
#define MsgGetCurMsg(ha) MsgCurMsg(ha)
#define MsgGetHighMsg(ha) MsgHighMsg(ha)

#ifdef __cplusplus
}  // extern "C"
// The value of the first control line of `ctrl` (SOH-separated, as
// MsgReadMsg gives it) that starts with `tag` ("MSGID: "), up to the next
// SOH or CR; empty when there is none.
std::string_view MsgCtrlValue(std::string_view ctrl, std::string_view tag);
// Callers of the usual header pass byte* names.
inline HAREA MsgOpenArea(const unsigned char *name, uint16_t mode, uint16_t type) {
  return MsgOpenArea(reinterpret_cast<const char *>(name), mode, type);
}
inline int16_t MsgValidate(uint16_t type, const unsigned char *name) {
  return MsgValidate(type, reinterpret_cast<const char *>(name));
}
inline int MsgDeleteBase(const unsigned char *name, word type) {
  return MsgDeleteBase(reinterpret_cast<const char *>(name), type);
}
static_assert(sizeof(struct _dosdate) == 2 && sizeof(struct _dostime) == 2,
              "the stamp words are 16 bits");
static_assert(sizeof(XMSG) == XMSG_SIZE, "XMSG mirrors the stored header");
static_assert(sizeof(struct _minf) == 30, "_minf is 30 bytes");
static_assert(sizeof(struct _stamp) == 4, "_stamp is two words");
#else
// C callers may pass char* or byte* names alike.
#define MsgOpenArea(name, mode, type) MsgOpenArea((const char *)(name), (mode), (type))
#define MsgValidate(type, name) MsgValidate((type), (const char *)(name))
#define MsgDeleteBase(name, type) MsgDeleteBase((const char *)(name), (type))
#endif

#endif  // KVX_MSGAPI_H_
