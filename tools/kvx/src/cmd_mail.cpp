// send: one template letter now; area: the netmail area's messages.
#include <iostream>
#include <memory>
#include <sstream>

#include "commands.h"
#include "document.h"
#include "kvx_text.h"
#include "kvxsub.h"
#ifdef KVX_HAVE_AREAVIEW
#include "kvx_areaview.h"
#endif

namespace kvx {
namespace {

// Writes a single template letter into the netmail area and prints the messages of that area. Send
// locks and loads the installation, turns the template argument into a path through the table of
// names below, and hands a copied point list to the letter routine. Area needs nothing but the
// setup, which names the path and the format of the area, and takes no lock. The viewer is
// compiled in only with KVX_HAVE_AREAVIEW; otherwise Area ends with an error.
struct NamedTemplate {
  const char* name;
  int entry;
};
// Maps the words of the command line to indexes into the setup's template array. The help text of
// TEMPLATE in AddMailCommands lists the same words and must be kept in step.
const NamedTemplate kNamedTemplates[] = {
    {"reminder1", kTplReminder1}, {"reminder2", kTplReminder2}, {"monthinfo", kTplMonthInfo},
    {"passive", kTplPassive},     {"birthday", kTplBirthday},   {"sysopinfo", kTplSysopInfo},
};

void Send(const Context& ctx, const std::string& spec, const std::string& templ) {
  RunningFlag flag;
  Store store;
  LockAndLoad(ctx, &flag, &store);
  const size_t i = SelectPoint(store, spec);

  // Taken as a file path unless it equals one of the names exactly. A file that is itself called
  // birthday can be reached as ./birthday.
  std::string path = templ;
  for (const NamedTemplate& t : kNamedTemplates) {
    if (templ == t.name) {
      path = FieldString(store.setup.templates[t.entry]);
      if (path.empty()) Fail(kExitRefused, "the setup names no " + templ + " template");
    }
  }
  TPointList points;
  _TPointstruct* target = nullptr;
  for (size_t k = 0; k < store.points.size(); ++k) {
    // The letter routine works on copies, so nothing it changes in a point reaches the store,
    // which is not saved here. The target has to be the very object in the list, so it is picked
    // while the list is filled.
    auto* copy = new _TPointstruct(store.points[k]);
    points.PushBack(copy);
    if (k == i) target = copy;
  }
  int rc;
  {
    // The block ends the mail session before the result is reported.
    MailSession mail(&store);
    uint32_t totals = 1;
    rc = dll_SendMsgTempl(&store.setup, mail.log(), &points, nullptr, path.c_str(), target,
                          nullptr, mail.area(), totals, nullptr, mail.nets(), nullptr);
  }
  const std::string who = PointLabel(store, i);
  // The cases that call Fail have no break: they depend on Fail not returning.
  switch (rc) {
    case 0:
      // Say gets code page 850 here, so the UTF-8 label is converted; Fail is given the label as
      // it is.
      Say("Letter %s written to %s\n", path.c_str(), Utf8ToCp850(who).c_str());
      return;
    case 1: Fail(kExitRefused, who + " has no address with a zone; nothing written");
    case 2: Fail(kExitFailed, path + ": the template cannot be read; nothing written");
    default:
      Fail(kExitFailed, "the letter could not be written into the netmail area (result " +
                            std::to_string(rc) + ")");
  }
}

#ifdef KVX_HAVE_AREAVIEW
AreaViewOptions ViewOptions(const _TGlobsetup& setup) {
  AreaViewOptions opt;
  opt.format = setup.netmail_is_msg ? AreaFormat::kMsg : AreaFormat::kSquish;
  opt.utf8 = Console::Out().utf8();
  // The zone lookup takes a pointer to a modifiable setup, and the caller's is const.
  _TGlobsetup copy = setup;
  opt.default_zone = static_cast<uint16_t>(dll_GetDefaultZone(&copy));
  return opt;
}
#endif

// Serves both area commands; `number` counts only when `show` is true, and the list passes 0.
void Area(const Context& ctx, bool show, uint32_t number) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
#ifdef KVX_HAVE_AREAVIEW
  const std::string path = FieldString(store.setup.netmail_path);
  std::ostringstream out;
  const int rc = show ? AreaShow(out, path, number, ViewOptions(store.setup))
                      : AreaList(out, path, ViewOptions(store.setup));
  // The viewer wrote into a string, which goes straight to std::cout. Flushing the console first
  // keeps earlier output ahead of it.
  Console::Out().Flush();
  std::cout << out.str() << std::flush;
  // Comes after the output, so whatever the viewer wrote before the error is still shown.
  if (rc != 0) Fail(kExitFailed, path + ": the netmail area cannot be read (error " + std::to_string(rc) + ")");
#else
  (void)show;
  (void)number;
  Fail(kExitFailed, "this kvx was built without the netmail area viewer");
#endif
}

}  // namespace

void AddMailCommands(CLI::App& app, Context& ctx) {
  // Static, since parsing and the callbacks happen after this function returns.
  static std::string spec, templ;
  static uint32_t number = 0;

  CLI::App* send = app.add_subcommand(
      "send", "Write one template letter to one point into the netmail area now");
  send->add_option("POINT", spec, "the point's number in the list, or its address")->required();
  send->add_option("TEMPLATE", templ,
                   "a template file, or one of the setup's templates: reminder1, reminder2, "
                   "monthinfo, passive, birthday, sysopinfo")
      ->required();
  send->callback([&ctx] { Send(ctx, spec, templ); });

  CLI::App* area = app.add_subcommand("area", "The messages of the netmail area");
  area->require_subcommand(1);
  area->add_subcommand("list", "One line per message: number, date, from, to, subject")
      ->callback([&ctx] { Area(ctx, false, 0); });
  CLI::App* show = area->add_subcommand("show", "One message with its header, control lines and text");
  show->add_option("NUMBER", number, "the message number")->required();
  show->callback([&ctx] { Area(ctx, true, number); });
}

}  // namespace kvx
