// dll_SendMsgTempl: one letter from a template to one point.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kvx_letters.h"
#include "kvx_money.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "netmail.h"

namespace {

// The sums over all points that @ACCOUNTSUM@ and @GET_IN@ stand for, exact
// in cents. They persist between calls; the caller's flag says when they are
// stale. A sum that cannot be formed (an amount beyond the range, or a sum
// beyond it) is no number: the macro stays empty and the log says why.
std::optional<kvx::Money> g_account_total = kvx::Money();
// Empty means that no total could be formed, which is different from a total of zero: TotalText
// turns only the empty case into no text.
std::optional<kvx::Money> g_fee_total = kvx::Money();

// A sum that is already empty stays empty and an unreadable amount empties it, so one bad record
// voids the total of the whole list instead of being silently left out.
std::optional<kvx::Money> Add(const std::optional<kvx::Money>& sum, std::string_view amount) {
  const std::optional<kvx::Money> m = kvx::Money::Read(amount);
  return sum && m ? sum->Plus(*m) : std::nullopt;
}

void ComputeTotals(TPointList* points, TLog* log) {
  // Both sums start over, so a recomputation neither adds to the last one nor inherits its empty
  // state. Without a list they keep this start value.
  g_account_total = kvx::Money();
  g_fee_total = kvx::Money();
  if (points == nullptr) return;
  for (const _TPointstruct& p : *points) {
    g_account_total = Add(g_account_total, kvx::FieldText(p.account));
    // A fee that is not due is not even read, so an unreadable text there cannot void the total.
    if (p.fee_due) g_fee_total = Add(g_fee_total, kvx::FieldText(p.fee));
  }
  if (log && !g_account_total) log->Write("Die Summe der Konten ist zu gro\xE1!", 1);
  if (log && !g_fee_total) log->Write("Die Summe der Beitr\x84ge ist zu gro\xE1!", 1);
}

std::string TotalText(const std::optional<kvx::Money>& total) {
  return total ? total->Text() : std::string();
}

// Header fields that come from the records and the clock alone.
void FillHeader(XMSG& h, const _TGlobsetup& s, const _TPointstruct& p, const char* subject,
                const char* from_name) {
  // This must come first, since it wipes the whole header. The addresses and dates stay zero until
  // the caller fills them in.
  memset(&h, 0, sizeof h);
  h.attr = kvx::HeaderAttributes(s.attr_local, s.attr_private, s.attr_crash, s.attr_kill,
                                  s.attr_direct, s.attr_rrq);
  // Only a null from_name falls back to the names in the setup; an empty one is used as it is.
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
  // A named string keeps the characters alive until Run() has returned, whatever the dialog does
  // with the pointer.
  const std::string address = kvx::FieldString(p.mailaka);
  dialog->SetText(text);
  dialog->SetAddress(address.c_str());
  dialog->SetToName(h.to);
  dialog->SetTemplatePath(templ);
  *end_code = dialog->Run();
}

}  // namespace

// Returns 0 when the letter is written, 1 for an address without a zone, 2 when the template
// cannot be read, 3 when the dialog ends with 2 or the message is not created, and 98 when it is
// not written. `setup` and `point` must not be null; `log` and `dialog` may be.
extern "C" int dll_SendMsgTempl(_TGlobsetup* setup, TLog* log, TPointList* points,
                                TWindow* /*window*/, const char* templ, _TPointstruct* point,
                                const char* subject, HAREA area, uint32_t& totals_flag,
                                TSendDialog* dialog, TNetList* nets, const char* from_name) {
  XMSG header;
  FillHeader(header, *setup, *point, subject, from_name);

  ParseNNN(kvx::FieldString(point->mailaka).c_str(), &header.dest, 0);
  // Leaving here keeps totals_flag set, so the next call still recomputes the sums.
  if (header.dest.zone == 0) return 1;
  header.orig = dll_SearchUplink(header.dest, nets);

  header.date_written = kvx::PackStamp(kvx::Now());
  header.date_arrived = header.date_written;

  if (totals_flag != 0) {
    ComputeTotals(points, log);
    totals_flag = 0;
  }
  // These strings are declared before `conv`, which is handed pointers into them, and so they
  // outlive it.
  const std::string account_sum = TotalText(g_account_total);
  const std::string income = TotalText(g_fee_total);

  TConvertTemplate conv(points, account_sum.c_str(), income.c_str());
  // On success the template's first line replaces the subject that FillHeader stored, so the
  // conversion has to run before the preview and the writing.
  if (!conv.Convert(templ, point, setup, header.subj)) {
    if (log) {
      char line[300];
      // The literal is split after \x94 because a hex escape takes in every hex digit that
      // follows, and the "ff" of the word would become part of it.
      snprintf(line, sizeof line, "Konnte die Templatedatei \"%s\" nicht \x94" "ffnen!",
               templ ? templ : "");
      log->Write(line, 1);
    }
    return 2;
  }
  // Points into the string owned by `conv`, so it is valid only while `conv` lives and converts
  // nothing else.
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
  // Reached only by a value outside the three enumerators, which counts as not written.
  return 98;
}
