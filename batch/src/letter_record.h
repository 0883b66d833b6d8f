// The day's letters are on record before they are written: while a job has
// the netmail area open, every new message of a day's letter is recorded in
// the journal (table letter_intents: day, job, recipient, letter, and the
// identity it has in the area) before the area takes its bytes. When that
// record cannot be written the message is refused, and no further letter is
// written in the run. A later run that finds such a record without the note
// that the letter was written looks for the letter in the area by its
// identity, and writes it only when it is not there.
#ifndef KVX_BATCH_LETTER_RECORD_H_
#define KVX_BATCH_LETTER_RECORD_H_

#include <string>
#include <string_view>

#include "batch_state.h"
#include "kvx_letter_identity.h"

// Puts the job's open area under the record keeping (not in a preview,
// which records nothing), and takes it off again before the area closes.
void GuardLetters(TBatchState* state, HAREA area);
void UnguardLetters(TBatchState* state);

// The letter that the next messages belong to, for its lifetime.
class LetterInHand {
 public:
  LetterInHand(TBatchState* state, std::string point, std::string letter);
  // A robot request: the letter's key is made from each message's header.
  LetterInHand(TBatchState* state, std::string point,
               std::function<std::string(const XMSG&)> letter_of);
  ~LetterInHand();
  LetterInHand(const LetterInHand&) = delete;
  LetterInHand& operator=(const LetterInHand&) = delete;

 private:
  TBatchState* state_;
};

// The journal could not record the run's letters: says so (console, log
// level 1) once, gives back the room kept for the run's records, and stops
// the letters of the run.
void RecordsFailed(TBatchState* state, const std::string& error);

using kvx::LetterIdentity;

// Whether a letter that a run recorded as about to be written (`letter` to
// `point`, on the day being recorded or after `since`, as LetterSince) is in
// the job's area.
bool IntendedLetterInArea(TBatchState* state, const std::string& point, const std::string& letter,
                          const std::string& since);

#endif  // KVX_BATCH_LETTER_RECORD_H_
