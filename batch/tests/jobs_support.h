// The installation of the daily-job tests: templates for every letter, the
// log switched on, no job due unless a test says so, and readers for what a
// run leaves behind (letters in the area, saved points, log entries, the
// console text of one job).
#ifndef KVX_BATCH_TESTS_JOBS_SUPPORT_H_
#define KVX_BATCH_TESTS_JOBS_SUPPORT_H_

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "installation.h"
#include "kvx_netmail_area.h"
#include "kvx_text.h"
#include "msgapi.h"

namespace kvx::testing {

struct Letter {
  XMSG header;
  std::string body;  // up to the first NUL
  std::string to() const { return header.to; }
  std::string from() const { return header.from; }
  std::string subj() const { return header.subj; }
  std::string dest() const {
    char b[48];
    std::snprintf(b, sizeof b, "%u:%u/%u.%u", header.dest.zone, header.dest.net,
                  header.dest.node, header.dest.point);
    return b;
  }
};

// Every message of an area, in message order.
inline std::vector<Letter> ReadArea(const std::string& path, uint16_t type) {
  std::vector<Letter> letters;
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = 2;
  if (MsgOpenApi(&minf) != 0) return letters;
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
  if (area) {
    for (uint32_t n = 1; n <= MsgNumMsg(area); ++n) {
      HMSG m = MsgOpenMsg(area, MOPEN_READ, n);
      if (!m) continue;
      Letter l;
      std::memset(&l.header, 0, sizeof l.header);
      uint32_t tlen = MsgGetTextLen(m), clen = MsgGetCtrlLen(m);
      std::vector<unsigned char> text(tlen + 1), ctrl(clen + 1);
      MsgReadMsg(m, &l.header, 0, tlen, text.data(), clen, ctrl.data());
      l.body.assign(reinterpret_cast<char*>(text.data()), tlen);
      l.body = l.body.substr(0, l.body.find('\0'));
      MsgCloseMsg(m);
      letters.push_back(l);
    }
    MsgCloseArea(area);
  }
  MsgCloseApi();
  return letters;
}

class JobsInstallation : public Installation {
 public:
  JobsInstallation() {
    setup.log_on = 1;
    setup.ul_stage1 = 11;
    setup.ul_stage2 = 12;
    setup.ul_passive = 13;
    for (int entry : {kTplReminder1, kTplReminder2, kTplMonthInfo, kTplPassive, kTplBirthday,
                      kTplSysopInfo}) {
      SetTemplate(entry, "Vorlage " + std::to_string(entry) + "\n\nBrief " +
                             std::to_string(entry) + " an @D$FIRSTNAME@\n");
    }
  }

  void SetTemplate(int entry, const std::string& text) {
    const std::string path = dir / ("t" + std::to_string(entry) + ".tpl");
    WriteFile(path, text);
    Put(setup.templates[entry], path);
  }

  // The mail robot AreaFix and the file robot FileFix, with their passive
  // and password commands.
  void SetRobots() {
    Put(setup.mailrobot, "AreaFix");
    Put(setup.mailrobot_passive, "%PASSIVE");
    Put(setup.mailrobot_pwcmd, "%PWD");
    Put(setup.filerobot, "FileFix");
    Put(setup.filerobot_passive, "%PASSIVE");
    Put(setup.filerobot_pwcmd, "%PWD");
  }

  // Switches to a Squish netmail base (created empty).
  void UseSquish() { UseBase(MSGTYPE_SQUISH); }
  // Switches to a netmail base of storage type `type` (created empty), or
  // stays with the *.MSG directory for MSGTYPE_SDM.
  void UseBase(uint16_t type) {
    if (type == MSGTYPE_SDM) return;
    const std::string base = dir / "netmail/net";
    Put(setup.netmail_path, base);
    setup.netmail_is_msg = 0;
    struct _minf minf {};
    minf.req_version = 2;
    MsgOpenApi(&minf);
    HAREA a = MsgOpenArea(base.c_str(), MSGAREA_CRIFNEC, type);
    if (a) MsgCloseArea(a);
    MsgCloseApi();
  }

  std::vector<Letter> Letters() const {
    const std::string path = FieldString(setup.netmail_path);
    return ReadArea(path, NetmailAreaType(setup.netmail_is_msg != 0, path));
  }

  // The point database as saved, in file order.
  std::vector<_TPointstruct> SavedPoints() const {
    std::vector<_TPointstruct> v;
    const std::string b = ReadFile(dir / "points.dat");
    for (size_t off = 14; off + sizeof(_TPointstruct) <= b.size(); off += sizeof(_TPointstruct)) {
      _TPointstruct p;
      std::memcpy(&p, b.data() + off, sizeof p);
      v.push_back(p);
    }
    return v;
  }

  // The log's entries as "<mark><text>": "!" for errors, " " otherwise.
  std::vector<std::string> LogEntries() const {
    std::vector<std::string> v;
    const std::string b = ReadFile(dir / "kvx.log");
    size_t pos = 0;
    while (pos < b.size()) {
      size_t end = b.find('\n', pos);
      if (end == std::string::npos) end = b.size();
      const std::string line = b.substr(pos, end - pos);
      size_t k = line.find(" KVX ");
      if (k != std::string::npos && line.find("-----") == std::string::npos)
        v.push_back(line.substr(0, 1) + line.substr(k + 5));
      pos = end + 1;
    }
    return v;
  }

  // A point in debt: pays `fee`, stands at `account`, has reached `status`.
  static _TPointstruct Debtor(const std::string& first, const std::string& last,
                              const std::string& aka, const std::string& account,
                              const std::string& fee, int32_t status) {
    _TPointstruct p = Point(first, last, aka);
    p.fee_due = 1;
    Put(p.account, account);
    Put(p.fee, fee);
    p.status = status;
    return p;
  }
};

// The console text of one job: from its heading up to and including its
// "Fertig.\n"; empty when the heading is missing.
inline std::string JobText(const std::string& out, const std::string& heading) {
  size_t start = out.find(heading);
  if (start == std::string::npos) return std::string();
  size_t end = out.find("Fertig.\n", start);
  if (end == std::string::npos) return out.substr(start);
  return out.substr(start, end + 8 - start);
}

// Entries between the job's last log heading and its "Fertig.".
inline std::vector<std::string> JobLog(const std::vector<std::string>& log,
                                       const std::string& heading) {
  std::vector<std::string> v;
  bool in = false;
  for (const auto& e : log) {
    if (e == " " + heading) {
      in = true;
      v.clear();
      continue;
    }
    if (!in) continue;
    if (e == " Fertig.") in = false;
    if (!in) continue;
    v.push_back(e);
  }
  return v;
}

inline const char kDunHeading[] = "\n*************** Mahnungen ***************\n";
inline const char kBirthHeading[] = "\n*********** GeburtstagsMSG's ************\n";
inline const char kMonthHeading[] = "\n************** Monatsinfo ***************\n";

}  // namespace kvx::testing

#endif  // KVX_BATCH_TESTS_JOBS_SUPPORT_H_
