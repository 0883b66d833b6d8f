// The monthly information: on the setup's chosen day every point that wants
// it receives the letter of the monthly-information template.
#include "jobs.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "netmail.h"
#include "point_pass.h"

void SendMonthInfo(TBatchState* state) {
  static const PointJob kJob = {"\n************** Monatsinfo ***************\n",
                                "Erstelle Monatsinfo's:", 0, true};
  const std::string templ = kvx::FieldString(state->templates[kTplMonthInfo]);
  uint32_t totals = 1;  // the first letter computes the totals, the others reuse them
  RunPointJob(state, kJob, [&](_TPointstruct& point, const std::string&, HAREA area,
                               const kvx::LocalTime& today) {
    if (!point.want_monthinfo || today.day != state->monthinfo_day) return;
    const std::string label = PointLabel(point);
    if (SendTemplateMail(state, templ.c_str(), &point, "Monatliche Information", area, totals,
                         nullptr)) {
      kvx::Say(" - Monatsinfo verschickt\n");
      LogLine(state, 3, "Monatsinfo an: %s", label.c_str());
    } else {
      kvx::Say(" - Monatsinfo NICHT verschickt\n");
      LogLine(state, 1, "Monatsinfo an: %s NICHT verschickt!", label.c_str());
    }
  });
}
