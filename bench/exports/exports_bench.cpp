// What every change of kvx and every run of kvx_com pays for the exports:
// rendering each of them for a node with many points, and the rewrite of
// all four when nothing changed (read, compare, leave the files alone).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kvx_exports.h"
#include "kvx_testing.h"
#include "kvx_text.h"

namespace {

_TGlobsetup Node() {
  _TGlobsetup s{};
  kvx::SetField(s.mailaka, "2:240/100");
  return s;
}

std::vector<_TPointstruct> Points(int n) {
  std::vector<_TPointstruct> points;
  for (int i = 0; i < n; ++i) {
    _TPointstruct p{};
    kvx::SetField(p.mailaka, "2:240/100." + std::to_string(i % 65535 + 1));
    kvx::SetField(p.firstname, "J\x94rg");
    kvx::SetField(p.name, "M\x81ller-L\x81" "denscheid");
    kvx::SetField(p.city, "M\x81nchen");
    kvx::SetField(p.sysname, "Die Box, Nummer " + std::to_string(i));
    kvx::SetField(p.pwsession, "pw" + std::to_string(i % 100000));
    kvx::SetField(p.pwmail, "robot");
    kvx::SetField(p.tel_modem, "+49 89 123456");
    kvx::SetField(p.flags, "IBN,XA");
    p.akas[0] = {2, 240, 100, static_cast<uint16_t>(i % 65535 + 1)};
    points.push_back(p);
  }
  return points;
}

void BM_Render(benchmark::State& state) {
  const auto kind = static_cast<kvx::ExportKind>(state.range(0));
  const std::vector<_TPointstruct> points = Points(static_cast<int>(state.range(1)));
  const _TGlobsetup setup = Node();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kvx::RenderExport(kind, setup, points, kvx::ExportSettings(), "2026-12-16"));
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
  state.SetLabel(kvx::ExportName(kind));
}
BENCHMARK(BM_Render)->ArgsProduct({{0, 1, 2, 3}, {1000, 10000}})->Unit(benchmark::kMillisecond);

// All four exports configured and up to date: the cost of a change that
// touches no exported field.
void BM_UpdateUnchanged(benchmark::State& state) {
  kvx::testing::TempDir dir;
  kvx::ExportSettings settings;
  for (kvx::ExportKind k : kvx::kExportKinds)
    settings.path[static_cast<int>(k)] = dir / (std::string(kvx::ExportName(k)) + ".out");
  std::string error;
  if (!kvx::SaveExportSettings(dir.path(), settings, &error)) state.SkipWithError(error.c_str());
  const std::vector<_TPointstruct> points = Points(static_cast<int>(state.range(0)));
  const _TGlobsetup setup = Node();
  kvx::UpdateExports(dir.path(), setup, points, "2026-12-16");
  for (auto _ : state) {
    const kvx::ExportReport r = kvx::UpdateExports(dir.path(), setup, points, "2026-12-16");
    if (!r.lines.empty()) state.SkipWithError("an export was rewritten");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
