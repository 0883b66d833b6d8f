/*
 * Builds a stable text identity for a netmail request and keeps it in the run's journal, so that a
 * later run can recognise the request. RequestIdentity works on the header, control information
 * and text; ReadRequestIdentity first fetches these from the message base. The lookup and the note
 * must get the same area and identity text, since the query matches both exactly. The scan marks
 * use the same journal, which RunJournal opens on first use, and compare headers by fingerprint.
 * Stored identities and fingerprints depend on the formats here, so a changed format no longer
 * matches the rows already written.
 */
#include "answered_requests.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "batch_journal.h"
#include "kvx_platform.h"
#include "kvx_sql_statement.h"
#include "kvx_text.h"

namespace {

// Requests are small; a text beyond this is hashed only up to here.
constexpr uint32_t kMaxHashedText = 1 << 20;
// Control information past 65536 bytes is not read, so a MSGID line beyond that is not seen and
// the request gets its hashed identity.
constexpr uint32_t kMaxControl = 1 << 16;

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. The
// loop variable must stay unsigned, or bytes from 0x80 up would be sign-extended and change the
// hash. Empty input gives the start value.
uint64_t Fnv1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The point is written even when it is 0, as in "2:240/100.0", so a node and its points stay
// distinct.
std::string AddressText(const NETADDR& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return text;
}

// The value of the control line "\x01MSGID: ..." (empty when there is none).
std::string MsgidOf(std::string_view control) {
  std::string_view value = MsgCtrlValue(control, "MSGID:");
  value = value.substr(0, value.find('\n'));
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value.substr(0, 100));
}

void Report(TBatchState* state, const std::string& text) {
  kvx::Say("%s\n", text.c_str());
  if (state->log) state->log->Write(text.c_str(), 1);
}

// The message's date stamp and a hash of `bytes`: "ddddtttt hhhhhhhhhhhhhhhh".
std::string StampAndHash(const XMSG& header, std::string_view bytes) {
  // The date and time are copied out as raw 16-bit values. A date of 0x5863 and a time of 0x4a20
  // give "58634a20" before the hash.
  uint16_t date = 0, time = 0;
  std::memcpy(&date, &header.date_written.date, sizeof date);
  std::memcpy(&time, &header.date_written.time, sizeof time);
  char out[48];
  std::snprintf(out, sizeof out, "%04x%04x %016llx", date, time,
                static_cast<unsigned long long>(Fnv1a(bytes)));
  return out;
}

}  // namespace

// With a MSGID the text, date and subject play no part: "2:240/100.7 MSGID " and the value.
// Without one, an edited text gives another identity.
std::string RequestIdentity(const XMSG& header, std::string_view control, std::string_view text) {
  std::string id = AddressText(header.orig);
  const std::string msgid = MsgidOf(control);
  if (!msgid.empty()) return id + " MSGID " + msgid;
  return id + " " + StampAndHash(header, text) + " " + std::string(kvx::FieldText(header.subj));
}

bool ReadRequestIdentity(HMSG msg, const XMSG& header, std::string* identity) {
  const uint32_t clen = std::min<uint32_t>(MsgGetCtrlLen(msg), kMaxControl);
  const uint32_t tlen = std::min<uint32_t>(MsgGetTextLen(msg), kMaxHashedText);
  // The extra byte keeps the buffers non-empty for a zero length, and both start zero-filled.
  std::vector<unsigned char> control(clen + 1), text(tlen + 1);
  const uint32_t got = MsgReadMsg(msg, nullptr, 0, tlen, text.data(), clen, control.data());
  if (got == UINT32_MAX) return false;
  // The control information ends at its first NUL, the text at the count the read returned.
  const std::string_view ctrl(reinterpret_cast<const char*>(control.data()), clen);
  *identity = RequestIdentity(header, ctrl.substr(0, ctrl.find('\0')),
                              std::string_view(reinterpret_cast<const char*>(text.data()), got));
  return true;
}

AnsweredState RequestAnsweredBefore(TBatchState* state, const std::string& area,
                                    const std::string& identity) {
  kvx::Journal* journal = RunJournal(state);
  // A preview of an installation without a journal: nothing answered yet.
  if (journal == nullptr) return state->journal_read_only ? AnsweredState::kNew : AnsweredState::kUnknown;
  kvx::SqlStatement q(journal->db(),
                      "SELECT 1 FROM answered_requests WHERE area = ?1 AND identity = ?2");
  q.Text(1, area).Text(2, identity);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) return AnsweredState::kAnswered;
  if (rc == SQLITE_DONE) return AnsweredState::kNew;
  Report(state, "Journal nicht lesbar: " + q.error());
  return AnsweredState::kUnknown;
}

bool NoteRequestAnswered(TBatchState* state, const std::string& area, uint32_t number,
                         const std::string& identity, const std::string& answer) {
  if (state->journal_read_only) return true;
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr) return false;
  kvx::SqlStatement q(journal->db(),
                      "INSERT OR REPLACE INTO answered_requests (area, identity, number, answer, time)"
                      " VALUES (?1, ?2, ?3, ?4, kvx_now())");
  q.Text(1, area).Text(2, identity).Int(3, number).Text(4, answer);
  if (q.Step() == SQLITE_DONE) return true;
  Report(state, "Journal nicht geschrieben: " + q.error());
  return false;
}

std::string HeaderFingerprint(const XMSG& header) {
  std::string bytes = AddressText(header.orig) + '>' + AddressText(header.dest);
  // The NUL after each field keeps "ab", "c" apart from "a", "bc".
  for (std::string_view field : {kvx::FieldText(header.from), kvx::FieldText(header.to),
                                 kvx::FieldText(header.subj)})
    bytes.append(field).push_back('\0');
  return StampAndHash(header, bytes);
}

bool LoadScanMark(TBatchState* state, const std::string& area, ScanMark* mark) {
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr) return false;
  kvx::SqlStatement q(journal->db(),
                      "SELECT uid, header, next_uid FROM request_scan_marks WHERE area = ?1");
  q.Text(1, area);
  // No row and a failed read look alike here, and `mark` stays untouched.
  if (q.Step() != SQLITE_ROW) return false;
  mark->uid = UMSGID(q.ColInt(0));
  mark->header = q.ColText(1);
  mark->next_uid = UMSGID(q.ColInt(2));
  return true;
}

void SaveScanMark(TBatchState* state, const std::string& area, const ScanMark& mark) {
  if (state->journal_read_only) return;
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr) return;
  kvx::SqlStatement q(journal->db(),
                      "INSERT OR REPLACE INTO request_scan_marks (area, uid, header, next_uid, time)"
                      " VALUES (?1, ?2, ?3, ?4, kvx_now())");
  q.Text(1, area).Int(2, int64_t(mark.uid)).Text(3, mark.header).Int(4, int64_t(mark.next_uid));
  if (q.Step() != SQLITE_DONE) Report(state, "Journal nicht geschrieben: " + q.error());
}
