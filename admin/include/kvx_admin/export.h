// The point records as the node's mailer, tosser and point list see them:
// `kvx export binkd|crashmail|hpt|pointlist`, the rewrite of the configured
// exports after every change, the check of their settings, and where one
// point appears.
//
// Contract: rendering and the check read the Store and the files the export
// settings name and write nothing. RewriteExports writes only the exports
// the settings ask for and only when their content changed (atomically), and
// runs the sysop's hook then; it is called under the edit locks once the
// data files are saved, never fails the change that called it, and reports
// each point left out and each failure on standard error and in the log.
#ifndef KVX_ADMIN_EXPORT_H_
#define KVX_ADMIN_EXPORT_H_

#include <string>
#include <vector>

#include "kvx_exports.h"
#include "kvx_install_check.h"
#include "kvx_admin/store.h"

namespace kvx {

// One export of `store` as the settings of its installation shape it
// (defaults when the settings cannot be read: `error` says why).
ExportOutput RenderStoreExport(const Store& store, ExportKind kind, std::string* error);

// Rewrites the configured exports of `store` (see the contract), naming
// every point left out, also of an export that did not change.
void RewriteExports(const Store& store);

// Where point `index` appears: one entry per export kind.
struct ExportPlace {
  std::string kind;   // "binkd", ...
  std::string path;   // where the export is written; empty: not configured
  bool listed = false;
  std::string why;    // why not, when not listed
};
std::vector<ExportPlace> WherePointAppears(const Store& store, size_t index);

// The problems of the export settings: unreadable settings, paths that
// cannot be written, a mailer or tosser configuration that does not include
// its export, points left out for bad input.
std::vector<InstallProblem> CheckExports(const Store& store);

}  // namespace kvx

#endif  // KVX_ADMIN_EXPORT_H_
