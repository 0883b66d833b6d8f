// The off-screen host of the chart control.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvx_chart_figure.h"
#include "kvx_chart_host.h"
#include "kvx_pm_cairo.h"
#include "kvx_pm_svg.h"

namespace kvx::chart {
namespace {

// The largest signed 16-bit number. Button packs positions into 16-bit halves, so points of a
// larger window would not all fit.
constexpr int kMaxExtent = 32767;

void SetError(std::string* err, const std::string& text) {
  if (err) *err = text;
}

CHARTITEM ToRecord(const Item& item) {
  CHARTITEM rec{};
  // Stops at the first NUL or one byte short of the field; the zeroed record then supplies the
  // terminator. Longer labels are cut.
  size_t n = strnlen(item.label.c_str(), sizeof rec.label - 1);
  std::memcpy(rec.label, item.label.data(), n);
  // Each record is added at the end, so the control's order is that of the list passed to
  // SetItems.
  rec.flags = CHI_LAST;
  rec.value = item.value;
  return rec;
}

// Renames `tmp` over `path`, or removes it; false and *err on failure.
bool Publish(const std::string& tmp, const std::string& path, std::string* err) {
  if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  // The message is built before the removal, which could change errno.
  SetError(err, path + ": " + std::strerror(errno));
  std::remove(tmp.c_str());
  return false;
}

// Drops the half-written temporary file and leaves whatever stands at path alone. Returns false so
// that callers can return it directly.
bool FailWrite(const std::string& tmp, const std::string& path, cairo_status_t st,
               std::string* err) {
  SetError(err, path + ": " + cairo_status_to_string(st));
  std::remove(tmp.c_str());
  return false;
}

}  // namespace

// Builds the session, a parent window, the chart and its image in that order. A failure at any
// step returns null, and the destructor releases what already exists.
std::unique_ptr<OffscreenChart> OffscreenChart::Create(int width, int height, std::string* err,
                                                       kvx::pm::PageStyle style) {
  if (width < 1 || height < 1 || width > kMaxExtent || height > kMaxExtent) {
    SetError(err, "chart size " + std::to_string(width) + "x" + std::to_string(height) +
                      " outside 1..32767");
    return nullptr;
  }
  std::unique_ptr<OffscreenChart> host(new OffscreenChart);
  host->width_ = width;
  host->height_ = height;
  host->hab_ = WinInitialize(0);
  if (!RegisterChartClass(host->hab_)) {
    SetError(err, "cannot register the chart class");
    return nullptr;
  }
  HWND desktop = WinQueryDesktopWindow(host->hab_, NULLHANDLE);
  // The parent stands in for an application window: the chart's WM_CONTROL messages go to it, and
  // Button collects them there.
  host->parent_ = WinCreateWindow(desktop, WC_STATIC, "", 0, 0, 0, width, height, desktop,
                                  HWND_TOP, 0, nullptr, nullptr);
  host->chart_ = WinCreateWindow(host->parent_, CHART_CLASS, "", 0, 0, 0, width, height,
                                 host->parent_, HWND_TOP, kChartId, nullptr, nullptr);
  if (!host->chart_) {
    SetError(err, "cannot create the chart window");
    return nullptr;
  }
  host->image_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(host->image_) != CAIRO_STATUS_SUCCESS) {
    SetError(err, std::string("chart surface: ") +
                      cairo_status_to_string(cairo_surface_status(host->image_)));
    return nullptr;
  }
  // The chart's own image holds just the window, so any place on a page is dropped.
  style.page_height = 0;
  style.origin_x = style.origin_y = 0;
  // Copied before the move below empties style; SvgDocument uses the copy.
  host->style_ = style;
  host->target_ = std::make_unique<kvx::pm::CairoTarget>(host->image_, height, std::move(style));
  WinSetDrawTarget(host->chart_, host->target_.get());
  return host;
}

OffscreenChart::~OffscreenChart() {
  if (hab_) WinTerminate(hab_);  // destroys the windows before the target goes
  target_.reset();
  // The surface goes last because the target draws on it. The checks cover a chart that Create
  // gave up halfway.
  if (image_) cairo_surface_destroy(image_);
}

bool OffscreenChart::SetItems(const std::vector<Item>& items, std::string* err) {
  // Kept for SvgDocument, which needs the labels to annotate its elements.
  items_ = items;
  // Clears the old items first, so a second call replaces the list instead of adding to it.
  WinSendMsg(chart_, CHM_DELETEITEM, MPFROMLONG(CHI_REDRAW), nullptr);
  for (size_t i = 0; i < items.size(); ++i) {
    CHARTITEM rec = ToRecord(items[i]);
    // Any reply but 0 is a failure. The items before it stay in the control, so the chart is then
    // only partly filled.
    if (LONGFROMMR(WinSendMsg(chart_, CHM_INSERTITEM, MPFROMP(&rec), nullptr)) != 0) {
      SetError(err, "chart item " + std::to_string(i) + " could not be stored");
      return false;
    }
  }
  WinInvalidateRect(chart_, nullptr, FALSE);
  return true;
}

void OffscreenChart::SetInfo(ULONG flags, ULONG style, ULONG maximum) {
  // Remembered because AnnotateWindow must know which charts were drawn.
  flags_ = flags;
  CHARTINFO info{style, 0, flags | CHS_REDRAW, maximum};
  WinSendMsg(chart_, CHM_SETINFO, MPFROMP(&info), nullptr);
}

// Repaints only what is marked invalid; without a change or WinInvalidateRect before it, nothing
// is drawn.
void OffscreenChart::Paint() { WinUpdateWindow(chart_); }

bool OffscreenChart::WritePng(const std::string& path, std::string* err) {
  Paint();
  std::string tmp = path + ".tmp";
  cairo_status_t st = cairo_surface_write_to_png(image_, tmp.c_str());
  if (st != CAIRO_STATUS_SUCCESS) return FailWrite(tmp, path, st, err);
  return Publish(tmp, path, err);
}

void OffscreenChart::PaintInto(kvx::pm::DrawTarget* target) {
  Paint();  // the image stays current
  WinSetDrawTarget(chart_, target);
  // The first Paint left nothing invalid, so the whole window is marked again to make the other
  // target receive a full picture.
  WinInvalidateRect(chart_, nullptr, FALSE);
  Paint();
  // Must be put back before returning: the caller's target may be a local, as in SvgDocument, and
  // later paints would use it after its end.
  WinSetDrawTarget(chart_, target_.get());
}

std::string OffscreenChart::SvgDocument() {
  kvx::pm::SvgPage page(width_, height_);
  kvx::pm::SvgTarget target(&page, height_, style_, 1);
  PaintInto(&target);
  // Starts at 0 because the page holds nothing but this window.
  AnnotateWindow(&page, 0, flags_, items_, "chart");
  return page.Document();
}

bool OffscreenChart::WriteSvg(const std::string& path, std::string* err) {
  const std::string doc = SvgDocument();
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
  // Closing flushes the buffer, so a full disk may show up only here. The file is closed even
  // after a short write.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    SetError(err, path + ": " + std::strerror(errno));
    std::remove(tmp.c_str());
    return false;
  }
  return Publish(tmp, path, err);
}

// Sends one mouse message at a window point, counted from the bottom left, and returns the
// notifications it caused. Pending changes are painted first, so the click meets the current
// picture.
std::vector<Notification> OffscreenChart::Button(ULONG msg, int x, int y) {
  Paint();
  WinSendMsg(chart_, msg, MPFROM2SHORT(static_cast<USHORT>(x), static_cast<USHORT>(y)), nullptr);
  std::vector<Notification> out;
  QMSG q;
  // Empties the queue of the parent's control messages, since one left behind would be reported
  // with the next click.
  while (WinPeekMsg(hab_, &q, parent_, WM_CONTROL, WM_CONTROL, PM_REMOVE)) {
    ULONG mp1 = LONGFROMMP(q.mp1);
    // The first parameter packs two numbers: 0x00020005 gives 5 from the low half and 2 from the
    // high half.
    out.push_back(Notification{static_cast<USHORT>(mp1 & 0xFFFF), static_cast<USHORT>(mp1 >> 16),
                               LONGFROMMP(q.mp2)});
  }
  return out;
}

std::vector<Notification> OffscreenChart::Click(int x, int y) { return Button(WM_BUTTON1UP, x, y); }

std::vector<Notification> OffscreenChart::DoubleClick(int x, int y) {
  return Button(WM_BUTTON1DBLCLK, x, y);
}

namespace {

// Shared by both formats. The chart lives only until this returns, so write must finish its output
// within the call.
template <typename Write>
bool Render(int width, int height, ULONG flags, const std::vector<Item>& items, std::string* err,
            ULONG style, Write write) {
  auto host = OffscreenChart::Create(width, height, err);
  if (!host || !host->SetItems(items, err)) return false;
  host->SetInfo(flags, style);
  return write(*host);
}

}  // namespace

bool RenderToPng(const std::string& path, int width, int height, ULONG flags,
                 const std::vector<Item>& items, std::string* err, ULONG style) {
  return Render(width, height, flags, items, err, style,
                [&](OffscreenChart& h) { return h.WritePng(path, err); });
}

bool RenderToSvg(const std::string& path, int width, int height, ULONG flags,
                 const std::vector<Item>& items, std::string* err, ULONG style) {
  return Render(width, height, flags, items, err, style,
                [&](OffscreenChart& h) { return h.WriteSvg(path, err); });
}

// For the end of a program or a leak check: no cairo or fontconfig object may still be in use.
// cairo goes first, because its font caches hold fontconfig objects.
void ReleaseGraphicsCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace kvx::chart
