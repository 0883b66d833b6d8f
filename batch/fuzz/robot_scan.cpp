// Scans a netmail area whose messages are arbitrary bytes. The input is cut
// at every "@@" into up to eight *.MSG files; the installation has three
// points, a keyword with a template letter and one without an action, so
// that requests are answered, wrong passwords get their letter and broken
// messages are reported. No keyword starts a program.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "batch_state.h"
#include "keywords.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "robot.h"

namespace {

std::string g_scratch;

void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
}

std::string ScratchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kvxrobotfuzz.XXXXXX";
    std::string d = mkdtemp(tmpl);
    g_scratch = d;
    std::atexit(RemoveScratch);
    std::string error;
    kvx::AtomicWriteFile(d + "/info.tpl", "Info\n\nHallo @D$FIRSTNAME@,\nhier die Info.\n",
                         &error);
    TKeywordList keys(2);
    memset(keys.data(), 0, keys.size() * sizeof(_TKeyword));
    kvx::SetField(keys[0].keyword, "INFO");
    kvx::SetField(keys[0].file, d + "/info.tpl");
    keys[0].action = kKeywordLetter;
    kvx::SetField(keys[1].keyword, "");
    keys[1].action = kKeywordNothing;
    std::string file("1.3\0\0\0\0\0\0\0", kKeywordHeaderSize);
    file.append(reinterpret_cast<const char*>(keys.data()), keys.size() * sizeof(_TKeyword));
    kvx::AtomicWriteFile(d + "/setup.key", file, &error);
    mkdir((d + "/netmail").c_str(), 0755);
    // The robot's console texts are of no interest here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    return d;
  }();
  return dir;
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(size_t(n));
  }
  close(fd);
}

void ClearArea(const std::string& area) {
  DIR* d = opendir(area.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') unlink((area + "/" + e->d_name).c_str());
  }
  closedir(d);
}

void AddPoint(TBatchState* state, const char* first, const char* aka, const char* pw) {
  auto* p = new _TPointstruct{};
  kvx::SetField(p->firstname, first);
  kvx::SetField(p->name, "Test");
  kvx::SetField(p->mailaka, aka);
  kvx::SetField(p->pwmail, pw);
  kvx::SetField(p->account, "0,00");
  kvx::SetField(p->fee, "0,00");
  state->points.PushFront(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = ScratchDir();
  const std::string area = dir + "/netmail";
  ClearArea(area);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int n = 2; n < 10 && start <= input.size(); ++n) {
    size_t end = input.find("@@", start);
    if (end == std::string_view::npos) end = input.size();
    WriteBytes(area + "/" + std::to_string(n) + ".msg", input.substr(start, end - start));
    start = end + 2;
  }

  TBatchState state;
  state.install_dir = dir;
  kvx::SetField(state.mailaka, "2:240/100");
  kvx::SetField(state.firstname, "Hans");
  kvx::SetField(state.name, "Muster");
  kvx::SetField(state.netmail_path, area);
  state.netmail_is_msg = 1;
  state.use_msgid = 1;
  // Half of the inputs go through the journal of answered requests (the
  // request's identity is read from its control lines and text), the other
  // half answer as every run did before.
  state.answer_every_run = size % 2 == 1;
  AddPoint(&state, "Anna", "2:240/100.7", "geheim");
  AddPoint(&state, "Bert", "2:240/100.8", "");
  AddPoint(&state, "Carl", "2:240/200", "pw");
  ScanRequests(&state);
  return 0;
}
