// kvx: the sysop's tool for a Korvex installation.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "command_words.h"
#include "commands.h"
#include "kvx_admin/check.h"
#include "kvx_admin/install.h"
#include "commands.h"

// Registers every command on one CLI11 app, then parses; the commands run as callbacks inside
// parse, and their outcome comes back as the exit code.
int main(int argc, char** argv) {
  kvx::UseSysopLanguage();
  CLI::App app{_("kvx - the sysop's tool of the Korvex point administration.\n"
                 "The installation directory is --dir DIR or, without it, KVX_PATH, or else "
                 "/var/lib/korvex.\n"
                 "Exit codes: 0 done, 1 a file or the message base failed, 2 input refused "
                 "(nothing written), 3 busy: the daily run or another editor is at work (--wait waits), "
                 "4 the installation cannot be opened for writing (missing, not writable, or another "
                 "user's: run kvx as its owner, sudo -u OWNER kvx ...)."),
               "kvx"};
  // A call without a command is a parse error and ends with kExitRefused.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kvx (" KVX_PRG_LARGE ") " KVX_PRG_VERSION),
                       _("Display program version information and exit"));
  // Must stay ahead of the commands: CLI11 copies this setting into a subcommand when it is
  // created.
  app.fallthrough();  // --dir also after the command
  // Filled only during parse. Callbacks such as those of kvx area hold a reference to it, so it
  // has to outlive the parse call.
  kvx::Context ctx;
  app.add_flag("--wait", ctx.wait,
               _("when the daily run (kvx_com) or another editor is at work, wait for it "
                 "instead of refusing with exit code 3"));
  app.add_option("--dir", ctx.dir_option,
                 _("the installation directory (default: $KVX_PATH, else /var/lib/korvex)"));

  kvx::InitOptions init;
  bool empty = false;
  CLI::App* init_cmd = app.add_subcommand(
      "init", _("Create an installation in DIR: setup.dat, setup.net, setup.key, the point "
                "database, the templates and the netmail area"));
  init_cmd->add_option("DIR", init.dir, _("installation directory (created when missing)"))
      ->required();
  init_cmd->add_flag("--empty", empty, _("no demo points, templates or uplinks"));
  // Kept so that --jam can exclude it; giving both is refused before the callback runs.
  CLI::Option* squish =
      init_cmd->add_flag("--squish", init.squish, _("a Squish netmail area instead of *.MSG files"));
  init_cmd->add_flag("--jam", init.jam, _("a JAM netmail area instead of *.MSG files"))
      ->excludes(squish);
  init_cmd->add_flag("--force", init.force, _("replace an existing installation's files"));
  init_cmd->callback([&] {
    // The flag is worded the other way round from the option, and its value is known only once
    // parsing has filled it.
    init.demo = !empty;
    std::string error;
    // What follows reports success, so it relies on Fail not returning.
    if (!kvx::CreateInstallation(init, &error)) kvx::Fail(kvx::kExitFailed, "init: " + error);
    if (init.demo) {
      kvx::Tell("Demo installation created in %s\n", init.dir.c_str());
    } else {
      kvx::Tell("Empty installation created in %s\n", init.dir.c_str());
    }
    kvx::Tell("Its netmail area is %s/netmail. On a node, point the setup at the netmail area "
             "that the tosser and the mailer use:\n  kvx setup set netmail_path=PATH "
             "netmail_is_msg=yes|no\nthen run kvx check.\n",
             init.dir.c_str());
    // Reads the new installation back from disk. If that fails, only the warnings are left out and
    // init still counts as done.
    kvx::Store store;
    if (kvx::LoadStore(init.dir, &store, &error)) kvx::WarnAboutInstallation(store);
  });

  kvx::AddDataCommands(app, ctx);
  kvx::AddPointCommands(app, ctx);
  kvx::AddMailCommands(app, ctx);
  kvx::AddAreaCheckCommands(app, ctx);
  // Adds to the existing area command, and get_subcommand throws when there is none, so this call
  // must come after the one that registers area.
  kvx::AddAreaTidyCommands(app, ctx);
  kvx::AddStatsCommand(app, ctx);
  kvx::AddTemplateCommands(app, ctx);
  kvx::AddWebCommand(app, ctx);
  kvx::AddJournalCommands(app, ctx);
  kvx::AddPreviewCommand(app, ctx);
  kvx::AddCheckCommand(app, ctx);
  kvx::AddLogCommand(app, ctx);
  // Has to follow the last Add call, so that the app it gets holds all the commands.
  kvx::TranslateHelp(app);

  int code = kvx::kExitOk;
  // Looks at the raw arguments first; when it answers them, nothing is parsed and the code it set
  // is returned.
  if (kvx::AnswerCommandWords(app, argc, argv, &code)) return code;
  try {
    // The special cases are caught first because they all derive from ParseError, whose handler
    // would otherwise turn even --help into exit code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    code = app.exit(e);
  } catch (const CLI::CallForHelp& e) {
    code = app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    code = app.exit(e);
  } catch (const CLI::RuntimeError& e) {
    code = e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    // Called for its message only: the number it returns is CLI11's own and not among the exit
    // codes the help text promises.
    app.exit(e);
    code = kvx::kExitRefused;
  }
  // Reached after a command, a help text and a caught error alike, so output still held back is
  // written before the program ends.
  kvx::Console::Out().Flush();
  return code;
}
