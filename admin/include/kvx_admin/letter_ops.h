// One template letter to one point, as `kvx send` and the web
// administration write it and show it beforehand; and the letters of an
// undone change, looked up (and the unsent ones deleted) in the area.
//
// Contract: the caller holds the edit locks; writing opens and locks the
// netmail area for the one letter. Refusals (unknown template, a point the
// letter cannot go to) return false with kExitRefused and a message, an area
// that cannot be opened or written kExitFailed; a preview writes nothing.
#ifndef KVX_ADMIN_LETTER_OPS_H_
#define KVX_ADMIN_LETTER_OPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kvx_areaview.h"
#include "kvx_undo.h"
#include "kvx_admin/store.h"

namespace kvx {

// Writes the letter of template file `path` to point `i` into the setup's
// netmail area through the library's composition. The caller holds the
// running flag. False with `code` (kExitRefused, kExitFailed) and a message;
// nothing was written then.
bool WriteLetter(Store* store, size_t i, const std::string& path, int* code, std::string* error);

// The letter exactly as WriteLetter would write it: written into a scratch
// area of the setup's kind and read back from there, with the options to
// show it. The installation is not touched.
bool PreviewLetter(const Store& store, size_t i, const std::string& path, Message* message,
                   AreaViewOptions* view, int* code, std::string* error);

// A letter that an undone change wrote, as the netmail area holds it now.
struct LetterNow {
  enum class State { kUnsent, kSent, kGone, kDeleted };
  UndoLetter letter;
  State state = State::kGone;
  uint32_t number = 0;  // as kvx area list shows it; 0 when it is not there
};

// Looks `letters` up in the setup's netmail area by their identity, under
// the area's lock (the caller holds the edit locks); with `delete_unsent`
// deletes those that are there and not yet sent (Sent not set). `now` gets
// one entry per letter, in order, with the addressee as the area holds it. False with kExitFailed and a message when
// the area cannot be opened or a deletion fails; `now` then says which were
// deleted before it.
bool LettersInArea(Store* store, const std::vector<UndoLetter>& letters, bool delete_unsent,
                   std::vector<LetterNow>* now, int* code, std::string* error);

}  // namespace kvx

#endif  // KVX_ADMIN_LETTER_OPS_H_
