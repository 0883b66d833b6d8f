// Listing and showing the messages of an area.
#include "kvx_areaview.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kvx_platform.h"
#include "msgapi.h"

namespace kvx {
namespace {

// Opens the API and the area for reading; closes both on destruction.
class OpenedArea {
 public:
  OpenedArea(const std::string& path, AreaFormat format, uint16_t default_zone) {
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = default_zone;
    MsgOpenApi(&mi);
    if (format == AreaFormat::kAuto) {
      struct stat st;
      format = stat((path + ".sqd").c_str(), &st) == 0 ? AreaFormat::kSquish : AreaFormat::kMsg;
    }
    area_ = MsgOpenArea(path.c_str(), MSGAREA_NORMAL,
                        format == AreaFormat::kSquish ? MSGTYPE_SQUISH : MSGTYPE_SDM);
    error_ = msgapierr;
  }
  ~OpenedArea() {
    if (area_ != nullptr) MsgCloseArea(area_);
    MsgCloseApi();
  }
  HAREA get() const { return area_; }
  int error() const { return error_; }

 private:
  HAREA area_ = nullptr;
  int error_ = 0;
};

std::string Text(const char* cp850, const AreaViewOptions& opt) {
  return opt.utf8 ? Cp850ToUtf8(cp850) : std::string(cp850);
}

std::string Date(const _stamp& st) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", MSGAPI_YEAR(st.date),
           MSGAPI_MONTH(st.date), MSGAPI_DAY(st.date), MSGAPI_HOUR(st.time), MSGAPI_MIN(st.time),
           MSGAPI_SEC(st.time));
  return buf;
}

std::string Address(const NETADDR& a) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return buf;
}

int Failed(std::ostream& out, const std::string& path, int code) {
  out << "cannot open " << path << ": " << MsgStrError(uint16_t(code)) << " (error " << code
      << ")\n";
  return code == 0 ? MERR_BADA : code;
}

}  // namespace

int AreaList(std::ostream& out, const std::string& path, const AreaViewOptions& opt) {
  OpenedArea area(path, opt.format, opt.default_zone);
  if (area.get() == nullptr) return Failed(out, path, area.error());
  HAREA a = area.get();
  out << MsgNumMsg(a) << " messages\n";
  for (uint32_t n = 1; n <= MsgNumMsg(a); ++n) {
    HMSG m = MsgOpenMsg(a, MOPEN_READ, n);
    XMSG x;
    if (m == nullptr || MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr) == UINT32_MAX) {
      out << n << "  (unreadable: " << MsgStrError(msgapierr) << ")\n";
    } else {
      out << n << "  " << Date(x.date_written) << "  " << Address(x.orig) << " -> "
          << Address(x.dest) << "  " << Text(x.from, opt) << " -> " << Text(x.to, opt) << "  "
          << Text(x.subj, opt) << "\n";
    }
    if (m != nullptr) MsgCloseMsg(m);
  }
  return 0;
}

int AreaShow(std::ostream& out, const std::string& path, uint32_t n, const AreaViewOptions& opt) {
  OpenedArea area(path, opt.format, opt.default_zone);
  if (area.get() == nullptr) return Failed(out, path, area.error());
  HMSG m = MsgOpenMsg(area.get(), MOPEN_READ, n);
  if (m == nullptr) {
    int code = msgapierr;
    out << "cannot open message " << n << ": " << MsgStrError(uint16_t(code)) << "\n";
    return code;
  }
  uint32_t tl = MsgGetTextLen(m), cl = MsgGetCtrlLen(m);
  XMSG x;
  std::string text, ctrl;
  uint32_t got = UINT32_MAX;
  if (tl != UINT32_MAX && cl != UINT32_MAX) {
    text.assign(size_t(tl) + 1, '\0');
    ctrl.assign(size_t(cl) + 1, '\0');
    got = MsgReadMsg(m, &x, 0, tl, reinterpret_cast<unsigned char*>(text.data()), cl,
                     reinterpret_cast<unsigned char*>(ctrl.data()));
  }
  int code = msgapierr;
  MsgCloseMsg(m);
  if (got == UINT32_MAX) {
    out << "cannot read message " << n << ": " << MsgStrError(uint16_t(code)) << "\n";
    return code == 0 ? MERR_BADF : code;
  }
  text.resize(got);
  out << "Message:  " << n << "\n"
      << "Date:     " << Date(x.date_written) << " (" << x.__ftsc_date << ")\n"
      << "From:     " << Text(x.from, opt) << ", " << Address(x.orig) << "\n"
      << "To:       " << Text(x.to, opt) << ", " << Address(x.dest) << "\n"
      << "Subject:  " << Text(x.subj, opt) << "\n";
  char attr[16];
  snprintf(attr, sizeof attr, "0x%08x", unsigned(x.attr));
  out << "Attr:     " << attr << "\n";
  for (size_t i = 0; i < ctrl.size() && ctrl[i]; ++i) {
    if (ctrl[i] != '\x01') continue;
    size_t end = ctrl.find('\x01', i + 1);
    std::string line = ctrl.substr(i + 1, (end == std::string::npos ? strlen(ctrl.c_str()) : end) - i - 1);
    out << "Control:  " << Text(line.c_str(), opt) << "\n";
  }
  out << "\n";
  std::string shown;
  for (char c : text.substr(0, strnlen(text.c_str(), text.size()))) {
    if (c == '\r') shown += '\n';
    else if (c != '\n') shown += c;
  }
  out << Text(shown.c_str(), opt);
  if (!shown.empty() && shown.back() != '\n') out << "\n";
  return 0;
}

}  // namespace kvx
