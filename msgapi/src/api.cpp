// Entry points of the message-base library: start-up, area opening and the
// function table that the Msg* macros call through.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "internal.h"

extern "C" {
// Turns calls made through the C interface and its function table into calls on area and message
// objects. A caller starts with MsgOpenApi, gets an area handle from MsgOpenArea and opens
// messages through the table in that handle; messages are closed before their area. Each table
// function first turns its handle back into the object behind it, then checks arguments, and only
// then calls the storage code. The outcome is left in msgapierr, which is usually cleared just
// before the storage code runs, so that a code from an earlier call is not taken for a new one.
uint16_t msgapierr = MERR_NONE;
}

namespace kvx::msgapi {
namespace {

// Copied into each area when it is constructed, so a later MsgOpenApi with another zone does not
// change areas already open.
uint16_t g_def_zone = 0;
bool g_started = false;
// MsgOpenArea adds an area and DestroyArea takes it out; MsgCloseApi closes whatever is still
// listed. The set is built on first use, so it does not depend on the order in which static
// objects are initialised.
std::set<AreaImpl*>& OpenAreas() {
  static std::set<AreaImpl*> areas;
  return areas;
}

// A non-null handle is read here, so it must still point at existing memory. Callers report a null
// result as MERR_BADH.
AreaImpl* AreaOf(HAREA ha) {
  if (ha == nullptr || ha->id != MSGAPI_ID || ha->apidata == nullptr) return nullptr;
  return static_cast<AreaImpl*>(ha->apidata);
}

// The area behind the message is checked too: a message handle counts only as long as its area
// handle does.
MsgImpl* MsgOf(HMSG hm) {
  if (hm == nullptr || hm->id != MSGH_ID || hm->impl == nullptr || AreaOf(hm->sq) == nullptr)
    return nullptr;
  return static_cast<MsgImpl*>(hm->impl);
}

// Neither unlocks nor flushes, so callers do both first. The handle lies inside the object, so the
// caller's HAREA ends with it.
void DestroyArea(AreaImpl* a) {
  OpenAreas().erase(a);
  a->handle.id = 0;
  delete a;
}

int16_t CloseArea(HAREA ha) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  // Open messages point at their area, and CloseMsg writes to its counter, so the area must
  // outlive them.
  if (a->open_msgs > 0) return Fail<int16_t>(MERR_EOPEN, -1);
  // The area is closed either way; a failed sync is still reported.
  bool synced = true;
  while (a->handle.locked) synced = a->Unlock() == 0 && synced;
  // Flush stands on the left so that it runs even after a failed Unlock; the other way round, &&
  // would skip it once synced is false.
  synced = a->Flush() == 0 && synced;
  DestroyArea(a);
  return synced ? Fail<int16_t>(MERR_NONE, 0) : Fail<int16_t>(MERR_NODS, -1);
}

// When the area's own OpenMsg returns null, msgapierr stays as that call left it. The message is
// counted only on success, and CloseMsg takes that count back. The returned handle is part of the
// message object and lasts until CloseMsg.
HMSG OpenMsg(HAREA ha, uint16_t mode, uint32_t num) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<HMSG>(MERR_BADH, nullptr);
  if (mode > MOPEN_RW) return Fail<HMSG>(MERR_BADA, nullptr);
  MsgImpl* m = a->OpenMsg(mode, num);
  if (m == nullptr) return nullptr;
  ++a->open_msgs;
  m->handle.sq = ha;
  m->handle.id = MSGH_ID;
  m->handle.impl = m;
  msgapierr = MERR_NONE;
  return &m->handle;
}

// The message is destroyed whatever Finish returns, so the handle is gone even after -1. A return
// of 0 can come with a code in msgapierr: if the guard refused the write and Finish itself reports
// nothing, the caller gets 0 and MERR_REFUSED.
int16_t CloseMsg(HMSG hm) {
  MsgImpl* m = MsgOf(hm);
  if (m == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  msgapierr = MERR_NONE;
  int16_t rc = m->Finish();
  // Saved before the delete and put back after it, so that nothing done while destroying the
  // message changes the reported code.
  uint16_t err = msgapierr;
  // Closing a message whose write failed keeps telling why it failed.
  if (rc == 0 && err == MERR_NONE) err = m->write_error;
  --m->area->open_msgs;
  m->handle.id = 0;
  delete m;
  msgapierr = err;
  return rc;
}

uint32_t ReadMsg(HMSG hm, XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text,
                 uint32_t clen, unsigned char* ctxt) {
  MsgImpl* m = MsgOf(hm);
  if (m == nullptr) return Fail<uint32_t>(MERR_BADH, UINT32_MAX);
  // Failure is UINT32_MAX, not 0, which leaves 0 free as a byte count.
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  msgapierr = MERR_NONE;
  return m->Read(msg, ofs, bytes, text, clen, ctxt);
}

int16_t WriteMsg(HMSG hm, uint16_t append, const XMSG* msg, const unsigned char* text,
                 uint32_t textlen, uint32_t totlen, uint32_t clen, const unsigned char* ctxt) {
  MsgImpl* m = MsgOf(hm);
  if (m == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  if (m->mode == MOPEN_READ) return Fail<int16_t>(MERR_EACCES, -1);
  // A null buffer is accepted only with length 0.
  if ((text == nullptr && textlen != 0) || (ctxt == nullptr && clen != 0))
    return Fail<int16_t>(MERR_BADA, -1);
  AreaImpl* a = m->area;
  // The guard is asked only for newly created messages, and before anything is stored. Once it
  // accepts, later writes to the same message pass without asking; after a refusal guarded stays
  // false, so the next write asks again.
  if (m->mode == MOPEN_CREATE && !m->guarded && a->write_guard != nullptr) {
    // The guard judges the header, so the first write of a guarded message must bring one.
    if (msg == nullptr) return Fail<int16_t>(MERR_BADA, -1);
    if (a->write_guard(a->write_guard_ctx, msg, ctxt, clen) != 0) {
      m->write_error = MERR_REFUSED;
      return Fail<int16_t>(MERR_REFUSED, -1);
    }
    m->guarded = true;
  }
  // Cleared after the guard has run, because the guard may itself have called functions that set
  // msgapierr.
  msgapierr = MERR_NONE;
  const int16_t rc = m->Write(append, msg, text, textlen, totlen, clen, ctxt);
  if (rc != 0) m->write_error = msgapierr;
  return rc;
}

int16_t KillMsg(HAREA ha, uint32_t num) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  msgapierr = MERR_NONE;
  return a->Kill(num);
}

int16_t Lock(HAREA ha) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  msgapierr = MERR_NONE;
  return a->Lock();
}

int16_t Unlock(HAREA ha) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  // Unlocking an area that is not locked is an error here, not a silent success.
  if (!a->handle.locked) return Fail<int16_t>(MERR_NOLOCK, -1);
  msgapierr = MERR_NONE;
  return a->Unlock();
}

// The position is stored as given and not compared with the text length.
int16_t SetCurPos(HMSG hm, uint32_t pos) {
  MsgImpl* m = MsgOf(hm);
  if (m == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  hm->cur_pos = pos;
  return Fail<int16_t>(MERR_NONE, 0);
}

uint32_t GetCurPos(HMSG hm) {
  if (MsgOf(hm) == nullptr) return Fail<uint32_t>(MERR_BADH, UINT32_MAX);
  // Whatever was stored comes back, so only msgapierr tells a stored UINT32_MAX from a bad handle.
  return Fail<uint32_t>(MERR_NONE, hm->cur_pos);
}

UMSGID MsgnToUid(HAREA ha, uint32_t num) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<UMSGID>(MERR_BADH, 0);
  msgapierr = MERR_NONE;
  return a->MsgnToUid(num);
}

uint32_t UidToMsgn(HAREA ha, UMSGID uid, uint16_t type) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<uint32_t>(MERR_BADH, 0);
  msgapierr = MERR_NONE;
  return a->UidToMsgn(uid, type);
}

uint32_t GetHighWater(HAREA ha) {
  AreaImpl* a = AreaOf(ha);
  // A bad handle gives UINT32_MAX here but 0 in MsgnToUid, UidToMsgn, GetNextUid and GetHash, so
  // callers must test for the value that fits the function.
  if (a == nullptr) return Fail<uint32_t>(MERR_BADH, UINT32_MAX);
  msgapierr = MERR_NONE;
  return a->GetHighWater();
}

int16_t SetHighWater(HAREA ha, uint32_t num) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<int16_t>(MERR_BADH, -1);
  msgapierr = MERR_NONE;
  return a->SetHighWater(num);
}

uint32_t GetTextLen(HMSG hm) {
  MsgImpl* m = MsgOf(hm);
  if (m == nullptr) return Fail<uint32_t>(MERR_BADH, UINT32_MAX);
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  msgapierr = MERR_NONE;
  return m->TextLen();
}

uint32_t GetCtrlLen(HMSG hm) {
  MsgImpl* m = MsgOf(hm);
  if (m == nullptr) return Fail<uint32_t>(MERR_BADH, UINT32_MAX);
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  msgapierr = MERR_NONE;
  return m->CtrlLen();
}

UMSGID GetNextUid(HAREA ha) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<UMSGID>(MERR_BADH, 0);
  msgapierr = MERR_NONE;
  return a->GetNextUid();
}

uint32_t GetHash(HAREA ha, uint32_t num) {
  AreaImpl* a = AreaOf(ha);
  if (a == nullptr) return Fail<uint32_t>(MERR_BADH, 0);
  msgapierr = MERR_NONE;
  return a->GetHash(num);
}

// Filled by position, so the order must match the members of _apifuncs. The compiler does not
// catch every swap: Lock and Unlock, or KillMsg and SetHighWater, have the same signature.
_apifuncs g_funcs = {CloseArea, OpenMsg,      CloseMsg,     ReadMsg,      WriteMsg,
                     KillMsg,   Lock,         Unlock,       SetCurPos,    GetCurPos,
                     MsgnToUid, UidToMsgn,    GetHighWater, SetHighWater, GetTextLen,
                     GetCtrlLen, GetNextUid,  GetHash};

// MsgDeleteBase of a Squish or JAM base: the first file carries the base
// lock, which is taken first so that no writer is cut off in the middle of
// a change; closing the file at the end lets go of it.
int DeleteLockedBase(const std::string& name, std::initializer_list<const char*> exts) {
  // The first extension must be the file that carries the lock. It is opened for writing because a
  // POSIX write lock needs a writable descriptor. If this file is missing the base counts as
  // absent, while other missing files are skipped below.
  File main(open((name + *exts.begin()).c_str(), O_RDWR | O_CLOEXEC));
  if (!main.ok()) return Fail<int>(errno == ENOENT ? MERR_NOENT : MERR_EACCES, 0);
  if (!LockByte0(main.fd(), F_WRLCK)) return Fail<int>(MERR_SHARE, 0);
  for (const char* ext : exts)
    if (io::Unlink((name + ext).c_str()) != 0 && errno != ENOENT) return Fail<int>(MERR_EACCES, 0);
  return 1;
}

// MsgDeleteBase of a *.MSG directory.
int DeleteMsgDir(const std::string& name) {
  // back() needs a non-empty name, which MsgDeleteBase has checked.
  std::string dir = name.back() == '/' ? name : name + '/';
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail<int>(errno == ENOENT || errno == ENOTDIR ? MERR_NOENT : MERR_EACCES, 0);
  // Names are gathered first and removed after closedir, so the directory does not change while it
  // is being read.
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    pid_t pid;
    // Case is ignored and the part before the extension need not be a number: "1.MSG" and
    // "note.msg" both match, while a file named just ".msg" has only 4 characters and stays.
    if ((n.size() > 4 && strcasecmp(e->d_name + n.size() - 4, ".msg") == 0) ||
        strcasecmp(e->d_name, "lastread") == 0 || IsWriterTemp(e->d_name, &pid))
      doomed.emplace_back(n);
  }
  closedir(d);
  for (const std::string& n : doomed)
    if (io::Unlink((dir + n).c_str()) != 0 && errno != ENOENT) return Fail<int>(MERR_EACCES, 0);
  rmdir(dir.c_str());  // stays when other files are left in it
  return 1;
}

}  // namespace

uint16_t DefaultZone() { return g_def_zone; }

MsgImpl::MsgImpl(AreaImpl* a, uint16_t m, uint32_t n) : area(a), mode(m), num(n) {}

AreaImpl::AreaImpl(uint16_t type, bool echo) {
  handle.id = MSGAPI_ID;
  handle.len = sizeof(MSGA);
  handle.type = type;
  handle.isecho = echo ? 1 : 0;
  handle.api = &g_funcs;
  // The handle points back at its own object, so an area must stay at the address where it was
  // built.
  handle.apidata = this;
  def_zone = g_def_zone;
}

// With cur_msg 5 the three special values give 5, 4 and 6. At cur_msg 0, MSGNUM_PREV gives 0
// instead of wrapping round to 4294967295. The result is not compared with the number of messages,
// so callers must check it.
uint32_t AreaImpl::Resolve(uint32_t num) const {
  switch (num) {
    case MSGNUM_CUR: return handle.cur_msg;
    case MSGNUM_PREV: return handle.cur_msg == 0 ? 0 : handle.cur_msg - 1;
    case MSGNUM_NEXT: return handle.cur_msg + 1;
    default: return num;
  }
}

}  // namespace kvx::msgapi

using namespace kvx::msgapi;

extern "C" {

int16_t MsgOpenApi(struct _minf* minf) {
  if (minf == nullptr) return Fail<int16_t>(MERR_BADA, -1);
  g_def_zone = minf->def_zone;
  minf->haveshare = 1;
  // The version fields are filled in only for requests from 2 to 49; for 1 or 50 they are left
  // untouched.
  if (minf->req_version > 1 && minf->req_version < 50) {
    minf->smapi_version = MSGAPI_VERSION;
    minf->smapi_subversion = MSGAPI_SUBVERSION;
  }
  g_started = true;
  return Fail<int16_t>(MERR_NONE, 0);
}

// Unlike CloseArea, this does not stop at open messages and does not report a failed Unlock or
// Flush. A caller who needs those results closes each area itself first.
int16_t MsgCloseApi(void) {
  // Areas left open are closed here, their open messages with them.
  while (!OpenAreas().empty()) {
    AreaImpl* a = *OpenAreas().begin();
    while (a->handle.locked) a->Unlock();
    a->Flush();
    DestroyArea(a);
  }
  g_started = false;
  return Fail<int16_t>(MERR_NONE, 0);
}

HAREA MsgOpenArea(const char* name, uint16_t mode, uint16_t type) {
  if (name == nullptr || *name == '\0') return Fail<HAREA>(MERR_BADNAME, nullptr);
  if (mode > MSGAREA_CRIFNEC) return Fail<HAREA>(MERR_BADA, nullptr);
  bool echo = (type & MSGTYPE_ECHO) != 0;
  AreaImpl* a = nullptr;
  msgapierr = MERR_NONE;
  try {
    switch (type & MSGTYPE_STORAGES) {
      case MSGTYPE_SDM: a = OpenSdm(name, mode, echo); break;
      case MSGTYPE_SQUISH: a = OpenSquish(name, mode, echo); break;
      case MSGTYPE_JAM: a = OpenJam(name, mode, echo); break;
      // Null with MERR_NONE: there is no area to open, yet nothing failed. Callers must look at
      // msgapierr before treating null as an error.
      case MSGTYPE_PASSTHROUGH: return Fail<HAREA>(MERR_NONE, nullptr);
      default: return Fail<HAREA>(MERR_BADA, nullptr);
    }
  } catch (const std::bad_alloc&) {
    return Fail<HAREA>(MERR_NOMEM, nullptr);
  }
  if (a == nullptr) return nullptr;
  OpenAreas().insert(a);
  // Drops any code the opener set on its way to success.
  msgapierr = MERR_NONE;
  return &a->handle;
}

// Returns 1 or 0 and leaves msgapierr alone. Only the presence of the files is tested, not their
// contents; a JAM base passes without its .jlr file.
int16_t MsgValidate(uint16_t type, const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  struct stat st;
  std::string base(name);
  switch (type & MSGTYPE_STORAGES) {
    case MSGTYPE_SDM: return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
    case MSGTYPE_SQUISH:
      return stat((base + ".sqd").c_str(), &st) == 0 && stat((base + ".sqi").c_str(), &st) == 0;
    case MSGTYPE_JAM:
      return stat((base + ".jhr").c_str(), &st) == 0 && stat((base + ".jdt").c_str(), &st) == 0 &&
             stat((base + ".jdx").c_str(), &st) == 0;
    default: return 0;
  }
}

// A null guard switches the check off. The ctx pointer is handed to every guard call, so what it
// points at must live as long as the guard is set.
int16_t MsgSetWriteGuard(HAREA ha, MsgWriteGuard guard, void* ctx) {
  kvx::msgapi::AreaImpl* a = ha != nullptr && ha->id == MSGAPI_ID
                                 ? static_cast<kvx::msgapi::AreaImpl*>(ha->apidata)
                                 : nullptr;
  if (a == nullptr) {
    msgapierr = MERR_BADH;
    return -1;
  }
  a->write_guard = guard;
  a->write_guard_ctx = ctx;
  msgapierr = MERR_NONE;
  return 0;
}

uint32_t MsgNextNumber(HAREA ha) {
  kvx::msgapi::AreaImpl* a = ha != nullptr && ha->id == MSGAPI_ID
                                 ? static_cast<kvx::msgapi::AreaImpl*>(ha->apidata)
                                 : nullptr;
  if (a == nullptr) {
    msgapierr = MERR_BADH;
    return 0;
  }
  msgapierr = MERR_NONE;
  return a->NextNumber();
}

// The setting is shared by all areas; the old value is returned so that a caller can restore it.
uint32_t MsgSetLockWait(uint32_t ms) {
  const uint32_t old = g_lock_wait_ms;
  g_lock_wait_ms = ms;
  return old;
}

// The code is the index into the table, so the texts must stay in the order of the MERR_ values
// and a new code needs its text at the matching place. Code 16 gives the guard text, 17 "unknown
// error".
const char* MsgStrError(uint16_t code) {
  static const char* const kTexts[] = {
      "no error",
      "invalid handle",
      "damaged message base",
      "out of memory",
      "cannot write (disk full or I/O error)",
      "area or message does not exist",
      "invalid argument",
      "messages are still open",
      "area is not locked",
      "area is locked by another program",
      "wrong open mode for this operation",
      "not a message",
      "message larger than its old size",
      "empty area name",
      "no more message numbers",
      "internal error",
      "the write was refused by the area's guard",
  };
  if (code < sizeof kTexts / sizeof kTexts[0]) return kTexts[code];
  return "unknown error";
}

const char* strmerr(int code) {
  // The range is checked before the cast, which would otherwise turn 65536 into 0 and report "no
  // error".
  return code < 0 || code > UINT16_MAX ? "unknown error" : MsgStrError(uint16_t(code));
}

// Returns 1 on success and 0 on failure, unlike the functions that return 0 and -1. In the
// extension lists the file carrying the lock must come first.
int MsgDeleteBase(const char* name, word type) {
  if (name == nullptr || *name == '\0') return Fail<int>(MERR_BADNAME, 0);
  msgapierr = MERR_NONE;
  switch (type & MSGTYPE_STORAGES) {
    case MSGTYPE_SDM: return DeleteMsgDir(name);
    case MSGTYPE_SQUISH: return DeleteLockedBase(name, {".sqd", ".sqi", ".sql", ".lck"});
    case MSGTYPE_JAM: return DeleteLockedBase(name, {".jhr", ".jdt", ".jdx", ".jlr"});
    default: return Fail<int>(MERR_BADA, 0);
  }
}

// Only ASCII letters are folded to lower case. "AB" and "ab" both give 97 * 16 + 98 = 1650; a null
// or empty name gives 0.
uint32_t SquishHash(const char* name) {
  uint32_t h = 0;
  if (name == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    unsigned c = *p;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h = (h << 4) + c;
    // The top nibble would be lost at the next shift, so it is also folded into bits 4 to 7:
    // 0x20000041 becomes 0x20000061.
    uint32_t g = h & 0xF0000000u;
    // OR rather than XOR, top nibble kept: this is what the stored indexes hold.
    if (g != 0) h |= (g >> 24) | g;
  }
  // The top bit is cleared, so a hash never exceeds 0x7FFFFFFF; values compared with it need the
  // same mask.
  return h & 0x7FFFFFFFu;
}

}  // extern "C"

// Stands outside the extern "C" block because std::string_view is not a C type.
std::string_view MsgCtrlValue(std::string_view ctrl, std::string_view tag) {
  return kvx::msgapi::CtrlValue(ctrl, tag);
}
