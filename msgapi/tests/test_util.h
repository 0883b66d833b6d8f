// Helpers for the message-base tests: scratch directories and one-call
// writing and reading of whole messages.
#ifndef KVX_MSGAPI_TEST_UTIL_H_
#define KVX_MSGAPI_TEST_UTIL_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "msgapi.h"

namespace kvx::msgapi::test {

// A directory under the system's temporary directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvxmsgXXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!getenv("KVX_KEEP")) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A whole file's bytes ("" when it cannot be read), and a file made of bytes.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Starts the library as Korvex does (zone 2).
inline void StartApi() {
  struct _minf mi {};
  mi.req_version = 2;
  mi.def_zone = 2;
  MsgOpenApi(&mi);
}

struct Stored {
  XMSG hdr{};
  std::string ctrl;
  std::string text;
};

// A netmail header with every field that both formats keep.
inline XMSG SampleHeader(const char* to = "Point User") {
  XMSG x{};
  x.attr = MSGPRIVATE | MSGLOCAL | MSGKILL;
  snprintf(x.from, sizeof x.from, "%s", "Sysop Name");
  snprintf(x.to, sizeof x.to, "%s", to);
  snprintf(x.subj, sizeof x.subj, "%s", "Monthly information");
  x.orig = {2, 240, 100, 0};
  x.dest = {2, 240, 100, 7};
  x.date_written.date = MSGAPI_MKDATE(15, 3, 2024);
  x.date_written.time = MSGAPI_MKTIME(13, 45, 42);
  x.date_arrived = x.date_written;
  return x;
}

// Writes one new message; returns the MsgWriteMsg result (or -2 if the
// create failed).
inline int WriteOne(HAREA a, const XMSG& x, const std::string& text, const std::string& ctrl) {
  HMSG m = MsgOpenMsg(a, MOPEN_CREATE, 0);
  if (m == nullptr) return -2;
  int rc = MsgWriteMsg(m, 0, &x, reinterpret_cast<const unsigned char*>(text.data()),
                       uint32_t(text.size()), uint32_t(text.size()), uint32_t(ctrl.size()),
                       reinterpret_cast<const unsigned char*>(ctrl.data()));
  uint16_t err = msgapierr;
  MsgCloseMsg(m);
  msgapierr = err;
  return rc;
}

// Reads message n whole; false when it cannot be opened or read.
inline bool ReadOne(HAREA a, uint32_t n, Stored* out) {
  HMSG m = MsgOpenMsg(a, MOPEN_READ, n);
  if (m == nullptr) return false;
  uint32_t tl = MsgGetTextLen(m), cl = MsgGetCtrlLen(m);
  bool ok = tl != UINT32_MAX && cl != UINT32_MAX;
  if (ok) {
    std::string text(tl + 1, '\0'), ctrl(cl + 1, '\0');
    uint32_t got = MsgReadMsg(m, &out->hdr, 0, tl, reinterpret_cast<unsigned char*>(text.data()), cl,
                              reinterpret_cast<unsigned char*>(ctrl.data()));
    ok = got != UINT32_MAX;
    if (ok) {
      text.resize(got);
      out->text = text;
      out->ctrl = ctrl.c_str();
    }
  }
  MsgCloseMsg(m);
  return ok;
}

}  // namespace kvx::msgapi::test

#endif  // KVX_MSGAPI_TEST_UTIL_H_
