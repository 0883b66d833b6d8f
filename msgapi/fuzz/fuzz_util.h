// What the message-base fuzz targets share: a scratch directory, writing the
// fuzzed files, and the calls made on an area built from them.
#ifndef KVX_MSGAPI_FUZZ_UTIL_H_
#define KVX_MSGAPI_FUZZ_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/test_util.h"
#include "kvx_msgapi_io.h"

namespace kvx::msgapi::test {

// The first call also switches the syncs off: nothing here needs the disk.
inline const std::string& FuzzDir() {
  static std::string dir = [] {
    SetSyncEnabled(false);
    char tmpl[] = "/tmp/kvxfuzzXXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

inline void SaveBytes(const std::string& path, const uint8_t* p, size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(p), std::streamsize(n));
}

// Takes a 4-byte little-endian length off the front of the input (0 when
// the input is shorter), clipped to what remains.
inline size_t TakeLength(const uint8_t** data, size_t* size) {
  if (*size < 4) return 0;
  const uint8_t* d = *data;
  size_t n = d[0] | (d[1] << 8) | (d[2] << 16) | (size_t(d[3]) << 24);
  *data += 4;
  *size -= 4;
  return n < *size ? n : *size;
}

// Writes the .jhr, .jdt and .jdx files of a JAM base from a fuzz input (4-byte
// little-endian lengths of the .jhr and the .jdt part, the .jhr bytes, the
// .jdt bytes, the rest is the .jdx) and an empty .jlr; returns the base name.
inline std::string SaveJamInput(const uint8_t* data, size_t size) {
  size_t jhr_len = TakeLength(&data, &size);
  size_t jdt_len = TakeLength(&data, &size);
  if (jhr_len > size) jhr_len = size;
  if (jdt_len > size - jhr_len) jdt_len = size - jhr_len;
  std::string base = FuzzDir() + "/area";
  SaveBytes(base + ".jhr", data, jhr_len);
  SaveBytes(base + ".jdt", data + jhr_len, jdt_len);
  SaveBytes(base + ".jdx", data + jhr_len + jdt_len, size - jhr_len - jdt_len);
  SaveBytes(base + ".jlr", data, 0);
  return base;
}

// Reads the first messages whole, writes one, kills the first, reads the last.
inline void ExerciseArea(HAREA a) {
  uint32_t n = MsgNumMsg(a) < 64 ? MsgNumMsg(a) : 64;
  for (uint32_t i = 1; i <= n; ++i) {
    Stored s;
    ReadOne(a, i, &s);
  }
  WriteOne(a, SampleHeader(), "fuzz\r", "\x01PID: F 1");
  if (MsgNumMsg(a) > 0) MsgKillMsg(a, 1);
  if (MsgNumMsg(a) > 0) {
    Stored s;
    ReadOne(a, MsgNumMsg(a), &s);
  }
}

}  // namespace kvx::msgapi::test

#endif  // KVX_MSGAPI_FUZZ_UTIL_H_
