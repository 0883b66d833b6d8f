/*
 * Keeps the journal one step ahead of the netmail area. Between GuardLetters and UnguardLetters
 * the message base calls GuardWrite for a message about to be written; it takes the recipient and
 * the letter key from state->letter_in_hand, which a LetterInHand fills for its scope, and inserts
 * the row. IntendedLetterInArea compares such rows with the identities found in the area. A failed
 * insert goes to RecordsFailed, whose flag makes GuardWrite refuse the messages that follow.
 */
#include "letter_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "batch_journal.h"
#include "kvx_point_names.h"
#include "kvx_sql_statement.h"
#include "kvx_text.h"

namespace {

// Records the message about to be written; a non-zero result refuses it.
int GuardWrite(void* ctx, const XMSG* header, const unsigned char* control, uint32_t clen) {
  auto* state = static_cast<TBatchState*>(ctx);
  // Tested before the empty point, so after a failure answers to requests are refused as well.
  if (state->records_failed) return 1;
  const TBatchState::LetterInHand& hand = state->letter_in_hand;
  if (hand.point.empty()) return 0;  // no day's letter (an answer to a request)
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr) return 1;  // RunJournal stopped the letters
  const std::string letter = hand.letter_of ? hand.letter_of(*header) : hand.letter;
  const std::string identity = LetterIdentity(
      *header, std::string_view(reinterpret_cast<const char*>(control), control ? clen : 0));
  kvx::SqlStatement q(journal->db(),
                      "INSERT INTO letter_intents (day, job, point, letter, identity, time)"
                      " VALUES (?1, ?2, ?3, ?4, ?5,"
                      " kvx_now())");
  if (q.Text(1, state->letter_day).Text(2, state->job_name).Text(3, hand.point).Text(4, letter)
          .Text(5, identity).Step() != SQLITE_DONE) {
    RecordsFailed(state, q.error());
    return 1;
  }
  return 0;
}

}  // namespace

void GuardLetters(TBatchState* state, HAREA area) {
  // Set in a preview too, because IntendedLetterInArea searches the area through it; only the
  // write guard is left out there.
  state->job_area = area;
  state->area_identities.clear();
  state->area_identities_read = false;
  if (!state->journal_read_only) MsgSetWriteGuard(area, GuardWrite, state);
}

void UnguardLetters(TBatchState* state) {
  // Uses the area's handle, so this has to run before MsgCloseArea, as in CloseNetmail.
  if (state->job_area != nullptr && !state->journal_read_only)
    MsgSetWriteGuard(state->job_area, nullptr, nullptr);
  state->job_area = nullptr;
  state->area_identities.clear();
  state->area_identities_read = false;
}

LetterInHand::LetterInHand(TBatchState* state, std::string point, std::string letter)
    : state_(state) {
  // The state has one slot, not a stack: a second LetterInHand replaces the first, and its
  // destructor empties the slot for both.
  state->letter_in_hand = {std::move(point), std::move(letter), nullptr};
}

LetterInHand::LetterInHand(TBatchState* state, std::string point,
                           std::function<std::string(const XMSG&)> letter_of)
    : state_(state) {
  state->letter_in_hand = {std::move(point), std::string(), std::move(letter_of)};
}

LetterInHand::~LetterInHand() { state_->letter_in_hand = {}; }

void RecordsFailed(TBatchState* state, const std::string& error) {
  if (state->records_failed) return;
  state->records_failed = true;
  const std::string text = "Journal nicht geschrieben: " + error +
                           " - keine weiteren Briefe in diesem Lauf";
  kvx::Say("\n%s\n", text.c_str());
  if (state->log) state->log->Write(text.c_str(), 1);
  // The callback is moved out and the member emptied before the call, so it cannot be run a second
  // time from here.
  if (state->release_reserve) {
    std::function<void()> release = std::move(state->release_reserve);
    state->release_reserve = nullptr;
    release();
  }
}

bool IntendedLetterInArea(TBatchState* state, const std::string& point, const std::string& letter,
                          const std::string& since) {
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr || state->job_area == nullptr) return false;
  kvx::SqlStatement q(journal->db(),
                      "SELECT identity FROM letter_intents"
                      " WHERE point = ?1 AND letter = ?2 AND (day = ?3 OR day > ?4)");
  q.Text(1, point).Text(2, letter).Text(3, state->letter_day).Text(4, since);
  std::vector<std::string> wanted;
  while (q.Step() == SQLITE_ROW) wanted.push_back(q.ColText(0));
  // Without a candidate in the journal the walk over the whole area is saved.
  if (wanted.empty()) return false;
  if (!state->area_identities_read) {
    // Once per job: every message's header and control lines.
    kvx::ForEachLetterIdentity(state->job_area,
                               [state](uint32_t, const XMSG&, const std::string& identity) {
                                 state->area_identities.push_back(identity);
                               });
    // The binary_search below needs the list in this order.
    std::sort(state->area_identities.begin(), state->area_identities.end());
    state->area_identities_read = true;
  }
  return std::any_of(wanted.begin(), wanted.end(), [state](const std::string& id) {
    return std::binary_search(state->area_identities.begin(), state->area_identities.end(), id);
  });
}
