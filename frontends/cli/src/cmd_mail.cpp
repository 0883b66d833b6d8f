// send: one template letter now; area: the netmail area's messages.
#include <iostream>
#include <memory>
#include <sstream>

#include "commands.h"
#include "kvx_admin/document.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "kvx_areaview.h"
#include "kvx_netmail_area.h"
#include "kvx_admin/letter_ops.h"
#include "kvx_admin/preview.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/templates.h"

namespace kvx {
namespace {

// The letter as `send` would write it, shown; the installation is not
// touched.
void ShowLetter(const Store& store, size_t i, const std::string& path) {
  Message message;
  AreaViewOptions opt;
  // Starts as a failure, so that an error for which no other code is set still ends the command
  // with a non-zero code.
  int code = kExitFailed;
  std::string error;
  if (!PreviewLetter(store, i, path, &message, &opt, &code, &error)) Fail(code, error);
  std::ostringstream out;
  PrintMessage(out, message, opt);
  // Console::Out and std::cout buffer separately; without this flush the letter could appear
  // before text that was written earlier.
  Console::Out().Flush();
  std::cout << out.str() << std::flush;
}

// With both flags set, preview wins: the letter is shown and nothing is sent.
struct SendArgs {
  std::string spec, templ;
  bool preview = false;
  bool yes = false;
};

void Send(const Context& ctx, const SendArgs& args) {
  {
    // This store is read without the edit locks and serves only for showing the letter. The sysop
    // may take any time to answer, and other programs are not held up meanwhile. The block drops
    // it before the locked load below.
    Store store;
    LoadOrFail(ctx, &store);
    // The setup's show_preview asks for the letter to be shown, and sent
    // only when the sysop agrees.
    if (args.preview || (store.setup.show_preview && !args.yes)) {
      const size_t i = SelectPoint(store, args.spec);
      ShowLetter(store, i, TemplatePath(store, args.templ));
      if (args.preview) {
        Tell("(a preview: nothing was written)\n");
        Console::Out().Flush();
        return;
      }
      Tell("Send this letter? [y/N] ");
      // The prompt does not end with a line break, so it has to be flushed before the program
      // waits for the answer.
      Console::Out().Flush();
      std::string answer;
      // At the end of the input the answer stays empty and counts as a no.
      std::getline(std::cin, answer);
      if (answer != "y" && answer != "Y" && answer != "yes") {
        Fail(kExitRefused, _("the letter was not sent"));
      }
    }
  }
  // From here on it counts: the records are read again under the locks, since they may have
  // changed while the question was open.
  EditLocks locks;
  Store store;
  LockAndLoad(ctx, &locks, &store);
  // The point is looked up anew from the argument. An index from the earlier load could mean
  // another point if the list has changed.
  const size_t i = SelectPoint(store, args.spec);
  const std::string path = TemplatePath(store, args.templ);
  // Taken before the letter is written, because WriteLetter gets the store by a pointer through
  // which it may alter it.
  const std::string who = PointLabel(store, i);
  int code = kExitFailed;
  std::string error;
  if (!WriteLetter(&store, i, path, &code, &error)) Fail(code, error);
  Tell("Letter %s written to %s\n", path.c_str(), Utf8ToCp850(who).c_str());
}

// Shared by both area commands: the listing uses the filters and json, while showing one message
// uses number and whole_text.
struct AreaArgs {
  uint32_t number = 0;
  std::string to, from, subject, since;
  bool unsent = false;
  bool json = false;
  bool whole_text = false;
};

// A text of the message shown in a JSON document: visible, then UTF-8.
std::string JsonText(std::string_view cp850) {
  return Cp850ToUtf8(VisibleText(cp850, VisibleMode::kLine));
}

nlohmann::ordered_json EntryJson(const MessageEntry& e, AreaFormat format) {
  nlohmann::ordered_json j;
  j["number"] = e.number;
  // A *.MSG area is addressed by file number alone, so the field is present only for the other
  // formats.
  if (format != AreaFormat::kMsg) j["umsgid"] = e.umsgid;
  // An unreadable message stays in the list with its number and the reason, and has none of the
  // header fields. Whoever reads the JSON should look for "error" before using them.
  if (!e.readable) {
    j["error"] = e.error;
    return j;
  }
  const XMSG& x = e.header;
  j["date"] = StampText(x.date_written);
  j["from"] = JsonText(FieldText(x.from));
  j["orig"] = FullAddressText(x.orig);
  j["to"] = JsonText(FieldText(x.to));
  j["dest"] = FullAddressText(x.dest);
  j["subject"] = JsonText(FieldText(x.subj));
  // Given twice: as the raw bits for programs and as words in "attributes".
  j["attr"] = x.attr;
  j["attributes"] = AttributeList(x.attr);
  return j;
}

void AreaListCommand(const Context& ctx, const AreaArgs& args) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
  AreaFilter filter;
  // The search texts arrive in UTF-8 while the headers hold CP850, so they are converted once
  // here; otherwise a name with an umlaut would not match.
  filter.to = Utf8ToCp850(args.to);
  filter.from = Utf8ToCp850(args.from);
  filter.subject = Utf8ToCp850(args.subject);
  filter.unsent = args.unsent;
  if (!args.since.empty()) {
    _CDATE d{};
    if (!ParseDateText(args.since, &d, &error)) Fail(kExitRefused, "--since: " + error);
    // The packed message date has seven bits for the year, counted from 1980, so 1980 + 127 = 2107
    // is the last it can hold. An earlier or later year would not fit into the filter value.
    if (d.year < 1980 || d.year > 2107) Fail(kExitRefused, _("--since: a message date lies in 1980..2107"));
    // The macro takes the day first, then the month, then the year.
    filter.since = MSGAPI_MKDATE(d.day, d.month, d.year);
  }
  const std::string path = FieldString(store.setup.netmail_path);
  const AreaViewOptions opt = ViewOptions(store.setup);
  AreaListing listing;
  if (ReadAreaListing(path, opt, filter, &listing, &error) != ViewResult::kOk) {
    Fail(kExitFailed, VisibleText(error, VisibleMode::kLine));
  }
  Console::Out().Flush();
  if (args.json) {
    nlohmann::ordered_json doc;
    doc["area"] = Cp850ToUtf8(VisibleText(path, VisibleMode::kLine));
    // Anything that is neither Squish nor JAM is named "msg", so a further format would need its
    // own case here and for "numbers" below.
    doc["format"] = listing.format == AreaFormat::kSquish ? "squish"
                    : listing.format == AreaFormat::kJam  ? "jam"
                                                          : "msg";
    doc["numbers"] = listing.format == AreaFormat::kMsg ? "file number" : "message number";
    doc["total"] = listing.total;
    // Created as an array up front, so that a listing without messages gives [] and not a missing
    // field.
    doc["messages"] = nlohmann::ordered_json::array();
    for (const MessageEntry& e : listing.messages) doc["messages"].push_back(EntryJson(e, listing.format));
    std::cout << doc.dump(2) << "\n" << std::flush;
    return;
  }
  std::ostringstream out;
  PrintListing(out, path, listing, opt);
  std::cout << out.str() << std::flush;
}

void AreaShowCommand(const Context& ctx, uint32_t number, bool whole_text) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
  const std::string path = FieldString(store.setup.netmail_path);
  AreaViewOptions opt = ViewOptions(store.setup);
  // Limits how much of a message is held for display; the note at the end tells how to get the
  // whole text.
  opt.shown_limit = kShownBytes;
  Message message;
  ViewResult read;
  // Has to come before the reading, because with whole_text the pieces go straight to std::cout
  // while the message is being read.
  Console::Out().Flush();
  if (whole_text) {
    // The text passes through piece by piece and is not gathered in memory. The callback returns
    // whether std::cout is still good, so a broken output is reported back to the reader.
    read = StreamMessageText(path, opt, number, [](std::string_view piece) {
      std::cout.write(piece.data(), std::streamsize(piece.size()));
      return bool(std::cout);
    }, &error);
  } else {
    read = ReadAreaMessage(path, opt, number, &message, &error);
  }
  // A number that does not exist is a wrong argument and gets the refused code; every other result
  // but kOk counts as a failure.
  switch (read) {
    case ViewResult::kOk:
      break;
    case ViewResult::kNoSuchMessage:
      Fail(kExitRefused, VisibleText(error, VisibleMode::kLine));
    default:
      Fail(kExitFailed, VisibleText(error, VisibleMode::kLine));
  }
  // The text has been written already, and `message` was not filled on this path, so there is
  // nothing to print below.
  if (whole_text) {
    std::cout << std::flush;
    return;
  }
  std::ostringstream out;
  PrintMessage(out, message, opt);
  // The note names the exact command for this message; it is empty when there is nothing to add,
  // and then no line is written.
  const std::string note =
      CutNote(message, Format(_("kvx area show %u --text writes the whole text"),
                              static_cast<unsigned>(number)));
  if (!note.empty()) out << note << "\n";
  std::cout << out.str() << std::flush;
}

}  // namespace

void AddMailCommands(CLI::App& app, Context& ctx) {
  // Static, as the options and callbacks refer to it after this function has returned.
  static SendArgs send_args;
  CLI::App* send = app.add_subcommand(
      "send", _("Write one template letter to one point into the netmail area now (when the "
                "setup's show_preview is on, it is shown first and sent only after a yes)"));
  send->add_option("POINT", send_args.spec, _("the point's number in the list, or its address"))
      ->required();
  send->add_option("TEMPLATE", send_args.templ,
                   _("a name from `kvx template list` (reminder1, reminder2, monthinfo, passive, "
                     "birthday, sysopinfo, a request keyword) or a template file's path"))
      ->required();
  send->add_flag("--preview", send_args.preview, _("show the letter and write nothing"));
  send->add_flag("--yes", send_args.yes, _("send without showing the letter first"));
  send->callback([&ctx] { Send(ctx, send_args); });

  static AreaArgs area_args;
  // AddAreaCheckCommands fetches this subcommand by its name to add check and repair, so it must
  // be registered first and keep the name.
  CLI::App* area = app.add_subcommand("area", _("The messages of the netmail area"));
  // Plain `kvx area` does nothing by itself; the parser refuses it and asks for a subcommand.
  area->require_subcommand(1);
  CLI::App* list = area->add_subcommand(
      "list", _("One line per message: its number (the file number of a *.MSG area, the message "
                "number of a Squish or JAM area), date, addresses, attributes, from -> to, subject"));
  list->add_option("--to", area_args.to, _("only messages whose recipient name contains TEXT"));
  list->add_option("--from", area_args.from, _("only messages whose sender name contains TEXT"));
  list->add_option("--subject", area_args.subject, _("only messages whose subject contains TEXT"));
  list->add_option("--since", area_args.since, _("only messages written on or after YYYY-MM-DD"));
  list->add_flag("--unsent", area_args.unsent, _("only messages without the Sent attribute"));
  list->add_flag("--json", area_args.json, _("a JSON document instead of the text listing"));
  list->callback([&ctx] { AreaListCommand(ctx, area_args); });
  CLI::App* show = area->add_subcommand("show", _("One message with its header, control lines and text"));
  show->add_option("NUMBER", area_args.number,
                   _("the message's number as the listing shows it (file number or Squish message "
                     "number)"))
      ->required();
  show->add_flag("--text", area_args.whole_text,
                 _("only the message's text, all of it (without it at most 64 KiB of the text and "
                   "of the control lines are shown)"));
  show->callback([&ctx] { AreaShowCommand(ctx, area_args.number, area_args.whole_text); });
}

}  // namespace kvx
