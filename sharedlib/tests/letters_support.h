// Shared fixtures of the letter tests: records, a fixed clock, a temporary
// directory, real areas of the message-base library and a fake area that
// records what is written or fails on request.
#ifndef KVX_SHAREDLIB_TESTS_LETTERS_SUPPORT_H_
#define KVX_SHAREDLIB_TESTS_LETTERS_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "msgapi.h"

namespace kvxtest {

inline std::unique_ptr<_TPointstruct> NewPoint(const char* first, const char* last,
                                               const char* mailaka) {
  auto p = std::make_unique<_TPointstruct>();
  memset(p.get(), 0, sizeof *p);
  kvx::SetField(p->firstname, first);
  kvx::SetField(p->name, last);
  kvx::SetField(p->mailaka, mailaka);
  return p;
}

inline std::unique_ptr<_TGlobsetup> NewSetup() {
  auto s = std::make_unique<_TGlobsetup>();
  memset(s.get(), 0, sizeof *s);
  kvx::SetField(s->firstname, "Hans");
  kvx::SetField(s->name, "Sysop");
  kvx::SetField(s->mailaka, "2:240/100");
  return s;
}

inline _TNet* NewNet(int32_t kind, const char* mask, const char* uplink) {
  auto* n = new _TNet;
  memset(n, 0, sizeof *n);
  n->kind = kind;
  kvx::SetField(n->downlink_mask, mask);
  kvx::SetField(n->uplink, uplink);
  return n;
}

// Sets the library's clock for the lifetime of the object.
class FixedClock {
 public:
  explicit FixedClock(kvx::LocalTime t) { Set(t); }
  ~FixedClock() { kvx::SetClockForTesting(nullptr); }
  void Set(kvx::LocalTime t) {
    kvx::SetClockForTesting([t] { return t; });
  }
};

inline kvx::LocalTime Day(int day, int month, int year, int h = 12, int m = 0, int s = 0) {
  return kvx::LocalTime{year, month, day, h, m, s, 0};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvxlet.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(File(name), std::ios::binary) << bytes;
    return File(name);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TLog on a temporary file; Lines() closes it and returns its entries
// without their 17-character stamps and the " KVX " word.
class LogFile {
 public:
  explicit LogFile(const TempDir& dir) : path_(dir.File("kvx.log")), log_(path_.c_str()) {
    log_.Open();
  }
  TLog* get() { return &log_; }
  std::vector<std::string> Lines() {
    log_.Close();
    std::vector<std::string> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("-----") != std::string::npos) continue;  // the separator
      out.push_back(line.substr(0, 1) + line.substr(22));
    }
    return out;
  }

 private:
  std::string path_;
  TLog log_;
};

// One message as read back from an area.
struct StoredMsg {
  XMSG header;
  std::string text;
  std::string control;
};

// A real area of the message-base library in a temporary directory.
class RealArea {
 public:
  RealArea(const TempDir& dir, uint16_t type) {
    struct _minf minf {};
    minf.req_version = 2;
    minf.def_zone = 2;
    MsgOpenApi(&minf);
    area_ = MsgOpenArea(dir.File("netmail").c_str(), MSGAREA_CRIFNEC, type);
  }
  ~RealArea() {
    if (area_) MsgCloseArea(area_);
    MsgCloseApi();
  }
  HAREA get() const { return area_; }

  std::vector<StoredMsg> ReadAll() const {
    std::vector<StoredMsg> out;
    for (uint32_t n = 1; n <= MsgHighMsg(area_); ++n) {
      HMSG m = MsgOpenMsg(area_, MOPEN_READ, n);
      if (!m) continue;
      StoredMsg s;
      uint32_t tlen = MsgGetTextLen(m), clen = MsgGetCtrlLen(m);
      std::vector<unsigned char> text(tlen + 1), ctrl(clen + 1);
      MsgReadMsg(m, &s.header, 0, tlen, text.data(), clen, ctrl.data());
      s.text.assign(reinterpret_cast<char*>(text.data()), strnlen((char*)text.data(), tlen));
      s.control.assign(reinterpret_cast<char*>(ctrl.data()), strnlen((char*)ctrl.data(), clen));
      MsgCloseMsg(m);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  HAREA area_ = nullptr;
};

// An area whose function table records each written message, or fails to
// create or to write a message when told so.
class FakeArea {
 public:
  FakeArea() {
    api_.OpenMsg = &OpenMsg;
    api_.CloseMsg = &CloseMsg;
    api_.WriteMsg = &WriteMsg;
    memset(&area_, 0, sizeof area_);
    area_.id = MSGAPI_ID;
    area_.api = &api_;
    area_.apidata = this;
    msg_.sq = &area_;
    msg_.id = MSGH_ID;
  }
  HAREA get() { return &area_; }

  bool fail_create = false;
  int fail_write_at = -1;  // index of the write that fails, -1: none
  int closes = 0;
  std::vector<StoredMsg> written;

 private:
  static FakeArea* Self(HAREA a) { return static_cast<FakeArea*>(a->apidata); }
  static HMSG OpenMsg(HAREA a, uint16_t mode, uint32_t num) {
    FakeArea* f = Self(a);
    if (f->fail_create || mode != MOPEN_CREATE || num != 0) return nullptr;
    return &f->msg_;
  }
  static int16_t CloseMsg(HMSG m) {
    ++Self(m->sq)->closes;
    return 0;
  }
  static int16_t WriteMsg(HMSG m, uint16_t append, const XMSG* x, const unsigned char* text,
                          uint32_t tlen, uint32_t totlen, uint32_t clen,
                          const unsigned char* ctxt) {
    FakeArea* f = Self(m->sq);
    if (static_cast<int>(f->written.size()) == f->fail_write_at) {
      f->fail_write_at = -2;  // fail once
      return -1;
    }
    EXPECT_EQ(append, 0);
    EXPECT_EQ(tlen, totlen);
    f->written.push_back({*x, std::string(reinterpret_cast<const char*>(text), tlen),
                          std::string(reinterpret_cast<const char*>(ctxt), clen)});
    return 0;
  }

  struct _apifuncs api_ {};
  struct _msgapi area_;
  struct _msgh msg_ {};
};

}  // namespace kvxtest

#endif  // KVX_SHAREDLIB_TESTS_LETTERS_SUPPORT_H_
