// The chart tests of this program measure and draw text in the test process
// and read SVG with libxml2: fontconfig's, Cairo's and libxml2's caches are
// freed once after the last test, so that the leak checker sees only ours.
#include <gtest/gtest.h>

#ifdef KVX_HAVE_CHART
#include <libxml/parser.h>

#include "kvx_chart_host.h"

namespace {

class GraphicsCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    kvx::chart::ReleaseGraphicsCaches();
    xmlCleanupParser();
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new GraphicsCleanup);

}  // namespace
#endif
