// The words for the kinds of the journal's entries, as a person reads them
// in a listing or on a page.
//
// Contract: plain words; no lock, no file. The journal and its JSON keep
// the stored word ("payment"); JournalKindWord gives it in the sysop's (or
// the page's) language, and an unknown kind as it is stored.
#ifndef KVX_ADMIN_JOURNAL_WORDS_H_
#define KVX_ADMIN_JOURNAL_WORDS_H_

#include <string>

#include "kvx_i18n.h"
#include "kvx_journal.h"

namespace kvx {

inline std::string JournalKindWord(const std::string& kind) {
  using namespace journal_kind;
  struct Word {
    const char* kind;
    const char* word;
  };
  static const Word kWords[] = {
      {kPayment, N_("payment")},   {kReversal, N_("reversal")},     {kDeduction, N_("deduction")},
      {kReminder, N_("reminder")}, {kPassive, N_("passive")},       {kActivation, N_("activation")},
      {kAdd, N_("add")},           {kSet, N_("set")},               {kDelete, N_("delete")},
      {kImport, N_("import")},     {kUndo, N_("undo")},
  };
  for (const Word& w : kWords) {
    if (kind == w.kind) return _(w.word);
  }
  return kind;
}

}  // namespace kvx

#endif  // KVX_ADMIN_JOURNAL_WORDS_H_
