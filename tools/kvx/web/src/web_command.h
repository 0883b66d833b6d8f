// Registers `kvx web` on the command line.
#ifndef KVX_WEB_COMMAND_H_
#define KVX_WEB_COMMAND_H_

#include <CLI/CLI.hpp>

#include "commands.h"

namespace kvx {

void AddWebCommand(CLI::App& app, Context& ctx);

}  // namespace kvx

#endif  // KVX_WEB_COMMAND_H_
