// Any bytes as the files the exports read: the export settings, a mailer's
// or tosser's configuration scanned for its includes, the crashmail file
// whose block is replaced, and a point record rendered into every export.
// Nothing may read outside its input, and the rendered point list keeps the
// list's rules whatever the record holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_exports.h"
#include "kvx_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kvx::ExportSettings settings;
  std::vector<std::string> errors;
  kvx::ParseExportSettings(in, &settings, &errors);
  kvx::IncludeLines(in);
  const std::string spliced = kvx::SpliceCrashmailBlock(in, "; --- Korvex points begin\n; --- Korvex points end\n");
  if (spliced.find("; --- Korvex points end") == std::string::npos) abort();

  _TGlobsetup setup;
  std::memset(&setup, 0, sizeof setup);
  kvx::SetField(setup.mailaka, "2:240/100");
  _TPointstruct p;
  std::memset(&p, 0, sizeof p);
  std::memcpy(&p, data, std::min(size, sizeof p));
  p.mailaka[sizeof p.mailaka - 1] = 0;
  for (kvx::ExportKind k : kvx::kExportKinds) {
    const kvx::ExportOutput out = kvx::RenderExport(k, setup, {p}, settings, "2026-12-16");
    if (k != kvx::ExportKind::kPointlist || settings.pointlist_cp850) continue;
    // Every line the point list writes is 7-bit, short and ends in CR LF.
    size_t at = 0;
    while (at < out.text.size()) {
      const size_t end = out.text.find("\r\n", at);
      if (end == std::string::npos) abort();
      if (out.text[at] != ';' && end - at > 157) abort();
      for (size_t i = at; i < end; ++i) {
        const auto c = static_cast<unsigned char>(out.text[i]);
        if (out.text[at] != ';' && (c <= 0x20 || c >= 0x7F)) abort();
      }
      at = end + 2;
    }
  }
  return 0;
}
