/*
 * Turns the bytes of a log into entries with date, time, error mark and text, and prints them
 * filtered by day and level. Stamps carry no year, so ParseLog first reads all lines, then works
 * out the years from the newest entry backwards, and last hands each date down to the unstamped
 * lines after it. FormatLog's day filter depends on those filled-in dates.
 */
#include "kvx_admin/log_view.h"

#include <cstdio>

namespace kvx {
namespace {

// The log's month names (German: "Mai").
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "Mai", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The length is tested first, so a short line is never read past its end; *value is set only on
// success.
bool Digits(std::string_view s, size_t at, int* value) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
    return false;
  *value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// "L DD Mon HH.MM.SS KVX text": false when the line has no stamp.
bool ParseStamp(std::string_view line, LogEntry* e) {
  constexpr size_t kStamp = 17;  // "L DD Mon HH.MM.SS"
  if (line.size() < kStamp || (line[0] != '!' && line[0] != ' ') || line[1] != ' ' ||
      line[4] != ' ' || line[8] != ' ' || line[11] != '.' || line[14] != '.')
    return false;
  int day = 0, hour = 0, minute = 0, second = 0, month = 0;
  if (!Digits(line, 2, &day) || !Digits(line, 9, &hour) || !Digits(line, 12, &minute) ||
      !Digits(line, 15, &second))
    return false;
  // The match is exact, capitals included. Month 0 means no match, and in an entry it marks a line
  // without a stamp.
  for (int m = 0; m < 12; ++m)
    if (line.substr(5, 3) == kMonths[m]) month = m + 1;
  if (month == 0 || day < 1 || day > 31) return false;
  // The entry is written only after all checks, so a refused line leaves it untouched for ParseLog
  // to fill with the whole line.
  e->month = month;
  e->day = day;
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", hour, minute, second);
  e->time = time;
  e->error = line[0] == '!';
  std::string_view text = line.substr(kStamp);
  // Without the KVX mark just one blank goes, so deeper indentation survives.
  if (text.substr(0, 5) == " KVX ") text.remove_prefix(5);
  else if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
  e->text = std::string(text);
  return true;
}

}  // namespace

std::vector<LogEntry> ParseLog(std::string_view bytes, int last_year) {
  std::vector<LogEntry> entries;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // A last line without a newline uses up the rest, which ends the loop.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LogEntry e;
    if (!ParseStamp(line, &e)) e.text = std::string(line);
    entries.push_back(std::move(e));
  }
  // Years from the end backwards.
  int year = last_year, later_month = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->month == 0) continue;
    // A month greater than the one after it means a year ended between them: with last_year 2024,
    // the months Nov, Dec, Jan get 2023, 2023, 2024.
    if (later_month != 0 && it->month > later_month) --year;
    later_month = it->month;
    it->year = year;
  }
  // Lines without a stamp take the date of the entry before them.
  const LogEntry* last = nullptr;
  // Unstamped lines before the first stamp have nothing to inherit and keep month 0.
  for (LogEntry& e : entries) {
    if (e.month != 0) {
      last = &e;
    } else if (last != nullptr) {
      e.year = last->year;
      e.month = last->month;
      e.day = last->day;
      e.time = last->time;
      e.error = last->error;
    }
  }
  return entries;
}

std::string FormatLog(const std::vector<LogEntry>& entries, const LogFilter& filter) {
  std::string out;
  for (const LogEntry& e : entries) {
    // 5 March 2024 becomes 20240305, so comparing numbers compares dates.
    if (filter.since != 0 && (e.year * 10000 + e.month * 100 + e.day) < filter.since) continue;
    if (filter.level == 1 && !e.error) continue;
    char date[32];
    // 19 blanks are as wide as "2024-03-05 14:03:59", which keeps the text column aligned.
    if (e.month == 0)
      std::snprintf(date, sizeof date, "%-19s", "");
    else
      std::snprintf(date, sizeof date, "%04d-%02d-%02d %s", e.year, e.month, e.day,
                    e.time.c_str());
    out += date;
    out += e.error ? " ! " : "   ";
    out += e.text;
    out += '\n';
  }
  return out;
}

}  // namespace kvx
