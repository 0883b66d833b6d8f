// The words for the dunning stages, the same in every listing, statistic and
// chart of kvx.
//
// Contract: plain words; no lock, no file.
#ifndef KVX_ADMIN_STAGES_H_
#define KVX_ADMIN_STAGES_H_

#include <cstdint>

#include "kvx_i18n.h"

namespace kvx {

// Stage 0 "no reminder", 1 "first reminder", 2 "second reminder", 3
// "passive"; any other value "unknown stage". The English word, as the JSON
// documents carry it; _(StageName(s)) is the word in the sysop's language.
inline const char* StageName(int32_t status) {
  static const char* const kNames[] = {N_("no reminder"), N_("first reminder"),
                                       N_("second reminder"), N_("passive")};
  return status >= 0 && status <= 3 ? kNames[status] : N_("unknown stage");
}

}  // namespace kvx

#endif  // KVX_ADMIN_STAGES_H_
