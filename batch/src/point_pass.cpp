// The shared frame of the monthly, birthday and dunning jobs. Console texts
// are code page 850: \x9A U-umlaut, \x84 a-umlaut.
#include "point_pass.h"

#include "kvx_text.h"
#include "netmail.h"

std::string PointLabel(const _TPointstruct& point) {
  std::string label(kvx::FieldText(point.firstname));
  const std::string_view name = kvx::FieldText(point.name);
  // Without this test an empty last name would leave a stray blank before the comma, as in "Anna ,
  // address".
  if (!name.empty()) {
    label += ' ';
    label += name;
  }
  label += ", ";
  label += kvx::FieldText(point.mailaka);
  return label;
}

void RunPointJob(TBatchState* state, const PointJob& job, const PointVisit& visit) {
  kvx::Console& out = kvx::Console::Out();
  // Read once, so that a pass running over midnight gives every visit the same date.
  const kvx::LocalTime today = kvx::Now();
  if (HAREA area = OpenNetmail(state, false)) {
    out.Write(job.heading);
    LogLine(state, 4, "%s", job.log_heading);
    int number = 0;
    for (_TPointstruct& point : state->points) {
      // Tested before each point, so a failure during one visit stops the next; the break still
      // reaches CloseNetmail.
      if (state->records_failed) break;  // no letter may be written any more
      // Counted before the completeness test, so skipped records use up a number too: if #2 is
      // incomplete, the next is #3.
      ++number;
      if (kvx::FieldText(point.firstname).empty() || kvx::FieldText(point.mailaka).empty()) {
        if (job.clear_before_skip) out.ClearToEol();
        // The literal is split because "b" and "e" are hex digits and would be read as part of the
        // \x9A escape.
        out.Printf("\x9A" "berspringe Datensatz #%d - Nicht Vollst\x84ndig!\n", number);
        LogLine(state, 1, "\x9A" "berspringe #%d - Daten nicht vollst\x84ndig", number);
      } else {
        out.ClearToEol();
        const std::string progress = "Bearbeite:#" + std::to_string(number) + " (" +
                                     PointLabel(point) + ")";
        out.Write(progress);
        visit(point, progress, area, today);
      }
      out.Column1();
    }
    CloseNetmail(state, area);
  }
  out.ClearToEol();
  out.Write("Fertig.\n");
  LogLine(state, job.end_level, "Fertig.");
}
