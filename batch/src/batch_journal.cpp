#include "batch_journal.h"

#include "kvx_platform.h"

void NoteChanges(TBatchState* state, const _TPointstruct& before, const _TPointstruct& after,
                 std::string_view kind) {
  for (kvx::JournalEvent& e : kvx::PointChanges(&before, &after, kind, kBatchSource)) {
    state->journal_events.push_back(std::move(e));
  }
}

void WriteJournal(TBatchState* state) {
  if (state->journal_events.empty()) return;
  kvx::Journal journal;
  std::string error;
  if (!journal.Open(kvx::Journal::PathIn(state->install_dir), &error) ||
      !journal.Record(&state->journal_events, &error)) {
    const std::string text = "Journal nicht geschrieben: " + error;
    kvx::Say("%s\n", text.c_str());
    if (state->log) state->log->Write(text.c_str(), 1);
  }
  state->journal_events.clear();
}
