// Letters of the library: template conversion, the uplink lookup, netmail
// composition, fee accounting and the robot requests.
//
// Results follow one rule: 0 is success, small integers name the failures a
// caller tells apart (listed with each routine). Nothing here keeps a pointer
// to a record after the call returns. Not re-entrant: call from one thread.
#ifndef KVX_SHAREDLIB_LETTERS_H_
#define KVX_SHAREDLIB_LETTERS_H_

#include <stdint.h>

#include <string>

#include "kvx_address.h"
#include "kvx_lists.h"
#include "kvx_records.h"
#include "msgapi.h"

class TLog;

// ---------------------------------------------------------------------------
// Template conversion.
//
// A template file: the first line is the subject, the rest the body. A ";"
// starts a comment to the end of its line. Macros such as @D$FIRSTNAME@ are
// replaced in a fixed order; text inserted by one macro is searched only by
// the macros after it. The finished text has CR line ends and ends with the
// tear line "\r--- Korvex 1.3".
//
// Use: construct, Convert once, PTR as often as needed, destroy.
class TConvertTemplate {
 public:
  // `account_sum` and `income` are the texts of @ACCOUNTSUM@ and @GET_IN@;
  // they must stay valid while the object is used. `points` gives @COUNT@
  // and may be null (count 0).
  TConvertTemplate(TPointList* points, const char* account_sum, const char* income);
  ~TConvertTemplate();
  TConvertTemplate(const TConvertTemplate&) = delete;
  TConvertTemplate& operator=(const TConvertTemplate&) = delete;

  // Converts the template file at `path` for `point`. `subject` is a 72-byte
  // buffer that receives the template's first line (cut to 71 characters,
  // zero-filled behind it). Returns 1 when the text was made, 0 when the file
  // cannot be read (the subject is untouched then).
  int Convert(const char* path, _TPointstruct* point, _TGlobsetup* setup, char* subject);
  // The finished text (NUL-terminated) after a successful Convert, else null.
  // It lives until the object is destroyed.
  char* PTR();
  // "%02d.%02d.%02d" of day, month and year as stored; the text lives in the
  // object until the next call.
  char* c_cdate_str(_CDATE date);

 private:
  std::string* text_;       // the converted text, owned
  TPointList* points_;
  const char* account_sum_;
  const char* income_;
  char date_text_[16];
  int32_t converted_;       // 1 once Convert succeeded
};

// ---------------------------------------------------------------------------
// The interactive program's side of dll_SendMsgTempl. The library never
// looks into a TWindow; it only passes it through.
class TWindow;

// The dialog that shows a letter before it is sent. The library sets the
// four texts (valid while Run runs), then calls Run.
class TSendDialog {
 public:
  virtual ~TSendDialog() = default;
  virtual void SetText(const char* text) = 0;
  virtual void SetAddress(const char* address) = 0;
  virtual void SetToName(const char* to) = 0;
  virtual void SetTemplatePath(const char* path) = 0;
  // Runs the dialog modally; returns its end code, 2 = cancel.
  virtual int Run() = 0;
};

// A passive switching that may take more than one run: the caller keeps, on
// disk, the new password of each robot and the addresses whose uplinks were
// asked to take it, so that a repeat after a failure or a crash asks only the
// uplinks not yet asked, with the same password (and with the old one as the
// subject, the one those uplinks still know). `robot` is "MAILROBOT" or
// "FILEROBOT"; addresses are the point's entries of `akas`.
class TRobotRecord {
 public:
  virtual ~TRobotRecord() = default;
  // The new password of an unfinished switching at `robot`; empty: none.
  virtual std::string Pending(const char* robot) = 0;
  // Keeps `password` as the new password of a switching begun at `robot`;
  // false when it could not be kept (then no request is written).
  virtual bool Begin(const char* robot, const std::string& password) = 0;
  // Whether the uplink of `aka` was already asked for this switching.
  virtual bool WasTold(const char* robot, const _netaddr& aka) = 0;
  // Keeps that the request for `aka` was written to `uplink`.
  virtual void Told(const char* robot, const _netaddr& aka, const _netaddr& uplink) = 0;
};

// Called by dll_Abbuchen for a point whose ui_link is not 0, with that handle
// and the new paid_till (its 4 bytes as a little-endian number).
typedef void (*TUiLinkCallback)(uint32_t ui_link, uint32_t paid_till);

extern "C" {

// ---------------------------------------------------------------------------
// The uplink of `address`: a point's boss node (point 0), or, for a node, the
// `uplink` of the first entry of kind 4 whose `downlink_mask` matches the text
// "zone:net/node" ("?" matches any one character, the lengths must agree).
// Fields that the uplink text leaves out are 0. No match: 0:0/0.0.
_netaddr dll_SearchUplink(const _netaddr& address, TNetList* nets);

// ---------------------------------------------------------------------------
// Writes one letter from template `templ` to `point` into the open `area`.
// `totals_flag` non-zero: the account and fee totals are computed anew from
// `points` and the flag is cleared; zero: the last totals are used.
// `from_name` null: the sysop's name. `window` is not used; `dialog` may be
// null. Results:
//   0  written
//   1  the point's address has no zone; nothing written, nothing logged
//   2  the template cannot be read; logged
//   3  the dialog was cancelled, or the message could not be created
//   98 the message could not be written
int dll_SendMsgTempl(_TGlobsetup* setup, TLog* log, TPointList* points, TWindow* window,
                     const char* templ, _TPointstruct* point, const char* subject, HAREA area,
                     uint32_t& totals_flag, TSendDialog* dialog, TNetList* nets,
                     const char* from_name);

// ---------------------------------------------------------------------------
// Fee accounting.
//
// Deducts `months` monthly fees (a negative count credits them) from every
// point whose fee_due is on and derives its paid_till anew. A new balance
// that does not fit the 15 characters of `account` is logged as an error and
// the old text stays. Returns 1.
int dll_Abbuchen(TPointList* points, TLog* log, int32_t months);
// Derives paid_till from the balance: day 1 of the month after the current
// one plus the whole fees the balance covers; all zero for a negative
// balance. A fee that is not above 0 covers no further month. Returns the new
// paid_till's 4 bytes as a little-endian number.
uint32_t dll_ReCalc(_TPointstruct* point);
// Registers the interactive program's paid-till callback (null: none).
void dll_SetUiLinkCallback(TUiLinkCallback callback);

// ---------------------------------------------------------------------------
// Robot requests.
//
// dll_SetPassiv modes: 1 file robot, 2 mail robot (the point's password there
// is saved and replaced by a random one, and each address's uplink is asked
// to switch the point passive), 3 a notice to the sysop; other modes do
// nothing and return 0. dll_SetAktiv: mode 1 file robot, any other mode the
// mail robot; the saved password becomes the current one again.
// Results: 0 all written; 50 at least one address had no uplink (the others
// were served); 98 a message could not be created or written (stopped there;
// the password change stays when an uplink was told, else the point keeps
// its passwords).
int32_t dll_SetPassiv(_TGlobsetup* setup, _TPointstruct* point, TLog* log, TNetList* nets,
                      int32_t mode, HAREA area);
// dll_SetPassiv with the switching kept in `record` (modes 1 and 2; mode 3
// and others as dll_SetPassiv). The new password is the pending one of the
// record, or a random one that the record keeps before any request is
// written; uplinks the record names as told are skipped. The point's
// password fields change only when every address with an uplink has been
// told (in this call or an earlier one): until then they stay as they were.
// Results as dll_SetPassiv (98: the point's fields are untouched), and 97:
// the record could not keep the new password, nothing was written.
int32_t dll_SetPassivRecorded(_TGlobsetup* setup, _TPointstruct* point, TLog* log,
                              TNetList* nets, int32_t mode, HAREA area, TRobotRecord* record);
int32_t dll_SetAktiv(_TGlobsetup* setup, _TPointstruct* point, TLog* log, TNetList* nets,
                     uint32_t mode, HAREA area);

}  // extern "C"

#endif  // KVX_SHAREDLIB_LETTERS_H_
