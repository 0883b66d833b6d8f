// The Gpi calls: argument checks in front of the presentation space.
#include "kvx_pm.h"

// Checks arguments and forwards each call to the virtual method of the presentation space behind
// the handle. A null handle, a missing pointer or a negative count is refused with FALSE or
// GPI_ERROR before anything is drawn, so the drawing classes can do without these checks. The
// functions keep no state of their own; the current position, colour and open area live in the
// presentation space.
BOOL GpiQueryColorData(HPS hps, LONG count, LONG* array) {
  if (!hps || !array || count < 0) return FALSE;
  LONG lo = 0;
  LONG hi = 0;
  hps->QueryColorData(&lo, &hi);
  const LONG values[] = {0, lo, hi, 0};
  // Slots past the fourth are set to 0, so the caller's whole array is defined.
  for (LONG i = 0; i < count; ++i) array[i] = i < 4 ? values[i] : 0;
  return TRUE;
}

BOOL GpiQueryTextBox(HPS hps, LONG n, const char* text, LONG count, PPOINTL points) {
  if (!hps || n < 0 || (n > 0 && !text) || count < 0 || (count > 0 && !points)) return FALSE;
  POINTL box[TXTBOX_COUNT];
  // A null text is allowed when n is 0; the empty string spares the implementation a null pointer.
  hps->QueryTextBox(n > 0 ? text : "", n, box);
  for (LONG i = 0; i < count && i < TXTBOX_COUNT; ++i) points[i] = box[i];
  return TRUE;
}

BOOL GpiSetColor(HPS hps, LONG colour) {
  if (!hps) return FALSE;
  hps->SetColor(colour);
  return TRUE;
}

BOOL GpiMove(HPS hps, const POINTL* pt) {
  if (!hps || !pt) return FALSE;
  hps->Move(*pt);
  return TRUE;
}

LONG GpiPolyLine(HPS hps, LONG n, const POINTL* pts) {
  if (!hps || n < 0 || (n > 0 && !pts)) return GPI_ERROR;
  // Zero points succeed without a call, because both implementations read pts[n - 1].
  if (n > 0) hps->PolyLine(n, pts);
  return GPI_OK;
}

LONG GpiPolyLineDisjoint(HPS hps, LONG n, const POINTL* pts) {
  if (!hps || n < 0 || (n > 0 && !pts)) return GPI_ERROR;
  if (n > 0) hps->PolyLineDisjoint(n, pts);
  return GPI_OK;
}

LONG GpiBox(HPS hps, LONG control, const POINTL* corner, LONG hround, LONG vround) {
  if (!hps || !corner || control < DRO_FILL || control > DRO_OUTLINEFILL) return GPI_ERROR;
  hps->Box(control, *corner, hround, vround);
  return GPI_OK;
}

LONG GpiCharStringAt(HPS hps, const POINTL* pt, LONG n, const char* text) {
  if (!hps || !pt || n < 0 || (n > 0 && !text)) return GPI_ERROR;
  hps->CharStringAt(*pt, n, n > 0 ? text : "");
  return GPI_OK;
}

BOOL GpiBeginArea(HPS hps, ULONG options) {
  if (!hps) return FALSE;
  hps->BeginArea(options);
  return TRUE;
}

LONG GpiEndArea(HPS hps) {
  if (!hps) return GPI_ERROR;
  hps->EndArea();
  return GPI_OK;
}

LONG GpiPartialArc(HPS hps, const POINTL* centre, FIXED multiplier, FIXED start, FIXED sweep) {
  // Only the radius must not be negative; a negative sweep is valid and turns the other way.
  if (!hps || !centre || multiplier < 0) return GPI_ERROR;
  hps->PartialArc(*centre, multiplier, start, sweep);
  return GPI_OK;
}

BOOL GpiSetMarker(HPS hps, LONG symbol) {
  if (!hps) return FALSE;
  hps->SetMarker(symbol);
  return TRUE;
}

LONG GpiMarker(HPS hps, const POINTL* pt) {
  if (!hps || !pt) return GPI_ERROR;
  hps->Marker(*pt);
  return GPI_OK;
}
