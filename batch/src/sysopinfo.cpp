// The sysop's monthly information mail, and its copy to a second recipient.
// The recipient is a record made up from the setup for this job only.
#include <cctype>
#include <memory>

#include "jobs.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "netmail.h"

using kvx::Say;

namespace {

// The first two words of `text`, separated by white space; missing words
// stay empty.
void SplitName(std::string_view text, std::string* first, std::string* second) {
  std::string* words[2] = {first, second};
  size_t i = 0;
  for (std::string* word : words) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // At the end of the text start equals text.size(), for which substr returns an empty view
    // instead of throwing. "Hans" gives "Hans" and "", and a third word is dropped.
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    word->assign(text.substr(start, i - start));
  }
}

}  // namespace

// Works only on the configured day of the month. Once the area is open, each way out passes
// CloseNetmail. A letter that fails is reported on the console and in the log, but does not stop
// the copy from being tried.
void SendSysopInfo(TBatchState* state) {
  if (kvx::Now().day != state->sysopinfo_day) return;
  HAREA area = OpenNetmail(state, false);
  if (area == nullptr) return;
  // Without the sysop's own name and address the copy is not tried either, even when its recipient
  // is set up.
  if (kvx::FieldText(state->name).empty() || kvx::FieldText(state->mailaka).empty()) {
    CloseNetmail(state, area);
    return;
  }
  kvx::Console::Out().ClearToEol();

  auto sysop = std::make_unique<_TPointstruct>();  // all bytes zero
  kvx::SetField(sysop->firstname, kvx::FieldText(state->firstname));
  kvx::SetField(sysop->name, kvx::FieldText(state->name));
  kvx::SetField(sysop->mailaka, kvx::FieldText(state->mailaka));
  const std::string templ = kvx::FieldString(state->templates[kTplSysopInfo]);

  uint32_t totals = 1;
  if (SendTemplateMail(state, templ.c_str(), sysop.get(), "Sysop-Info-Mail", area, totals,
                       KVX_PRG_SMALL)) {
    Say("\n - Sysop-Info-Mail verschickt\n");
    LogLine(state, 3, "Sysop-Info-Mail wurde verschickt.");
  } else {
    Say("\n - Sysop-Info-Mail wurde NICHT verschickt!\n");
    LogLine(state, 1, "Sysop-Info-Mail konnte nicht verschickt werden!");
  }

  if (!kvx::FieldText(state->copy_name).empty() && !kvx::FieldText(state->copy_aka).empty()) {
    // The sysop's record is reused, so fields not set here keep their values: a copy_name of
    // "Hans" replaces firstname and leaves name as the sysop's.
    kvx::SetField(sysop->mailaka, kvx::FieldText(state->copy_aka));
    std::string first, second;
    SplitName(kvx::FieldText(state->copy_name), &first, &second);
    if (!first.empty()) kvx::SetField(sysop->firstname, first);
    if (!second.empty()) kvx::SetField(sysop->name, second);
    totals = 1;
    if (SendTemplateMail(state, templ.c_str(), sysop.get(), "Sysop-Info-Mail (Kopie)", area,
                         totals, KVX_PRG_SMALL)) {
      Say(" - Sysop-Info-Mail (Kopie) verschickt\n");
      LogLine(state, 3, "Sysop-Info-Mail (Kopie) wurde verschickt.");
    } else {
      Say(" - Sysop-Info-Mail (Kopie) wurde NICHT verschickt!\n");
      LogLine(state, 1, "Sysop-Info-Mail (Kopie) konnte nicht verschickt werden!");
    }
  }
  CloseNetmail(state, area);
}
