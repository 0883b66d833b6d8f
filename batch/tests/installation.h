// A small installation in a scratch directory for whole-program tests of
// kvx_com: setup.dat, setup.net, the point database and an empty *.MSG
// netmail directory, written byte for byte by the test itself.
#ifndef KVX_BATCH_TESTS_INSTALLATION_H_
#define KVX_BATCH_TESTS_INSTALLATION_H_

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvx_records.h"
#include "kvx_testing.h"

namespace kvx::testing {

inline const char kToday[] = "2026-12-16 10:00:00";

inline std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

class Installation {
 public:
  Installation() {
    std::memset(&setup, 0, sizeof setup);
    Put(setup.version, "1.2");
    Put(setup.mailaka, "2:240/100");
    Put(setup.firstname, "Hans");
    Put(setup.name, "Muster");
    Put(setup.db_path, dir / "points.dat");
    Put(setup.log_path, dir / "kvx.log");
    Put(setup.netmail_path, dir / "netmail");
    setup.netmail_is_msg = 1;
    setup.fee_month = 12;  // no deduction due in December 2026
    setup.fee_year = 2026;
    mkdir((dir / "netmail").c_str(), 0755);
  }

  static _TPointstruct Point(const std::string& first, const std::string& last, const std::string& aka) {
    _TPointstruct p;
    std::memset(&p, 0, sizeof p);
    Put(p.firstname, first);
    Put(p.name, last);
    Put(p.mailaka, aka);
    Put(p.account, "0,00");
    Put(p.fee, "0,00");
    return p;
  }

  std::string SetupBytes() const { return Bytes(&setup, sizeof setup); }
  std::string PointBytes() const {
    std::string b("1.2\0\0\0\0\0\0\0", 10);
    b += Bytes(&db_header_value, 4);
    for (const auto& p : points) b += Bytes(&p, sizeof p);
    return b;
  }

  // Writes setup.dat and the point database (and setup.net when nets is set).
  void Write() const {
    WriteFile(dir / "setup.dat", SetupBytes());
    WriteFile(dir / "points.dat", PointBytes());
    if (!nets.empty()) {
      std::string b("1.2\0\0\0\0\0\0\0", 10);
      for (const auto& n : nets) b += Bytes(&n, sizeof n);
      WriteFile(dir / "setup.net", b);
    }
  }

  RunResult RunBatch(std::vector<std::string> args = {}, RunOptions opt = {}) const {
    if (opt.faketime.empty()) opt.faketime = kToday;
    opt.env["KVX_PATH"] = dir.path();
    std::vector<std::string> argv{BinDir() + "/kvx_com"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, opt);
  }

  // kvx on this installation (--dir; KVX_PATH unset).
  RunResult RunKvx(std::vector<std::string> args, RunOptions opt = {}) const {
    opt.unset.push_back("KVX_PATH");
    std::vector<std::string> argv{BinDir() + "/kvx", "--dir", dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, opt);
  }

  TempDir dir;
  _TGlobsetup setup;
  std::vector<_TPointstruct> points;
  std::vector<_TNet> nets;
  uint32_t db_header_value = 0x11223344;
};

}  // namespace kvx::testing

#endif
