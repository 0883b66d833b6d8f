// Birthday greetings: a point that wants them is greeted on the day and
// month of its birth date; the year is not looked at.
#include "jobs.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "netmail.h"
#include "point_pass.h"

void SendBirthdayMsgs(TBatchState* state) {
  static const PointJob kJob = {"\n*********** GeburtstagsMSG's ************\n",
                                "Erstelle GeburtstagsMSG's:", 5, true};
  const std::string templ = kvx::FieldString(state->templates[kTplBirthday]);
  uint32_t totals = 1;
  RunPointJob(state, kJob, [&](_TPointstruct& point, const std::string&, HAREA area,
                               const kvx::LocalTime& today) {
    if (!point.want_birthday || point.born.day != today.day || point.born.month != today.month) {
      return;
    }
    const std::string label = PointLabel(point);
    // \x81 u-umlaut
    if (SendTemplateMail(state, templ.c_str(), &point, "Herzlichen Gl\x81" "ckwunsch zum Geburtstag",
                         area, totals, nullptr)) {
      kvx::Say(" - GeburtstagsMSG verschickt\n");
      LogLine(state, 3, "GeburtstagsMSG an: %s", label.c_str());
    } else {
      kvx::Say(" - GeburtstagsMSG NICHT verschickt!\n");
      LogLine(state, 1, "GeburtstagsMSG an: %s NICHT verschickt!", label.c_str());
    }
  });
}
