// Feeds arbitrary bytes to the loaders of setup.dat, setup.net and the point
// database (with the fee deduction that loading runs), then saves the point
// database again. The first input byte picks the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "batch_state.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "records_io.h"

namespace {

std::string ScratchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kvxfuzz.XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 3;
  ++data;
  --size;
  const std::string dir = ScratchDir();
  TBatchState state;
  state.install_dir = dir;
  switch (which) {
    case 0: {  // setup.dat; the log switch is cleared so no file is created elsewhere
      std::string bytes(reinterpret_cast<const char*>(data), size);
      if (bytes.size() > offsetof(_TGlobsetup, log_on) + 4)
        std::memset(&bytes[offsetof(_TGlobsetup, log_on)], 0, 4);
      Put(dir + "/setup.dat", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      unlink((dir + "/setup.net").c_str());
      LoadSetup(&state, dir + "/setup.dat");
      break;
    }
    case 1:  // setup.net
      Put(dir + "/setup.net", data, size);
      LoadNets(&state);
      break;
    case 2: {  // the point database, with a deduction of up to 255 months either way
      if (size < 1) return 0;
      int months = static_cast<int8_t>(data[0]);
      ++data;
      --size;
      const kvx::LocalTime now = kvx::Now();
      int month0 = now.year * 12 + (now.month - 1) - months;
      state.fee_month = static_cast<uint8_t>(month0 % 12 + 1);
      state.fee_year = static_cast<uint16_t>(month0 / 12);
      const std::string db = dir + "/points.dat";
      kvx::SetField(state.db_path, db);
      Put(db, data, size);
      if (LoadPoints(&state) == LoadResult::kOk) SavePoints(&state);
      break;
    }
  }
  ReleaseState(&state);
  return 0;
}
