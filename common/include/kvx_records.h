// The byte-packed records shared with the node's interactive program through
// setup.dat, setup.net and the point database. These structures are the file
// format and the in-memory form at once: every offset below is part of the
// format, reserved ranges included (they belong to the interactive program and
// are carried through unchanged). All offsets and sizes are checked at compile
// time at the end of this header.
#ifndef KVX_COMMON_RECORDS_H_
#define KVX_COMMON_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

#include "kvx_address.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "Korvex records are little-endian images; this host is not little-endian"
#endif

#pragma pack(push, 1)

// A calendar date. All four bytes zero means "not set". `year` is the full year
// except in a point's `born`, which holds the year minus 1900.
struct _CDATE {
  uint8_t day;
  uint8_t month;
  uint16_t year;
};

// One point of the node (1434 bytes).
struct _TPointstruct {
  _netaddr akas[30];         // numeric addresses; zone 0 ends the list
  int32_t nl_flag;           // 2 Down, 3 Hold, 4 Pvt, else None
  uint8_t res_244[4];
  char name[41];             // last name, may be empty
  char firstname[41];        // empty: record incomplete
  char mailaka[41];          // zone:net/node.point; empty: record incomplete
  char street[51];
  char city[31];
  char pwmail[21];           // mail robot password, also the request password
  char pwfile[21];
  char pwsession[21];
  char flags[51];
  char pwmail_old[21];       // kept while the point is passive
  char pwfile_old[21];
  char tel_modem[31];
  char tel_priv[31];
  uint8_t res_671[31];
  char baud[16];
  char citycode[16];
  char account[16];          // money text, negative = debt
  char last_paid[16];
  char fee[16];              // money text, monthly fee
  char sysname[51];
  char remark[513];
  int32_t fee_due;           // switch
  int32_t want_monthinfo;    // switch
  uint8_t res_1354[4];
  int32_t want_birthday;     // switch
  uint8_t res_1362[8];
  _CDATE born;               // year minus 1900
  _CDATE paid_at;
  _CDATE paid_till;
  _CDATE aknowl;
  _CDATE warning;            // date of the last reminder
  _CDATE created;
  _CDATE changed;
  int32_t ul1;
  int32_t ul2;
  int32_t ulp;
  int32_t uld;
  int32_t status;            // dunning stage 0..3
  int32_t ul;
  uint8_t res_1422[4];
  uint32_t ui_link;          // the interactive program's handle; 0 in the batch
  uint8_t res_1430[4];
};

// One network entry of setup.net (575 bytes).
struct _TNet {
  uint8_t res_0[51];
  char uplink[41];           // zone:net/node[.point]
  char downlink_mask[463];   // '?' matches any one character
  int32_t kind;              // 4 = uplink entry
  uint8_t res_559[16];
};

// The global setup, setup.dat (7157 bytes).
struct _TGlobsetup {
  uint8_t res_0[51];
  char copy_aka[41];
  char copy_name[41];
  int32_t attr_local;
  int32_t attr_private;
  int32_t attr_crash;
  int32_t attr_kill;
  int32_t attr_direct;
  int32_t attr_rrq;
  int32_t robot_attr_local;
  int32_t robot_attr_private;
  int32_t robot_attr_crash;
  int32_t robot_attr_kill;
  int32_t robot_attr_direct;
  uint8_t res_177[32];
  int32_t show_preview;
  uint8_t res_213[8];
  int32_t use_msgid;
  uint32_t dun1_day;
  uint32_t dun2_day;
  uint32_t passive_day;
  uint32_t dun1_months;
  uint32_t dun2_months;
  uint32_t passive_months;
  int32_t monthinfo_day;
  int32_t ul_stage1;
  int32_t ul_stage2;
  int32_t ul_passive;
  uint8_t res_265[4];
  int32_t sysopinfo_day;
  int32_t log_on;
  uint8_t res_277[15];
  char mailaka[41];
  uint8_t res_333[41];
  char name[51];
  char firstname[51];
  uint8_t res_476[153];
  char sysname[51];
  char mailrobot[51];
  char mailrobot_active[51];
  char mailrobot_passive[51];
  char mailrobot_pwcmd[51];
  char filerobot[51];
  char filerobot_active[51];
  char filerobot_passive[51];
  char filerobot_pwcmd[51];
  uint8_t res_1088[2564];
  char db_path[257];
  char log_path[257];
  char netmail_path[257];
  uint8_t res_4423[4];
  int32_t netmail_is_msg;
  char templates[10][257];
  uint8_t res_7001[1];
  uint8_t fee_month;
  uint16_t fee_year;
  uint8_t res_7005[134];
  _CDATE last_run;
  char version[14];
};

// One keyword of the request robot, setup.key (539 bytes).
struct _TKeyword {
  char keyword[21];          // at most 20 characters; empty matches every request
  char file[257];            // template (action 1) or program (action 3)
  char params[257];          // parameter text of action 3
  int32_t action;            // 1 letter, 3 program, anything else nothing
};

#pragma pack(pop)

// Template entries that the batch program uses (the others belong to the
// interactive program and are never touched).
enum KvxTemplate {
  kTplReminder1 = 1,
  kTplReminder2 = 2,
  kTplMonthInfo = 3,
  kTplPassive = 5,
  kTplBirthday = 7,
  kTplSysopInfo = 9,
};

#define KVX_SETUP_SIZE 7157
#define KVX_POINT_SIZE 1434
#define KVX_NET_SIZE 575
#define KVX_FILE_HEADER_SIZE 10
#define KVX_KEYWORD_SIZE 539
#define KVX_VERSION_TAG "1.2"
#define KVX_KEYWORD_VERSION_TAG "1.3"

#ifdef __cplusplus
#define KVX_CHECK_OFFSET(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)
#define KVX_CHECK_SIZE(T, n) static_assert(sizeof(T) == (n), "sizeof " #T)

KVX_CHECK_SIZE(_CDATE, 4);

KVX_CHECK_SIZE(_TPointstruct, 1434);
KVX_CHECK_OFFSET(_TPointstruct, akas, 0);
KVX_CHECK_OFFSET(_TPointstruct, nl_flag, 240);
KVX_CHECK_OFFSET(_TPointstruct, res_244, 244);
KVX_CHECK_OFFSET(_TPointstruct, name, 248);
KVX_CHECK_OFFSET(_TPointstruct, firstname, 289);
KVX_CHECK_OFFSET(_TPointstruct, mailaka, 330);
KVX_CHECK_OFFSET(_TPointstruct, street, 371);
KVX_CHECK_OFFSET(_TPointstruct, city, 422);
KVX_CHECK_OFFSET(_TPointstruct, pwmail, 453);
KVX_CHECK_OFFSET(_TPointstruct, pwfile, 474);
KVX_CHECK_OFFSET(_TPointstruct, pwsession, 495);
KVX_CHECK_OFFSET(_TPointstruct, flags, 516);
KVX_CHECK_OFFSET(_TPointstruct, pwmail_old, 567);
KVX_CHECK_OFFSET(_TPointstruct, pwfile_old, 588);
KVX_CHECK_OFFSET(_TPointstruct, tel_modem, 609);
KVX_CHECK_OFFSET(_TPointstruct, tel_priv, 640);
KVX_CHECK_OFFSET(_TPointstruct, res_671, 671);
KVX_CHECK_OFFSET(_TPointstruct, baud, 702);
KVX_CHECK_OFFSET(_TPointstruct, citycode, 718);
KVX_CHECK_OFFSET(_TPointstruct, account, 734);
KVX_CHECK_OFFSET(_TPointstruct, last_paid, 750);
KVX_CHECK_OFFSET(_TPointstruct, fee, 766);
KVX_CHECK_OFFSET(_TPointstruct, sysname, 782);
KVX_CHECK_OFFSET(_TPointstruct, remark, 833);
KVX_CHECK_OFFSET(_TPointstruct, fee_due, 1346);
KVX_CHECK_OFFSET(_TPointstruct, want_monthinfo, 1350);
KVX_CHECK_OFFSET(_TPointstruct, res_1354, 1354);
KVX_CHECK_OFFSET(_TPointstruct, want_birthday, 1358);
KVX_CHECK_OFFSET(_TPointstruct, res_1362, 1362);
KVX_CHECK_OFFSET(_TPointstruct, born, 1370);
KVX_CHECK_OFFSET(_TPointstruct, paid_at, 1374);
KVX_CHECK_OFFSET(_TPointstruct, paid_till, 1378);
KVX_CHECK_OFFSET(_TPointstruct, aknowl, 1382);
KVX_CHECK_OFFSET(_TPointstruct, warning, 1386);
KVX_CHECK_OFFSET(_TPointstruct, created, 1390);
KVX_CHECK_OFFSET(_TPointstruct, changed, 1394);
KVX_CHECK_OFFSET(_TPointstruct, ul1, 1398);
KVX_CHECK_OFFSET(_TPointstruct, ul2, 1402);
KVX_CHECK_OFFSET(_TPointstruct, ulp, 1406);
KVX_CHECK_OFFSET(_TPointstruct, uld, 1410);
KVX_CHECK_OFFSET(_TPointstruct, status, 1414);
KVX_CHECK_OFFSET(_TPointstruct, ul, 1418);
KVX_CHECK_OFFSET(_TPointstruct, res_1422, 1422);
KVX_CHECK_OFFSET(_TPointstruct, ui_link, 1426);
KVX_CHECK_OFFSET(_TPointstruct, res_1430, 1430);

KVX_CHECK_SIZE(_TNet, 575);
KVX_CHECK_OFFSET(_TNet, uplink, 51);
KVX_CHECK_OFFSET(_TNet, downlink_mask, 92);
KVX_CHECK_OFFSET(_TNet, kind, 555);
KVX_CHECK_OFFSET(_TNet, res_559, 559);

KVX_CHECK_SIZE(_TGlobsetup, 7157);
KVX_CHECK_OFFSET(_TGlobsetup, copy_aka, 51);
KVX_CHECK_OFFSET(_TGlobsetup, copy_name, 92);
KVX_CHECK_OFFSET(_TGlobsetup, attr_local, 133);
KVX_CHECK_OFFSET(_TGlobsetup, attr_private, 137);
KVX_CHECK_OFFSET(_TGlobsetup, attr_crash, 141);
KVX_CHECK_OFFSET(_TGlobsetup, attr_kill, 145);
KVX_CHECK_OFFSET(_TGlobsetup, attr_direct, 149);
KVX_CHECK_OFFSET(_TGlobsetup, attr_rrq, 153);
KVX_CHECK_OFFSET(_TGlobsetup, robot_attr_local, 157);
KVX_CHECK_OFFSET(_TGlobsetup, robot_attr_private, 161);
KVX_CHECK_OFFSET(_TGlobsetup, robot_attr_crash, 165);
KVX_CHECK_OFFSET(_TGlobsetup, robot_attr_kill, 169);
KVX_CHECK_OFFSET(_TGlobsetup, robot_attr_direct, 173);
KVX_CHECK_OFFSET(_TGlobsetup, res_177, 177);
KVX_CHECK_OFFSET(_TGlobsetup, show_preview, 209);
KVX_CHECK_OFFSET(_TGlobsetup, res_213, 213);
KVX_CHECK_OFFSET(_TGlobsetup, use_msgid, 221);
KVX_CHECK_OFFSET(_TGlobsetup, dun1_day, 225);
KVX_CHECK_OFFSET(_TGlobsetup, dun2_day, 229);
KVX_CHECK_OFFSET(_TGlobsetup, passive_day, 233);
KVX_CHECK_OFFSET(_TGlobsetup, dun1_months, 237);
KVX_CHECK_OFFSET(_TGlobsetup, dun2_months, 241);
KVX_CHECK_OFFSET(_TGlobsetup, passive_months, 245);
KVX_CHECK_OFFSET(_TGlobsetup, monthinfo_day, 249);
KVX_CHECK_OFFSET(_TGlobsetup, ul_stage1, 253);
KVX_CHECK_OFFSET(_TGlobsetup, ul_stage2, 257);
KVX_CHECK_OFFSET(_TGlobsetup, ul_passive, 261);
KVX_CHECK_OFFSET(_TGlobsetup, res_265, 265);
KVX_CHECK_OFFSET(_TGlobsetup, sysopinfo_day, 269);
KVX_CHECK_OFFSET(_TGlobsetup, log_on, 273);
KVX_CHECK_OFFSET(_TGlobsetup, res_277, 277);
KVX_CHECK_OFFSET(_TGlobsetup, mailaka, 292);
KVX_CHECK_OFFSET(_TGlobsetup, res_333, 333);
KVX_CHECK_OFFSET(_TGlobsetup, name, 374);
KVX_CHECK_OFFSET(_TGlobsetup, firstname, 425);
KVX_CHECK_OFFSET(_TGlobsetup, res_476, 476);
KVX_CHECK_OFFSET(_TGlobsetup, sysname, 629);
KVX_CHECK_OFFSET(_TGlobsetup, mailrobot, 680);
KVX_CHECK_OFFSET(_TGlobsetup, mailrobot_active, 731);
KVX_CHECK_OFFSET(_TGlobsetup, mailrobot_passive, 782);
KVX_CHECK_OFFSET(_TGlobsetup, mailrobot_pwcmd, 833);
KVX_CHECK_OFFSET(_TGlobsetup, filerobot, 884);
KVX_CHECK_OFFSET(_TGlobsetup, filerobot_active, 935);
KVX_CHECK_OFFSET(_TGlobsetup, filerobot_passive, 986);
KVX_CHECK_OFFSET(_TGlobsetup, filerobot_pwcmd, 1037);
KVX_CHECK_OFFSET(_TGlobsetup, res_1088, 1088);
KVX_CHECK_OFFSET(_TGlobsetup, db_path, 3652);
KVX_CHECK_OFFSET(_TGlobsetup, log_path, 3909);
KVX_CHECK_OFFSET(_TGlobsetup, netmail_path, 4166);
KVX_CHECK_OFFSET(_TGlobsetup, res_4423, 4423);
KVX_CHECK_OFFSET(_TGlobsetup, netmail_is_msg, 4427);
KVX_CHECK_OFFSET(_TGlobsetup, templates, 4431);
KVX_CHECK_OFFSET(_TGlobsetup, templates[1], 4688);
KVX_CHECK_OFFSET(_TGlobsetup, templates[9], 6744);
KVX_CHECK_OFFSET(_TGlobsetup, res_7001, 7001);
KVX_CHECK_OFFSET(_TGlobsetup, fee_month, 7002);
KVX_CHECK_OFFSET(_TGlobsetup, fee_year, 7003);
KVX_CHECK_OFFSET(_TGlobsetup, res_7005, 7005);
KVX_CHECK_OFFSET(_TGlobsetup, last_run, 7139);
KVX_CHECK_OFFSET(_TGlobsetup, version, 7143);

KVX_CHECK_SIZE(_TKeyword, 539);
KVX_CHECK_OFFSET(_TKeyword, keyword, 0);
KVX_CHECK_OFFSET(_TKeyword, file, 21);
KVX_CHECK_OFFSET(_TKeyword, params, 278);
KVX_CHECK_OFFSET(_TKeyword, action, 535);

#undef KVX_CHECK_OFFSET
#undef KVX_CHECK_SIZE
#endif  // __cplusplus

#endif  // KVX_COMMON_RECORDS_H_
