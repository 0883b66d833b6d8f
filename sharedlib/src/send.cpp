// dll_SendMsgTempl: one letter from a template to one point.
#include <cstdio>
#include <cstring>
#include <string>

#include "kvx_letters.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "netmail.h"

namespace {

// The sums over all points that @ACCOUNTSUM@ and @GET_IN@ stand for. They
// persist between calls; the caller's flag says when they are stale.
double g_account_total = 0.0;
double g_fee_total = 0.0;

void ComputeTotals(TPointList* points) {
  g_account_total = 0.0;
  g_fee_total = 0.0;
  if (points == nullptr) return;
  for (const _TPointstruct& p : *points) {
    g_account_total += atod(kvx::FieldString(p.account).c_str());
    if (p.fee_due) g_fee_total += atod(kvx::FieldString(p.fee).c_str());
  }
}

// Header fields that come from the records and the clock alone.
void FillHeader(XMSG& h, const _TGlobsetup& s, const _TPointstruct& p, const char* subject,
                const char* from_name) {
  memset(&h, 0, sizeof h);
  h.attr = kvx::HeaderAttributes(s.attr_local, s.attr_private, s.attr_crash, s.attr_kill,
                                  s.attr_direct, s.attr_rrq);
  std::string from = from_name ? std::string(from_name)
                               : std::string(kvx::FieldText(s.firstname)) + " " +
                                     std::string(kvx::FieldText(s.name));
  kvx::SetHeaderText(h.from, sizeof h.from, from);
  kvx::SetHeaderText(h.to, sizeof h.to,
                     kvx::DisplayName(kvx::FieldText(p.firstname), kvx::FieldText(p.name)));
  kvx::SetHeaderText(h.subj, sizeof h.subj, subject ? subject : "");
}

void ShowDialog(TSendDialog* dialog, const char* text, const _TPointstruct& p, const XMSG& h,
                const char* templ, int* end_code) {
  const std::string address = kvx::FieldString(p.mailaka);
  dialog->SetText(text);
  dialog->SetAddress(address.c_str());
  dialog->SetToName(h.to);
  dialog->SetTemplatePath(templ);
  *end_code = dialog->Run();
}

}  // namespace

extern "C" int dll_SendMsgTempl(_TGlobsetup* setup, TLog* log, TPointList* points,
                                TWindow* /*window*/, const char* templ, _TPointstruct* point,
                                const char* subject, HAREA area, uint32_t& totals_flag,
                                TSendDialog* dialog, TNetList* nets, const char* from_name) {
  XMSG header;
  FillHeader(header, *setup, *point, subject, from_name);

  ParseNNN(kvx::FieldString(point->mailaka).c_str(), &header.dest, 0);
  if (header.dest.zone == 0) return 1;
  header.orig = dll_SearchUplink(header.dest, nets);

  header.date_written = kvx::PackStamp(kvx::Now());
  header.date_arrived = header.date_written;

  if (totals_flag != 0) {
    ComputeTotals(points);
    totals_flag = 0;
  }
  const std::string account_sum = dtoa(g_account_total);
  const std::string income = dtoa(g_fee_total);

  TConvertTemplate conv(points, account_sum.c_str(), income.c_str());
  if (!conv.Convert(templ, point, setup, header.subj)) {
    if (log) {
      char line[300];
      snprintf(line, sizeof line, "Konnte die Templatedatei \"%s\" nicht \x94" "ffnen!",
               templ ? templ : "");
      log->Write(line, 1);
    }
    return 2;
  }
  const char* text = conv.PTR();

  if (setup->show_preview && dialog) {
    int end_code = 0;
    ShowDialog(dialog, text, *point, header, templ, &end_code);
    if (end_code == 2) return 3;
  }

  const std::string control = kvx::ControlInfo(setup, header.orig, header.dest);
  switch (kvx::WriteNetmail(area, header, text, control)) {
    case kvx::WriteResult::kWritten: return 0;
    case kvx::WriteResult::kNotCreated: return 3;
    case kvx::WriteResult::kNotWritten: return 98;
  }
  return 98;
}
