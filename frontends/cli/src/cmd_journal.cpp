// journal and undo: the history of the money, and taking back the last
// change of the data files.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "kvx_admin/edit_session.h"
#include "kvx_admin/journal_words.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/letter_ops.h"
#include "kvx_journal.h"
#include "kvx_point_names.h"
#include "kvx_run_lock.h"
#include "kvx_text.h"
#include "kvx_undo.h"

using json = nlohmann::ordered_json;

namespace kvx {
namespace {

// Shows the history of the points' money and takes back the last change of the data files.
// ShowJournal first completes an interrupted save, then turns the arguments into a JournalFilter
// and prints the matching events as JSON or as a table. Undo works within one EditSession, reports
// the files it restored or removed, and hands the same session to TellLetters, which tells what
// became of the letters the undone change had written.
bool IsDate(const std::string& s) {
  unsigned y, m, d;
  char rest;
  // The trailing %c must find nothing: exactly 3 values means that the text ends with the day.
  // "2026-1-161" also has ten characters, but its last digit becomes a fourth value and it is
  // refused.
  return s.size() == 10 && std::sscanf(s.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &rest) == 3 &&
         m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

void ShowJournal(const Context& ctx, const std::string& spec, const std::string& since,
                 bool as_json) {
  const std::string dir = InstallDir(ctx);
  // The events of a save a crash interrupted are shown once it is completed.
  RecoverBeforeReading(dir);
  JournalFilter filter;
  if (!spec.empty()) {
    Store store;
    _TPointstruct point;
    PointLookup found;
    // A failed lookup is no error yet, because the journal can still hold events of a point that
    // is gone from the list.
    if (ReadOnePoint(ctx, spec, &store, &point, true, &found)) {
      // However the point was named, the filter gets its address, which is what the events are
      // matched by.
      filter.point = PointAddressText(point);
    } else {
      // A deleted point is named by its address.
      _netaddr a;
      // The message shown is the one from the lookup, which fits a mistyped name better than a
      // complaint about an address.
      if (!ParsePointAddress(spec, &a)) Fail(kExitRefused, Cp850ToUtf8(found.message));
      filter.point = FormatAddress(a);
    }
  }
  if (!since.empty()) {
    // The text is brought to YYYY-MM-DD first and checked in that form, so DD.MM.YYYY is accepted
    // as well.
    if (!IsDate(IsoDateOfText(since))) {
      Fail(kExitRefused, Format(_("--since %s: a date YYYY-MM-DD is expected"), since.c_str()));
    }
    filter.since = IsoDateOfText(since);
  }
  std::vector<JournalEvent> events;
  std::string error;
  const std::string path = Journal::PathIn(dir);
  std::error_code ec;
  // No journal yet is an ordinary state and ends with success; a JSON reader still gets a valid,
  // empty array.
  if (!std::filesystem::exists(path, ec)) {
    if (as_json) std::fputs("[]\n", stdout);
    else Tell("The journal is empty (%s does not exist yet).\n", path.c_str());
    return;
  }
  Journal journal;
  // The query runs only if the journal opened; either failure leaves its reason in `error`.
  if (!journal.Open(path, &error) || !journal.Query(filter, &events, &error)) {
    Fail(kExitFailed, error);
  }
  if (as_json) {
    json out = json::array();
    for (const JournalEvent& e : events) {
      json j;
      j["id"] = e.id;
      j["op"] = e.op;
      j["time"] = e.time;
      j["point"] = e.point;
      j["kind"] = e.kind;
      j["field"] = e.field;
      // Old and new values and the note are converted because the JSON library throws on text that
      // is not valid UTF-8.
      j["old"] = Cp850ToUtf8(e.old_value);
      j["new"] = Cp850ToUtf8(e.new_value);
      // An amount that is absent becomes null, so that it can be told from an amount of 0 cents.
      j["old_cents"] = e.old_cents ? json(*e.old_cents) : json();
      j["new_cents"] = e.new_cents ? json(*e.new_cents) : json();
      j["source"] = e.source;
      j["note"] = Cp850ToUtf8(e.note);
      // Zero means that the event reverses no other, and is given as null instead of an id.
      j["reverses"] = e.reverses ? json(e.reverses) : json();
      out.push_back(j);
    }
    const std::string text = out.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  // The headings and words in the sysop's language, in the console's code
  // page before formatting, so that the columns count characters.
  auto word = [](const std::string& utf8) { return Utf8ToCp850(utf8); };
  Say("%6s %-19s %-16s %-10s %-9s %12s -> %-12s %s\n", word(_("ID")).c_str(),
      word(_("Time")).c_str(), word(_("Point")).c_str(), word(_("Kind")).c_str(),
      word(_("Field")).c_str(), word(_("Old")).c_str(), word(_("New")).c_str(),
      word(_("By")).c_str());
  for (const JournalEvent& e : events) {
    // The last column is put together from up to three parts, such as "SOURCE, reverses 12: NOTE";
    // it comes last because its length is open.
    std::string by = e.source;
    if (e.reverses) by += word(Format(_(", reverses %lld"), static_cast<long long>(e.reverses)));
    if (!e.note.empty()) by += ": " + e.note;
    Say("%6lld %-19s %-16s %-10s %-9s %12s -> %-12s %s\n", static_cast<long long>(e.id),
        ReadersDate(e.time).c_str(), e.point.c_str(), word(JournalKindWord(e.kind)).c_str(),
        e.field.c_str(), e.old_value.empty() ? "-" : ReadersDate(e.old_value).c_str(),
        e.new_value.empty() ? "-" : ReadersDate(e.new_value).c_str(), by.c_str());
  }
  Tell("%zu entries\n", events.size());
}

// The letters the undone change wrote: undo cannot take them back, so the
// sysop learns where they are, and those not yet sent go with
// --delete-letters.
void TellLetters(EditSession* session, const UndoReport& report, bool delete_unsent) {
  if (report.letters.empty()) return;
  std::vector<LetterNow> now;
  int code = kExitFailed;
  std::string error;
  // One call both looks the letters up and, with delete_unsent, deletes those not yet sent, so the
  // states in `now` already tell the outcome.
  const bool looked = LettersInArea(&session->store(), report.letters, delete_unsent, &now, &code,
                                    &error);
  Tell("The change wrote %zu letter(s) into the netmail area; undo does not take them back:\n",
       now.size());
  // The numbers are gathered with a leading blank each, so " 4 7" fits right behind "kvx area
  // delete" in the hint below.
  std::string unsent;
  for (const LetterNow& l : now) {
    const char* to = l.letter.to.c_str();
    const char* dest = l.letter.dest.c_str();
    switch (l.state) {
      case LetterNow::State::kUnsent:
        Tell("  #%u to %s at %s: not yet sent\n", l.number, to, dest);
        unsent += " " + std::to_string(l.number);
        break;
      case LetterNow::State::kSent:
        Tell("  #%u to %s at %s: already sent\n", l.number, to, dest);
        break;
      case LetterNow::State::kGone:
        Tell("  to %s at %s: no longer in the netmail area\n", to, dest);
        break;
      case LetterNow::State::kDeleted:
        Tell("  to %s at %s: deleted, it was not yet sent\n", to, dest);
        break;
    }
  }
  // Checked only after the list, so that what was found is shown. The undo itself stays in force,
  // though the command ends with an error.
  if (!looked) {
    Console::Out().Flush();
    Fail(code, Format(_("the change was undone, but its letters could not be looked up or "
                        "deleted: %s"), error.c_str()));
  }
  // Letters deleted just now have the state kDeleted and are not in `unsent`, so the hint names
  // only those still waiting.
  if (!unsent.empty()) {
    Tell("The letters not yet sent will still go out: kvx area delete%s deletes them\n",
         unsent.c_str());
  }
}

void Undo(const Context& ctx, bool force, bool delete_letters) {
  EditSession session("kvx undo");
  OpenOrFail(ctx, &session, true);
  UndoReport report;
  int code = kExitFailed;
  std::string error, warning;
  // Nothing is reported before this has succeeded; on failure the exit code is the one that
  // UndoLastChange chose.
  if (!UndoLastChange(&session, "kvx undo", force, &report, &code, &error, &warning)) {
    Fail(code, error);
  }
  // A warning does not fail the command: the undo was done and its report follows.
  if (!warning.empty()) {
    Console::Out().Flush();
    std::fprintf(stderr, "kvx: warning: %s\n", warning.c_str());
  }
  Tell("Undid %s of %s:\n", report.command.c_str(), report.time.c_str());
  for (const std::string& f : report.restored) Tell("  restored %s\n", f.c_str());
  for (const std::string& f : report.removed) Tell("  removed %s (it did not exist before)\n", f.c_str());
  // Comes last because it can end the command with an error, and by then the restored and removed
  // files have been named.
  TellLetters(&session, report, delete_letters);
}

}  // namespace

void AddJournalCommands(CLI::App& app, Context& ctx) {
  // The options write into these after this function has returned, hence static.
  static std::string spec, since;
  static bool as_json = false, force = false, delete_letters = false;

  CLI::App* journal = app.add_subcommand(
      "journal", _("Every change of a point's money: payments, reversals, deductions, dunning "
                   "stages, edits, imports"));
  journal->add_option("POINT", spec, _("only this point (address, .N or a part of the name)"));
  journal->add_option("--since", since, _("only from this day on, YYYY-MM-DD (or DD.MM.YYYY)"));
  journal->add_flag("--json", as_json, _("as a JSON array"));
  journal->callback([&ctx] { ShowJournal(ctx, spec, since, as_json); });

  CLI::App* undo = app.add_subcommand(
      "undo", _("Put back the data files as they were before the last change made by kvx "
                "(repeat to go further back)"));
  undo->add_flag("--force", force, _("also when a file changed since (e.g. kvx_com ran)"));
  undo->add_flag("--delete-letters", delete_letters,
                 _("also delete the letters the change wrote (e.g. an activation's requests to "
                   "the robots) that are not yet sent"));
  undo->callback([&ctx] { Undo(ctx, force, delete_letters); });
}

}  // namespace kvx
