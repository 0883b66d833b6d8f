// The stages of the template conversion, on bytes already read from a file.
// TConvertTemplate::Convert is the file-reading front; the stages are apart
// so that tests, the fuzz target and the benchmark reach them without files.
#ifndef KVX_SHAREDLIB_TEMPLATE_TEXT_H_
#define KVX_SHAREDLIB_TEMPLATE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "kvx_platform.h"
#include "kvx_records.h"

namespace kvx {

// What the macros of one conversion stand for besides the two records.
struct TemplateContext {
  const _TPointstruct* point;
  const _TGlobsetup* setup;
  uint32_t point_count;          // @COUNT@
  std::string_view account_sum;  // @ACCOUNTSUM@
  std::string_view income;       // @GET_IN@
  LocalTime now;                 // @DATE@, @TIME@, @D$AGE@
};

// Removes the comments of a text with CR line ends: a ";" and the rest of its
// line, line end included. A CR is put back where the removed comment was
// followed by more text on the next line, unless the comment stood at the very
// start of the text.
std::string StripComments(std::string_view text);

// Replaces every occurrence of `macro` in `text`; the search goes on behind
// each inserted value, so a value is never searched for the same macro.
// `scratch` is a reusable buffer.
void ReplaceMacro(std::string& text, std::string_view macro, std::string_view value,
                  std::string& scratch);

// "%02d.%02d.%02d" of day, month and year as stored.
std::string DateText(const _CDATE& date);

// The whole conversion of a template file's raw bytes: text-mode rules,
// CR line ends, comments, the subject line into `subject` (72 bytes: at most
// 71 characters, zero-filled behind), the 47 macros and the tear line.
std::string ConvertTemplateBytes(std::string_view file_bytes, const TemplateContext& ctx,
                                 char* subject);

}  // namespace kvx

#endif  // KVX_SHAREDLIB_TEMPLATE_TEXT_H_
