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
//
// "LoginWithStalledClients" asks for the login page while 200 connections
// of the same address stay silent and 50 send one header line a second;
// "HugeMessagePage" and "HugeMessageText" show and download a netmail of
// 64 MiB of text.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "kvx_admin/install.h"
#include "kvx_testing.h"
#include "kvx_text.h"
#include "kvx_admin/store.h"
#include "web_app.h"
#include "web_listen.h"
#include "web_server.h"

namespace {

constexpr size_t kPoints = 100000;

struct Fixture {
  std::unique_ptr<kvx::testing::TempDir> dir;
  kvx::web::GuardedServer server;
  std::unique_ptr<kvx::web::WebApp> app;
  int port = 0;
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
    app->SetNextRunProgram(std::string(KVX_BIN_DIR) + "/kvx");
    app->Mount(&server);
    port = server.bind_to_any_port("127.0.0.1");
    app->SetHostNames(kvx::web::OwnHostNames("127.0.0.1", port, {}));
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

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_LoginWithStalledClients(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<int> idle, slow;
  for (int k = 0; k < 200; ++k) idle.push_back(Connect(f.port));
  for (int k = 0; k < 50; ++k) {
    slow.push_back(Connect(f.port));
    ::send(slow.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  httplib::Client client("127.0.0.1", f.port);
  double worst = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/login");
    worst = std::max(worst, std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - start).count());
    if (!res || res->status != 200) {
      state.SkipWithError("the login page failed");
      break;
    }
  }
  done = true;
  trickle.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  state.counters["worst_ms"] = worst;
}

// A 64 MiB netmail in the *.MSG area, once.
const std::string& HugeMessage(Fixture& f) {
  static const std::string number = [&] {
    kvx::Store store;
    std::string error;
    if (!kvx::LoadSetupOnly(f.dir->path(), &store, &error)) throw std::runtime_error(error);
    std::ofstream out(kvx::FieldString(store.setup.netmail_path) + "/9000.msg", std::ios::binary);
    char header[190] = {};
    std::strcpy(header, "Sender");
    std::strcpy(header + 36, "Empfaenger");
    std::strcpy(header + 72, "Riesig");
    std::strcpy(header + 144, "01 Dec 26  10:00:00");
    out.write(header, sizeof header);
    const std::string line = std::string(79, 'x') + "\r";
    for (size_t k = 0; k < 64 * 1024 * 1024 / line.size(); ++k) out << line;
    out << '\0';
    return std::string("9000");
  }();
  return number;
}

void BM_HugeMessagePage(benchmark::State& s) {
  Ask(s, "/letter?n=" + HugeMessage(Shared()), Before::kNothing);
}

void BM_HugeMessageText(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string path = "/letter/text?n=" + HugeMessage(f);
  ResetPeakRss();
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = f.client->Get(path.c_str(), f.session, [&](const char*, size_t n) {
      bytes += n;
      return true;
    });
    if (!res || res->status != 200) {
      state.SkipWithError("the download failed");
      return;
    }
  }
  state.counters["MiB"] = static_cast<double>(bytes) / 1024.0 / 1024.0 / static_cast<double>(state.iterations());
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
BENCHMARK(BM_LoginWithStalledClients)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_HugeMessagePage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HugeMessageText)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
