// The sysop's view of a fuzzed *.MSG file: whatever the file holds, what the
// listing and the message view print holds no control byte but line ends.
#include <cstdlib>
#include <sstream>

#include "fuzz_util.h"
#include "kvx_areaview.h"

using namespace kvx::msgapi::test;

namespace {

void Harmless(const std::string& shown) {
  for (unsigned char c : shown) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SaveBytes(FuzzDir() + "/2.msg", data, size);
  kvx::AreaViewOptions opt;
  opt.format = kvx::AreaFormat::kMsg;
  opt.utf8 = (size & 1) != 0;
  opt.default_zone = 2;
  kvx::AreaListing listing;
  std::string error;
  if (kvx::ReadAreaListing(FuzzDir(), opt, {}, &listing, &error) != kvx::ViewResult::kOk) return 0;
  std::ostringstream list;
  kvx::PrintListing(list, FuzzDir(), listing, opt);
  Harmless(list.str());
  kvx::Message message;
  if (kvx::ReadAreaMessage(FuzzDir(), opt, 2, &message, &error) == kvx::ViewResult::kOk) {
    std::ostringstream shown;
    kvx::PrintMessage(shown, message, opt);
    Harmless(shown.str());
  }
  return 0;
}
