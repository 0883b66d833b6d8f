// Text for both page writers: code page 850 to UTF-8 and the text box of a
// string in the chart font, so that a PNG and an SVG of a window share one
// layout.
#ifndef KVX_CHART_PM_TEXT_H_
#define KVX_CHART_PM_TEXT_H_

#include <cairo.h>

#include <string>

#include "kvx_pm_cairo.h"

namespace kvx::pm {

// Bytes to the first NUL, converted; a byte that cannot be converted
// becomes '?', so that Cairo and XML never see invalid UTF-8.
std::string Cp850ToUtf8(const std::string& text);

// The TXTBOX_* corners of a UTF-8 text in the font selected on `cr`:
// advance width, ascent and descent rounded up to whole pixels. With
// `line_height` the top lies at ascent plus descent.
void ChartTextBox(cairo_t* cr, const std::string& utf8, POINTL box[TXTBOX_COUNT],
                  bool line_height = false);

}  // namespace kvx::pm

#endif  // KVX_CHART_PM_TEXT_H_
