// A sysop's view of a message area: a list of its messages and one message
// in full. Used by the kvx-area tool and by kvx.
#ifndef KVX_AREAVIEW_H_
#define KVX_AREAVIEW_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace kvx {

enum class AreaFormat { kAuto, kSquish, kMsg };

struct AreaViewOptions {
  AreaFormat format = AreaFormat::kAuto;  // kAuto: PATH.sqd exists -> Squish, else *.MSG
  bool utf8 = true;  // message texts are code page 850; convert them for the console
  uint16_t default_zone = 0;  // the zone of *.MSG addresses that no INTL line names
};

// One line per message: number, date, origin -> destination, from -> to,
// subject. Returns 0, or the
// message-base error code when the area cannot be opened (a text saying why
// goes to `out`).
int AreaList(std::ostream& out, const std::string& path, const AreaViewOptions& opt);

// Message `n` with its header, addresses, control lines and text.
int AreaShow(std::ostream& out, const std::string& path, uint32_t n, const AreaViewOptions& opt);

}  // namespace kvx

#endif  // KVX_AREAVIEW_H_
