// kvx.log for people: each entry with its full date, the level mark and the
// text. An entry's stamp is "L DD Mon HH.MM.SS" (L is "!" for level 1, the
// errors, else blank) and carries no year: the years are counted back from
// the year of the last entry, one year less wherever the month goes back in
// time when read backwards.
//
// Contract: reading the log takes no lock and writes nothing; damaged lines
// are shown as they stand, never dropped.
#ifndef KVX_ADMIN_LOG_VIEW_H_
#define KVX_ADMIN_LOG_VIEW_H_

#include <string>
#include <string_view>
#include <vector>

namespace kvx {

struct LogEntry {
  int year = 0, month = 0, day = 0;  // 0: a line without a stamp
  std::string time;                  // "HH:MM:SS"
  bool error = false;                // the "!" mark (level 1)
  std::string text;                  // code page 850, as written
};

// Every line of the log; a line without a stamp keeps the date of the entry
// before it (year 0 when there is none).
std::vector<LogEntry> ParseLog(std::string_view bytes, int last_year);

struct LogFilter {
  int since = 0;     // YYYYMMDD: entries on or after that day; 0: all
  int level = 0;     // 1: only the entries marked as errors; 0 or more: all
};

// The entries that pass, one line each: "YYYY-MM-DD HH:MM:SS ! text" (code
// page 850, "  " instead of "! " for unmarked entries).
std::string FormatLog(const std::vector<LogEntry>& entries, const LogFilter& filter);

}  // namespace kvx

#endif  // KVX_ADMIN_LOG_VIEW_H_
