// Seeing letters before they go: a netmail area in a scratch directory that
// the real letter code writes into, and the reading back of what it wrote.
#ifndef KVX_TOOLS_PREVIEW_H_
#define KVX_TOOLS_PREVIEW_H_

#include <string>

#include "kvx_areaview.h"
#include "kvx_records.h"

namespace kvx {

// How kvx shows the setup's netmail area: its kind, the console's character
// set and the node's zone for *.MSG addresses.
AreaViewOptions ViewOptions(const _TGlobsetup& setup);

// A netmail area of the setup's kind (*.MSG directory or Squish base) in a
// new scratch directory, removed with the object.
class ScratchArea {
 public:
  ScratchArea() = default;
  ~ScratchArea();
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  // An empty area of storage type `type` (MSGTYPE_SDM, _SQUISH or _JAM).
  bool Create(uint16_t type, std::string* error);
  // A copy of the setup's netmail area, taken while that area is locked.
  bool CopyOf(_TGlobsetup* setup, std::string* error);

  const std::string& path() const { return path_; }
  AreaViewOptions view(const _TGlobsetup& setup) const;

 private:
  bool MakeDir(std::string* error);
  std::string dir_;   // the scratch directory
  std::string path_;  // the area in it, as netmail_path names an area
  uint16_t type_ = MSGTYPE_SDM;
};

}  // namespace kvx

#endif  // KVX_TOOLS_PREVIEW_H_
