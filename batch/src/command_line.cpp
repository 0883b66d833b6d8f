/*
 * Turns the words of the command line into a BatchCommandLine and holds the texts for help and
 * version. The parser prints nothing and ends nothing: it reports through `action`, and the caller
 * acts on it. It walks the words once from left to right; some options only set a flag, while
 * others settle the action and end the walk at once. Names are gathered on the way and judged
 * after the last word, because it takes their number to tell whether one of them counts.
 */
#include "command_line.h"

#include "kvxsub.h"

// The adjacent literals join into one string, so each line carries its own \n. Nothing ties the
// text to the parser: an option or default changed in ParseBatchCommandLine or BatchCommandLine
// has to be changed here by hand.
const char kBatchUsage[] =
    "Usage: kvx_com [OPTION]... [SETUP]\n"
    "The daily run of the Korvex point administration.\n"
    "\n"
    "The first run of a calendar day does the daily work (fees, reminders and\n"
    "passive switching, birthday greetings, monthly information letters, the\n"
    "sysop's mail) and then answers the points' netmail requests; every later\n"
    "run of the same day only answers requests.\n"
    "\n"
    "KVX_PATH names the installation directory and must be set. SETUP is the\n"
    "name of the setup file inside it (default setup.dat); it is always taken\n"
    "inside KVX_PATH, even when it is an absolute path. With two or more names\n"
    "the default is used. Words that begin with \"--\" are options, never setup\n"
    "names; after a lone \"--\" every word is a name.\n"
    "\n"
    "Every request is answered once: the journal (journal.db, table\n"
    "answered_requests) keeps each request answered, by its origin and MSGID or\n"
    "by its origin, date, subject and text, and no later run answers it again,\n"
    "whether or not its file may be written.\n"
    "\n"
    "Options:\n"
    "  --requests-only  only answer requests: no daily job and no fee deduction,\n"
    "                   whatever the day (the service korvex-requests runs this\n"
    "                   every 10 minutes, beside the daily run at 06:15)\n"
    "  --mark-answered  also mark every request that was answered as received (the\n"
    "                   message's Received attribute) and skip requests that are\n"
    "                   marked already; a mark that fails is reported and the\n"
    "                   request still counts as answered\n"
    "  --answer-every-run  answer every request still in the netmail area on every\n"
    "                   run, answered before or not, and record nothing (the\n"
    "                   behaviour of old versions; for a run started by hand)\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  a full daily run ended (also when the point database has a wrong\n"
    "     version tag and nothing was done)\n"
    "  1  the setup file or setup.net cannot be used, the point database cannot\n"
    "     be opened, a save that a crash interrupted cannot be completed (a\n"
    "     damaged kvx-commit.lst), or an unknown option was given\n"
    "  2  KVX_PATH is not set, or only the requests were answered (the daily\n"
    "     work was done already today, or --requests-only)\n"
    "  4  the point database or the setup file could not be saved (full disk, I/O\n"
    "     error, file size limit, read-only); neither was replaced\n"
    "  5  a job could not open, lock or write the netmail area; it is recorded as\n"
    "     not done, and the next run of the same day repeats it\n"
    "  6  the journal (journal.db) could not record the day's letters, or the\n"
    "     disk lacks the room for those records: no further letter was written\n"
    "     in this run (none at all for lack of room); the next run sends what is\n"
    "     missing, never a letter twice\n"
    "  7  the clock stands before the last run or before the month of the last\n"
    "     fee deduction: nothing was done and nothing written; set the clock\n"
    "  8  the installation belongs to another user: run it as that user\n"
    "\n"
    "Environment:\n"
    "  KVX_PATH  the installation directory\n"
    "  LANG, LC_ALL, LC_CTYPE  under a UTF-8 locale the console texts (code page\n"
    "            850) are written as UTF-8; run it from cron or a service with\n"
    "            LANG=C.UTF-8 to get readable output files\n"
    "\n"
    "See also: kvx(1), kvx check, kvx log.\n";

// Both macros must be string literals, since they are joined with their neighbours when compiling.
const char kBatchVersion[] = "kvx_com (" KVX_PRG_LARGE ") " KVX_PRG_VERSION "\n";

// `args` must not hold the program's own name: it would count as a setup name, and together with a
// real one make two, so that the default is used.
BatchCommandLine ParseBatchCommandLine(const std::vector<std::string>& args) {
  BatchCommandLine cl;
  std::vector<std::string> names;
  bool options_done = false;
  for (const std::string& a : args) {
    // A word shorter than two characters never equals "--", and a single dash is not enough: "-h"
    // is taken as a setup name, not refused as an unknown option.
    if (options_done || a.compare(0, 2, "--") != 0) {
      names.push_back(a);
    } else if (a == "--") {
      // This "--" is itself no name, but a second one is. For "-- --x.dat" the only name is
      // "--x.dat".
      options_done = true;
    } else if (a == "--help") {
      cl.action = BatchCommandLine::kHelp;
      // Words behind this one are not looked at: "--help --bogus" gives the help, "--bogus --help"
      // is refused.
      return cl;
    } else if (a == "--version") {
      cl.action = BatchCommandLine::kVersion;
      return cl;
    } else if (a == "--mark-answered") {
      cl.mark_answered = true;
    } else if (a == "--answer-every-run") {
      cl.answer_every_run = true;
    } else if (a == "--requests-only") {
      cl.requests_only = true;
    } else {
      // Flags set by earlier words stay set in a refused result, so `action` has to be checked
      // before them.
      cl.action = BatchCommandLine::kRefused;
      cl.error = "unknown option " + a + " (see kvx_com --help)";
      return cl;
    }
  }
  // With "a.dat b.dat" neither is taken and setup_name keeps its default.
  if (names.size() == 1) cl.setup_name = names[0];
  return cl;
}
