// A draw target that paints a window's presentation spaces into a Cairo
// surface (an image surface for PNG, an SVG surface, ...).
//
// Pixel (x, y) of the window is the unit square whose lower-left corner is
// (x, y), y counted upward from the bottom edge. Lines and outlines run through
// pixel centres and include both end pixels; GpiBox covers both corner
// pixels; texts are code page 850 and drawn with the DejaVu Sans face at
// 12 pixels unless the page style says otherwise; geometry is drawn without
// antialiasing, texts with it.
#ifndef KVX_CHART_PM_CAIRO_H_
#define KVX_CHART_PM_CAIRO_H_

#include <cairo.h>

#include "kvx_pm.h"

namespace kvx::pm {

class KVX_PM_API CairoTarget : public DrawTarget {
 public:
  // Keeps a reference to `surface` for its lifetime. `height` is the window
  // height; the window is the whole page unless `style` places it on a
  // larger one.
  CairoTarget(cairo_surface_t* surface, int height, PageStyle style = {});
  ~CairoTarget() override;
  CairoTarget(const CairoTarget&) = delete;
  CairoTarget& operator=(const CairoTarget&) = delete;

  // nullptr when Cairo cannot make a context on the surface.
  HPS OpenPS() override;
  void ClosePS(HPS hps) override;

 private:
  cairo_surface_t* surface_;
  int height_;
  PageStyle style_;
};

// Selects the chart font at `px` pixels on `cr` (metrics unhinted, text
// antialiased), as the presentation spaces draw their texts.
KVX_PM_API void SelectChartFont(cairo_t* cr, double px);

}  // namespace kvx::pm

#endif  // KVX_CHART_PM_CAIRO_H_
