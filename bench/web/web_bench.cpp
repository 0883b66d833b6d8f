// kvx web over 100,000 points: the time the server takes per request for
// the overview and the points list (paged, sorted, searched, filtered), and
// the process's peak memory. The server runs in this process on a loopback
// port; the client asks it as a browser would, with a session cookie.
//
// "Cold" reads the installation anew for every request (its point file is
// touched in between, as another program's change would): the cost of the
// first request after such a change. "AfterOwnChange" asks after a payment
// booked through the server itself, which keeps what it wrote. "PayPost" is
// that payment's POST.
//
// peak_rss_MiB is the process's peak resident memory during the benchmark
// alone (the peak is reset before it), the 100,000-point picture included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "install.h"
#include "kvx_testing.h"
#include "kvx_text.h"
#include "store.h"
#include "web_app.h"

namespace {

constexpr size_t kPoints = 100000;

struct Fixture {
  std::unique_ptr<kvx::testing::TempDir> dir;
  httplib::Server server;
  std::unique_ptr<kvx::web::WebApp> app;
  std::unique_ptr<httplib::Client> client;
  std::thread thread;
  httplib::Headers session;
  std::string csrf;

  Fixture() {
    dir = std::make_unique<kvx::testing::TempDir>(kvx::testing::BenchScratchDir().c_str());
    kvx::InitOptions init;
    init.dir = dir->path();
    std::string error;
    if (!kvx::CreateInstallation(init, &error)) throw std::runtime_error(error);
    kvx::Store store;
    if (!kvx::LoadStore(dir->path(), &store, &error)) throw std::runtime_error(error);
    const _TPointstruct model = store.points[1];
    store.points.clear();
    for (size_t i = 0; i < kPoints; ++i) {
      _TPointstruct p = model;
      const unsigned net = 240 + static_cast<unsigned>(i / 60000);
      const unsigned point = static_cast<unsigned>(i % 60000) + 1;
      kvx::SetField(p.mailaka, "2:" + std::to_string(net) + "/100." + std::to_string(point));
      kvx::SetField(p.firstname, "Point" + std::to_string(i));
      kvx::SetField(p.name, i % 7 == 0 ? "Schuldner" : "Muster");
      const long cents = static_cast<long>(i % 4000) - 1500;
      char money[16];
      std::snprintf(money, sizeof money, "%ld,%02ld", cents / 100, std::labs(cents % 100));
      if (cents < 0 && cents > -100) std::snprintf(money, sizeof money, "-0,%02ld", -cents);
      kvx::SetField(p.account, money);
      p.status = static_cast<int32_t>(i % 4);
      p.fee_due = i % 3 != 0;
      store.points.push_back(p);
    }
    if (!kvx::SavePoints(store, &error)) throw std::runtime_error(error);

    app = std::make_unique<kvx::web::WebApp>(dir->path(), true);
    app->Mount(&server);
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(120, 0);  // a cold read on a loaded machine
    auto res = client->Get(("/login?token=" + app->sessions().NewLoginToken()).c_str());
    std::string cookie = res->get_header_value("Set-Cookie");
    session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    const std::string page = client->Get("/", session)->body;
    const size_t at = page.find("name=\"csrf\" value=\"");
    if (at == std::string::npos) throw std::runtime_error("no CSRF token on the overview");
    csrf = page.substr(at + 19, 64);
  }
  ~Fixture() {
    server.stop();
    thread.join();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The peak resident memory since the last ResetPeakRss (VmHWM).
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A payment of 1,00 on one point, through the server.
bool Pay(Fixture& f) {
  auto res = f.client->Post("/point/pay", f.session,
                            httplib::Params{{"csrf", f.csrf}, {"a", "2:241/100.12345"}, {"amount", "1,00"}});
  return res && res->status == 303;
}

enum class Before { kNothing, kForeignChange, kOwnChange };

void Ask(benchmark::State& state, const std::string& path, Before before) {
  Fixture& f = Shared();
  const std::string db = f.dir->path() + "/points.dat";
  size_t bytes = 0;
  ResetPeakRss();
  for (auto _ : state) {
    if (before == Before::kOwnChange) {
      state.PauseTiming();
      if (!Pay(f)) {
        state.SkipWithError("the payment failed");
        return;
      }
      state.ResumeTiming();
    }
    if (before == Before::kForeignChange) {
      state.PauseTiming();
      // A new modification time makes the server read the installation again.
      struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      utimensat(AT_FDCWD, db.c_str(), times, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state.ResumeTiming();
    }
    auto res = f.client->Get(path.c_str(), f.session);
    if (!res || res->status != 200) {
      state.SkipWithError(("request failed: " + path).c_str());
      return;
    }
    bytes += res->body.size();
  }
  state.counters["page_KiB"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_Overview(benchmark::State& s) { Ask(s, "/", Before::kNothing); }
void BM_PointsFirstPage(benchmark::State& s) { Ask(s, "/points", Before::kNothing); }
void BM_PointsLastPageByName(benchmark::State& s) {
  Ask(s, "/points?sort=name&desc=1&page=2000", Before::kNothing);
}
void BM_PointsSearch(benchmark::State& s) { Ask(s, "/points?q=point4711", Before::kNothing); }
void BM_PointsFilterDebtorsByBalance(benchmark::State& s) {
  Ask(s, "/points?debtors=1&fee=1&sort=balance", Before::kNothing);
}
void BM_PointPage(benchmark::State& s) { Ask(s, "/point?a=2:241/100.12345", Before::kNothing); }
void BM_OverviewCold(benchmark::State& s) { Ask(s, "/", Before::kForeignChange); }
void BM_OverviewAfterOwnChange(benchmark::State& s) { Ask(s, "/", Before::kOwnChange); }
void BM_PayPost(benchmark::State& state) {
  Fixture& f = Shared();
  ResetPeakRss();
  for (auto _ : state) {
    if (!Pay(f)) {
      state.SkipWithError("the payment failed");
      return;
    }
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsLastPageByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsFilterDebtorsByBalance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewCold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OverviewAfterOwnChange)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PayPost)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
