// One template letter to one point, as `kvx send` and the web
// administration write it and show it beforehand.
//
// Contract: the caller holds the edit locks; writing opens and locks the
// netmail area for the one letter. Refusals (unknown template, a point the
// letter cannot go to) return false with kExitRefused and a message, an area
// that cannot be opened or written kExitFailed; a preview writes nothing.
#ifndef KVX_ADMIN_LETTER_OPS_H_
#define KVX_ADMIN_LETTER_OPS_H_

#include <string>

#include "kvx_areaview.h"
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

}  // namespace kvx

#endif  // KVX_ADMIN_LETTER_OPS_H_
