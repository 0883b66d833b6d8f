// An installation for the request robot's whole-program tests: keyword file,
// template files, points with mail-robot passwords, and requests posted into
// (and replies read back from) the netmail area through the message base.
#ifndef KVX_BATCH_TESTS_ROBOT_FIXTURE_H_
#define KVX_BATCH_TESTS_ROBOT_FIXTURE_H_

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "installation.h"
#include "kvx_netmail_area.h"
#include "msgapi.h"

namespace kvx::testing {

inline _TKeyword Keyword(const std::string& keyword, const std::string& file, int32_t action,
                         const std::string& params = "") {
  _TKeyword k;
  std::memset(&k, 0, sizeof k);
  Put(k.keyword, keyword);
  Put(k.file, file);
  Put(k.params, params);
  k.action = action;
  return k;
}

// The bytes of a keyword file with the given 10-byte header.
inline std::string KeywordFileBytes(const std::vector<_TKeyword>& keywords,
                                    const std::string& header = std::string("1.3\0\0\0\0\0\0\0", 10)) {
  std::string b = header;
  for (const auto& k : keywords) b += Bytes(&k, sizeof k);
  return b;
}

inline _netaddr Addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  return _netaddr{zone, net, node, point};
}

// An address as one number, for comparisons in expectations.
inline uint64_t AddressKeyOf(const _netaddr& a) {
  return uint64_t(a.zone) << 48 | uint64_t(a.net) << 32 | uint64_t(a.node) << 16 | a.point;
}

// A netmail as the robot sees it in the area.
struct Netmail {
  XMSG hdr{};
  std::string text;
  std::string ctrl;
  bool readable = true;  // false: a damaged message, nothing else is set
};

// Opens the message API and an area of storage type `type` (created when
// missing) for the lifetime of the object.
class AreaAccess {
 public:
  AreaAccess(const std::string& path, uint16_t type) {
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = 2;
    MsgOpenApi(&mi);
    area_ = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
  }
  ~AreaAccess() {
    if (area_) MsgCloseArea(area_);
    MsgCloseApi();
  }
  AreaAccess(const AreaAccess&) = delete;
  AreaAccess& operator=(const AreaAccess&) = delete;
  HAREA area() const { return area_; }

  bool Write(const XMSG& h, const std::string& text, const std::string& ctrl = "") {
    if (!area_) return false;
    HMSG m = MsgOpenMsg(area_, MOPEN_CREATE, 0);
    if (!m) return false;
    int rc = MsgWriteMsg(m, 0, &h, reinterpret_cast<const unsigned char*>(text.data()),
                         uint32_t(text.size()), uint32_t(text.size()), uint32_t(ctrl.size()),
                         reinterpret_cast<const unsigned char*>(ctrl.data()));
    MsgCloseMsg(m);
    return rc == 0;
  }

  std::vector<Netmail> ReadAll() {
    std::vector<Netmail> all;
    if (!area_) return all;
    for (uint32_t n = 1; n <= MsgNumMsg(area_); ++n) {
      Netmail nm;
      HMSG m = MsgOpenMsg(area_, MOPEN_READ, n);
      if (!m) {
        nm.readable = false;
        all.push_back(nm);
        continue;
      }
      uint32_t tl = MsgGetTextLen(m), cl = MsgGetCtrlLen(m);
      std::string text(tl + 1, '\0'), ctrl(cl + 1, '\0');
      uint32_t got = MsgReadMsg(m, &nm.hdr, 0, tl, reinterpret_cast<unsigned char*>(text.data()),
                                cl, reinterpret_cast<unsigned char*>(ctrl.data()));
      MsgCloseMsg(m);
      if (got == UINT32_MAX) {
        nm.readable = false;
        all.push_back(nm);
        continue;
      }
      text.resize(got);
      nm.text = text;
      nm.ctrl = ctrl.c_str();
      all.push_back(nm);
    }
    return all;
  }

 private:
  HAREA area_ = nullptr;
};

// The node 2:240/100 with points of its own; requests go to "KVX" at the node.
class RobotInstallation : public Installation {
 public:
  RobotInstallation() {
    mkdir((dir / "templates").c_str(), 0755);
    WriteFile(dir / "templates/info.tpl",
              "Information auf Anfrage\n\nHallo @D$FIRSTNAME@,\nhier ist die Info.\n");
    WriteFile(dir / "templates/hilfe.tpl", "Hilfe\n\nHallo @D$FIRSTNAME@,\nhier ist die Hilfe.\n");
  }

  _TPointstruct& AddPoint(const std::string& first, const std::string& last,
                          const std::string& aka, const std::string& pwmail) {
    points.push_back(Point(first, last, aka));
    Put(points.back().pwmail, pwmail);
    return points.back();
  }

  void WriteKeywords(const std::vector<_TKeyword>& keywords) const {
    WriteFile(dir / "setup.key", KeywordFileBytes(keywords));
  }

  std::string Template(const std::string& name) const { return dir / ("templates/" + name); }

  // Writes setup, points and (when set) setup.net, and marks today as done
  // when `answer_only` so that a run only answers requests.
  void WriteAll(bool answer_only = true) {
    if (answer_only) {
      setup.last_run.day = 16;
      setup.last_run.month = 12;
      setup.last_run.year = 2026;
    }
    Write();
  }

  std::string AreaPath() const {
    return setup.netmail_is_msg ? dir / "netmail" : dir / "netmail/netmail";
  }
  // The area's storage type, chosen as kvx_com chooses it.
  uint16_t AreaType() const { return NetmailAreaType(setup.netmail_is_msg != 0, AreaPath()); }
  // Switches to a JAM netmail base (created empty).
  void UseJam() {
    setup.netmail_is_msg = 0;
    Put(setup.netmail_path, AreaPath());
    AreaAccess a(AreaPath(), MSGTYPE_JAM);
  }

  bool Post(const _netaddr& orig, const _netaddr& dest, const std::string& to,
            const std::string& subject, const std::string& text,
            const std::string& from = "Punkt") const {
    XMSG h{};
    h.attr = MSGPRIVATE;
    std::snprintf(h.from, sizeof h.from, "%s", from.c_str());
    std::snprintf(h.to, sizeof h.to, "%s", to.c_str());
    std::snprintf(h.subj, sizeof h.subj, "%s", subject.c_str());
    h.orig = orig;
    h.dest = dest;
    h.date_written.date = MSGAPI_MKDATE(15, 12, 2026);
    h.date_arrived = h.date_written;
    AreaAccess a(AreaPath(), AreaType());
    return a.Write(h, text);
  }

  std::vector<Netmail> Netmails() const {
    AreaAccess a(AreaPath(), AreaType());
    return a.ReadAll();
  }

  // The messages written by the robot: everything behind the first `posted`.
  std::vector<Netmail> Replies(size_t posted) const {
    std::vector<Netmail> all = Netmails();
    if (all.size() <= posted) return {};
    return std::vector<Netmail>(all.begin() + static_cast<long>(posted), all.end());
  }
};

inline int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

}  // namespace kvx::testing

#endif  // KVX_BATCH_TESTS_ROBOT_FIXTURE_H_
