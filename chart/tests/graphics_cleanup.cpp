// Frees Cairo's and fontconfig's caches after the last test, so that the
// leak checker of the sanitizer build reports only our own leaks.
#include <gtest/gtest.h>

#include "kvx_chart_host.h"

namespace {

class GraphicsCleanup : public ::testing::Environment {
 public:
  void TearDown() override { kvx::chart::ReleaseGraphicsCaches(); }
};

const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new GraphicsCleanup);

}  // namespace
