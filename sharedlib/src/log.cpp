// The log file: one stamped line per entry, appended.
#include <cstdio>
#include <cstring>

#include "kvx_platform.h"
#include "kvxsub.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "Mai", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr size_t kLineSize = 300;   // one entry including its NUL
constexpr size_t kStampSize = 17;
constexpr size_t kMaxText = 276;    // 17 + " KVX " + 276 + "\n" + NUL = 300

// The entry buffer, shared by Write and WriteInt (the library is not re-entrant).
char g_line[kLineSize];

// Writes one entry and hands it to the kernel at once, so that the lines
// before a crash are in the file.
int Put(FILE* stream, const char* line, size_t len) {
  const bool ok = std::fwrite(line, len, 1, stream) == 1;
  return std::fflush(stream) == 0 && ok ? 1 : 0;
}

}  // namespace

TLog::TLog(const char* path) : stream_(nullptr) {
  std::memset(path_, 0, sizeof path_);
  if (path) std::strncpy(path_, path, sizeof path_ - 1);
}

FILE* TLog::Open() {
  if (stream_) return stream_;
  // The log is written with LF line ends; its bytes are code page 850. The
  // descriptor is closed on exec, so programs we start cannot write to it.
  stream_ = std::fopen(path_, "ae");
  // A log that root opens stays the installation's (its directory's owner).
  if (stream_) kvx::GiveToOwnerOf(fileno(stream_), kvx::DirectoryOf(path_));
  if (stream_) Write("---------------------------------------------------------", 0);
  return stream_;
}

int TLog::Close() {
  if (!stream_) return 0;
  int rc = std::fclose(stream_);
  stream_ = nullptr;  // a second Close, or a Write after it, must not touch a freed stream
  return rc;
}

void TLog::GetTime(char* buffer, char level) {
  kvx::LocalTime t = kvx::Now();
  const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "???";
  std::snprintf(buffer, kStampSize + 1, "%c %02u %s %02u.%02u.%02u", level == 1 ? '!' : ' ',
                static_cast<unsigned>(t.day) % 100u, month, static_cast<unsigned>(t.hour) % 100u,
                static_cast<unsigned>(t.minute) % 100u, static_cast<unsigned>(t.second) % 100u);
}

int TLog::Write(const char* text, char level) {
  if (!stream_) return 0;
  GetTime(g_line, level);
  std::snprintf(g_line + kStampSize, kLineSize - kStampSize, " KVX %.*s\n",
                static_cast<int>(kMaxText), text ? text : "");
  size_t len = std::strlen(g_line);
  if (g_line[len - 1] != '\n') g_line[len - 1] = '\n';  // cannot happen; keeps one line an entry
  return Put(stream_, g_line, len);
}

int TLog::WriteInt(const char* text, int value, char level) {
  if (!stream_) return 0;
  (void)level;  // an integer entry is never marked
  GetTime(g_line, 0);
  // " KVX " + text + " : " + value + "\n": the value always survives, the text is cut.
  char number[16];
  int nlen = std::snprintf(number, sizeof number, "%i", value);
  int room = static_cast<int>(kLineSize - kStampSize) - 5 - 3 - nlen - 2;
  std::snprintf(g_line + kStampSize, kLineSize - kStampSize, " KVX %.*s : %s\n", room,
                text ? text : "", number);
  return Put(stream_, g_line, std::strlen(g_line));
}
