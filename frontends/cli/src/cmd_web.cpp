// `kvx web` and `kvx web passwd`.
#include <cstdio>
#include <string>

#include "commands.h"
#include "web_app.h"
#include "web_start.h"

namespace kvx {

// Registers the web command with its options and two subcommands, and gives each command a
// callback that runs after CLI11 has parsed the line. The options land in one struct that the page
// server and the next-run helper both read, while passwd needs just the installation directory.
// Serve and SetPassword report a failure as code and text, which go to Fail and end the command.
void AddWebCommand(CLI::App& app, Context& ctx) {
  // Static because CLI11 keeps references to these fields and fills them after this function has
  // returned.
  static web::WebOptions options;
  CLI::App* web = app.add_subcommand(
      "web", _("Serve the administration as web pages on 127.0.0.1:8080 (or --listen); prints a "
               "one-time login address"));
  web->add_option("--listen", options.listen,
                  _("ADDRESS:PORT to listen on (port 0: any free port); beyond the loopback "
                    "address a password is required"));
  web->add_option("--allow-host", options.allow_hosts,
                  _("a further name (NAME or NAME:PORT, as the browser writes it) under which the "
                    "pages may be asked, for a reverse proxy; repeat for more"))
      ->type_name("NAME");
  web->add_option("--template-dir", options.template_dir,
                  _("a directory outside the installation whose template files the pages may show "
                    "and save"))
      ->type_name("DIR");
  web->add_option("--language", options.language,
                  _("the language of the pages for a browser that asks for neither German nor "
                    "English: de or en (default en); the switch on the pages overrides it"))
      ->type_name("LANG");
  web->add_flag("--allow-program-keywords", options.allow_programs,
                _("let the pages make and change request keywords that start a program (action 3)"));
  CLI::App* passwd = web->add_subcommand(
      "passwd", _("Set the password of kvx web (read from the terminal, or one line of standard "
                  "input); needed to listen beyond 127.0.0.1"));
  passwd->callback([&ctx] {
    int code = kExitOk;
    std::string error;
    if (!web::SetPassword(InstallDir(ctx), &code, &error)) Fail(code, error);
  });
  // The server's helper: it works the next run out in a process of its own.
  CLI::App* next_run = web->add_subcommand("next-run", "");
  // An empty group keeps the subcommand out of the help listing while it can still be called.
  next_run->group("");
  next_run->callback([&ctx] {
    const std::string html = web::NextRunHtml(InstallDir(ctx), options.template_dir);
    std::fwrite(html.data(), 1, html.size(), stdout);
  });
  web->callback([&ctx, web, passwd, next_run] {
    // CLI11 runs the callback of a parent command as well as that of its subcommand, so without
    // this return kvx web passwd would go on to start the server.
    if (web->got_subcommand(passwd) || web->got_subcommand(next_run)) return;
    int code = kExitOk;
    std::string error;
    if (!web::Serve(InstallDir(ctx), options, &code, &error)) Fail(code, error);
  });
}

}  // namespace kvx
