// kvxsub: the routines that the batch program and the node's interactive
// program share. Everything declared here is exported from libkvxsub.so by
// name (see kvxsub.map); nothing else is.
//
// The routines are not re-entrant: texts they return live in buffers of the
// library that the next call of the same routine overwrites. Call them from
// one thread at a time.
#ifndef KVX_SHAREDLIB_KVXSUB_H_
#define KVX_SHAREDLIB_KVXSUB_H_

#include <stdint.h>
#include <stdio.h>

#include "kvx_address.h"
#include "kvx_lists.h"
#include "kvx_records.h"

#define KVX_PRG_SMALL "KVX"
#define KVX_PRG_LARGE "Korvex"
#define KVX_PRG_VERSION "1.3"

// ---------------------------------------------------------------------------
// The log file. One line per entry:
//   "%c %02d %s %02d.%02d.%02d" (mark, day, month, h, m, s) + " KVX " + text
// The mark is "!" for level 1 and a blank otherwise. Levels: 0 plain, 1 error,
// 2/3 an item done, 4 a job's heading or summary, 5 a job's end.
class TLog {
 public:
  // Copies at most 255 characters of `path`; opens nothing.
  explicit TLog(const char* path);
  // Opens the file for appending (created when missing) and writes the
  // separator entry. Returns the stream, or null when the file cannot be
  // opened; Write, WriteInt and Close are harmless on a log that is not open.
  FILE* Open();
  // Closes the stream; returns 0 on success (also when nothing was open).
  int Close();
  // Writes one entry; texts longer than 276 characters are cut. Returns the
  // number of lines written (1, or 0 when the log is not open).
  int Write(const char* text, char level);
  // Writes "<stamp> KVX <text> : <value>"; the mark is always a blank.
  int WriteInt(const char* text, int value, char level);
  // Writes the 17-character stamp for `level` and a NUL into `buffer` (>= 18).
  void GetTime(char* buffer, char level);

 private:
  char path_[256];
  FILE* stream_;
};

extern "C" {

// ---------------------------------------------------------------------------
// Addresses. Reads a FidoNet address text into `address`; parts the text does
// not give keep the caller's values. With `all` non-zero the words "All" and
// "World" give KVX_ADDR_ALL.
void ParseNNN(const char* text, _netaddr* address, uint16_t all);

// ---------------------------------------------------------------------------
// Money texts and small utilities.
// These three give the same results in every numeric locale of the host
// program; computations with amounts use kvx::Money (kvx_money.h).
// "%.2f" with a decimal comma. Returns a library buffer, overwritten by the
// next call.
char* dtoa(double value);
// Reads a money text (comma or full stop as decimal separator, decimal
// digits only); a text that is no number, or a number beyond the range of a
// double, reads as 0. At most 31 characters of the text are looked at.
double atod(const char* text);
// text := dtoa(atod(text)); `text` must have room for the result. The money
// fields of the records (16 bytes) always do for amounts below 10^12.
void format(char* text);
// The zone of the setup's own address (`mailaka`).
int dll_GetDefaultZone(_TGlobsetup* setup);
// Eight random letters "A".."Z" from the kernel's random source.
char* dll_RandomPW(void);

}  // extern "C"

// ---------------------------------------------------------------------------
// Letters, fee accounting, robot requests and the uplink lookup.
// KVXSUB-MORE-INCLUDES (one #include per line below this marker)
#include "kvx_letters.h"

#endif  // KVX_SHAREDLIB_KVXSUB_H_
