// The request robot's scan: Squish netmail areas of 10,000 to 100,000
// messages of which 100 are requests, 1,000 (or 10,000) points and 50
// keywords. The keywords carry no action, so a scan writes nothing and every
// iteration sees the same area. BM_HeaderFloor reads just what the scan must
// read of every message (the header; the text of a request), for comparison.
//
// Areas are built once under $KVX_BENCH_DIR (default: the temporary
// directory) and removed at the end.
#include <benchmark/benchmark.h>

#include "kvx_testing.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "batch_state.h"
#include "keywords.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "robot.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRequests = 100;
constexpr int kKeywords = 50;

const std::string& Root() { return kvx::testing::BenchScratchDir(); }

// setup.key with 50 keywords without action.
void WriteKeywordFile(const std::string& dir) {
  std::string file("1.3\0\0\0\0\0\0\0", kKeywordHeaderSize);
  for (int i = 0; i < kKeywords; ++i) {
    _TKeyword k{};
    char word[16];
    snprintf(word, sizeof word, "KW%02d", i);
    kvx::SetField(k.keyword, word);
    k.action = kKeywordNothing;
    file.append(reinterpret_cast<const char*>(&k), sizeof k);
  }
  std::string error;
  kvx::AtomicWriteFile(dir + "/setup.key", file, &error);
}

void WriteOne(HAREA area, const XMSG& h, const std::string& text) {
  HMSG m = MsgOpenMsg(area, MOPEN_CREATE, 0);
  if (!m) return;
  const std::string ctrl = "\x01PID: Tosser 1.0\x01MSGID: 2:240/5 12345678\x01";
  MsgWriteMsg(m, 0, &h, reinterpret_cast<const unsigned char*>(text.data()),
              uint32_t(text.size()), uint32_t(text.size()), uint32_t(ctrl.size()),
              reinterpret_cast<const unsigned char*>(ctrl.data()));
  MsgCloseMsg(m);
}

// A Squish area of `messages` netmails of about 600 bytes; every
// (messages / 100)-th is a request from one of the first 1,000 points.
std::string Area(int messages) {
  static std::map<int, std::string> built;
  auto it = built.find(messages);
  if (it != built.end()) return it->second;
  const std::string dir = Root() + "/area" + std::to_string(messages);
  fs::create_directories(dir);
  WriteKeywordFile(dir);
  struct _minf mi {};
  mi.req_version = 2;
  mi.def_zone = 2;
  MsgOpenApi(&mi);
  HAREA area = MsgOpenArea((dir + "/netmail").c_str(), MSGAREA_CRIFNEC, MSGTYPE_SQUISH);
  std::string body;
  while (body.size() < 600) body += "Eine ganz normale Netmail mit etwas Text darin.\r";
  const int every = messages / kRequests;
  for (int i = 0; i < messages; ++i) {
    XMSG h{};
    h.attr = MSGPRIVATE;
    snprintf(h.from, sizeof h.from, "Absender %d", i);
    h.date_written.date = MSGAPI_MKDATE(15, 12, 2026);
    h.date_arrived = h.date_written;
    if (i % every == every - 1) {
      const int p = (i / every * 37) % 1000;
      snprintf(h.to, sizeof h.to, "KVX");
      snprintf(h.subj, sizeof h.subj, "pw%d", p);
      h.orig = {2, 240, 100, uint16_t(p + 1)};
      h.dest = {2, 240, 100, 0};
      char text[32];
      snprintf(text, sizeof text, "KW%02d bitte\r", p % kKeywords);
      WriteOne(area, h, text);
    } else {
      snprintf(h.to, sizeof h.to, "Hans Muster");
      snprintf(h.subj, sizeof h.subj, "Re: Frage %d", i);
      h.orig = {2, 240, uint16_t(1 + i % 500), 0};
      h.dest = {2, 240, 100, 0};
      WriteOne(area, h, body);
    }
  }
  MsgCloseArea(area);
  MsgCloseApi();
  built[messages] = dir;
  return dir;
}

void FillState(TBatchState* state, const std::string& dir, int points) {
  state->install_dir = dir;
  kvx::SetField(state->mailaka, "2:240/100");
  kvx::SetField(state->netmail_path, dir + "/netmail");
  state->netmail_is_msg = 0;
  // Every scan answers every request again: the scan's own cost, without
  // the journal that keeps each request answered once.
  state->answer_every_run = true;
  for (int i = 0; i < points; ++i) {
    auto* p = new _TPointstruct{};
    kvx::SetField(p->firstname, "Punkt");
    kvx::SetField(p->name, std::to_string(i));
    // Points beyond the first 1,000 sit at other nodes of the net.
    const std::string aka = i < 1000 ? "2:240/100." + std::to_string(i + 1)
                                     : "2:240/" + std::to_string(1000 + i / 1000) + "." +
                                           std::to_string(i % 1000 + 1);
    kvx::SetField(p->mailaka, aka);
    kvx::SetField(p->pwmail, "pw" + std::to_string(i));
    state->points.PushFront(p);
  }
}

using kvx::testing::QuietStdout;  // the robot prints a line per scan

void BM_RobotScan(benchmark::State& st) {
  const int messages = int(st.range(0));
  const int points = int(st.range(1));
  const std::string dir = Area(messages);
  TBatchState state;
  FillState(&state, dir, points);
  int complete = 0;
  {
    QuietStdout quiet;
    for (auto _ : st) complete += ScanRequests(&state);
  }
  if (complete != int(st.iterations())) st.SkipWithError("the scan stopped early");
  st.SetComplexityN(messages);
  st.counters["msgs/s"] =
      benchmark::Counter(double(messages) * double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RobotScan)
    ->ArgsProduct({{10000, 30000, 100000}, {1000}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_RobotScan)->Args({100000, 10000})->Unit(benchmark::kMillisecond);

// What every scan must at least do: open each message, read its header, and
// read 20 characters of the requests' texts.
void BM_HeaderFloor(benchmark::State& st) {
  const int messages = int(st.range(0));
  const std::string dir = Area(messages);
  struct _minf mi {};
  mi.req_version = 2;
  mi.def_zone = 2;
  MsgOpenApi(&mi);
  HAREA area = MsgOpenArea((dir + "/netmail").c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  MsgLock(area);
  for (auto _ : st) {
    // Opening message 0 fails and puts the position before the first one.
    MsgOpenMsg(area, MOPEN_READ, 0);
    for (uint32_t i = 1; i <= MsgNumMsg(area); ++i) {
      HMSG msg = MsgOpenMsg(area, MOPEN_READ, MSGNUM_NEXT);
      if (!msg) continue;
      XMSG h;
      MsgReadMsg(msg, &h, 0, 0, nullptr, 0, nullptr);
      if (strcmp(h.to, "KVX") == 0) {
        unsigned char text[24];
        MsgReadMsg(msg, nullptr, 0, 20, text, 0, nullptr);
      }
      MsgCloseMsg(msg);
    }
  }
  MsgUnlock(area);
  MsgCloseArea(area);
  MsgCloseApi();
  st.counters["msgs/s"] =
      benchmark::Counter(double(messages) * double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeaderFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
