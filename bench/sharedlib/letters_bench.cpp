// Template conversion over growing templates, and dll_SendMsgTempl writing
// many letters into one area.
//
//   bench_sharedlib_letters --benchmark_filter=Convert
// The conversion's time per byte must stay flat from 1 MiB to 4 MiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvx_text.h"
#include "kvxsub.h"
#include "msgapi.h"

namespace {

std::string MakeDir() {
  // mkdtemp fills in the XXXXXX inside this string, hence the non-const data() below.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvxbench.XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A template of `bytes` bytes with `comments` comments and `macros` macros
// spread evenly over lines of ordinary text.
std::string MakeTemplate(size_t bytes, size_t comments, size_t macros) {
  static const char* kMacros[] = {"@D$FIRSTNAME@", "@D$ACCOUNT@", "@DATE@", "@D$REMARK@",
                                  "@COUNT@", "@S$SYSNAME@", "@D$AGE@", "@GET_IN@"};
  std::string t = "Betreff der Monatsinfo\r\n\r\n";
  // One line more than the larger count, so the last line carries neither macro nor comment. For 1
  // MiB with 10,000 of each: 10,001 lines of 1048576 / 10001 = 104 bytes.
  const size_t lines = (comments > macros ? comments : macros) + 1;
  const size_t line_len = bytes / lines;
  for (size_t i = 0; i < lines && t.size() < bytes; ++i) {
    // Padding stands before the comment so that it stays in the letter.
    std::string line = "Text der Zeile " + std::to_string(i) + " ";
    // The 8 must match the number of entries in kMacros.
    if (i < macros) line += kMacros[i % 8];
    const std::string comment = i < comments ? " ; Notiz des Sysops" : "";
    // The 2 is the line end. The test also keeps the unsigned subtraction below from wrapping when
    // a line already fills its share; such a line stays unpadded.
    if (line.size() + comment.size() + 2 < line_len)
      line.append(line_len - line.size() - comment.size() - 2, 'x');
    t += line + comment + "\r\n";
  }
  // Makes up what the division dropped: in the 1 MiB case 26 bytes of subject and 10,001 * 104 of
  // lines give 1,040,130, so 8,446 are added.
  if (t.size() < bytes) t.append(bytes - t.size(), 'y');
  return t;
}

struct Records {
  Records() {
    // Fields not set below stay zero, so macros that name them meet empty values.
    memset(&point, 0, sizeof point);
    memset(&setup, 0, sizeof setup);
    kvx::SetField(point.firstname, "Anna");
    kvx::SetField(point.name, "Berg");
    kvx::SetField(point.mailaka, "2:240/100.5");
    kvx::SetField(point.account, "12,50");
    kvx::SetField(point.remark, "Ein langer Vermerk zum Point");
    point.born = _CDATE{15, 6, 65};
    kvx::SetField(setup.firstname, "Hans");
    kvx::SetField(setup.name, "Sysop");
    kvx::SetField(setup.mailaka, "2:240/100");
    setup.use_msgid = 1;
  }
  _TPointstruct point;
  _TGlobsetup setup;
};

// Args: template size in MiB, number of comments, number of macros.
void BM_Convert(benchmark::State& state) {
  // MiB to bytes: 4 << 20 is 4,194,304.
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string dir = MakeDir();
  const std::string path = dir + "/big.tpl";
  // The temporary stream is closed at the end of this statement, so the whole template is in the
  // file before Convert opens it.
  std::ofstream(path, std::ios::binary)
      << MakeTemplate(bytes, static_cast<size_t>(state.range(1)), static_cast<size_t>(state.range(2)));
  Records r;
  TPointList points;
  char subject[72];
  for (auto _ : state) {
    // A new converter for each pass, so its construction and destruction are part of the measured
    // time.
    TConvertTemplate conv(&points, "100,00", "20,00");
    benchmark::DoNotOptimize(conv.Convert(path.c_str(), &r.point, &r.setup, subject));
    benchmark::DoNotOptimize(conv.PTR());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(dir);
}
// The second row grows only the size; the third also keeps the first row's density of comments and
// macros, four times as much of everything.
BENCHMARK(BM_Convert)
    ->Args({1, 10000, 10000})
    ->Args({4, 10000, 10000})
    ->Args({4, 40000, 40000})
    ->Unit(benchmark::kMillisecond);

// Args: area type, number of letters written into one fresh area.
void BM_SendLetters(benchmark::State& state) {
  const uint16_t type = static_cast<uint16_t>(state.range(0));
  const int64_t letters = state.range(1);
  Records r;
  TPointList points;
  TNetList nets;
  for (auto _ : state) {
    // Directory, template and area are made anew off the clock, so each pass starts with an empty
    // area.
    state.PauseTiming();
    const std::string dir = MakeDir();
    const std::string templ = dir + "/info.tpl";
    std::ofstream(templ, std::ios::binary)
        << "Monatsinfo\r\n\r\nHallo @D$FIRSTNAME@,\r\ndein Konto: @D$ACCOUNT@ ;intern\r\n";
    struct _minf minf {};
    minf.req_version = 2;
    minf.def_zone = 2;
    MsgOpenApi(&minf);
    HAREA area = MsgOpenArea((dir + "/netmail").c_str(), MSGAREA_CRIFNEC, type);
    state.ResumeTiming();
    for (int64_t i = 0; i < letters; ++i) {
      // 1 for the first letter of the area, 0 for all later ones.
      uint32_t flag = i == 0;
      int rc = dll_SendMsgTempl(&r.setup, nullptr, &points, nullptr, templ.c_str(), &r.point,
                                "", area, flag, nullptr, &nets, nullptr);
      if (rc != 0) state.SkipWithError("letter not written");
    }
    state.PauseTiming();
    // The area is closed before the API, and both before their directory is deleted.
    MsgCloseArea(area);
    MsgCloseApi();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * letters);
}
// Comparing 1,000 with 10,000 letters shows whether the cost per letter grows with the area. One
// iteration is fixed because a pass already writes that many letters; otherwise the library would
// choose the number of passes itself.
BENCHMARK(BM_SendLetters)
    ->Args({MSGTYPE_SQUISH, 1000})
    ->Args({MSGTYPE_SQUISH, 10000})
    ->Args({MSGTYPE_SDM, 1000})
    ->Args({MSGTYPE_SDM, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
