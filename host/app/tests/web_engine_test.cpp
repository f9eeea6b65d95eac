#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <set>
#include <string>

#include "config/app_context.h"

namespace quillory::testing {
namespace {

// A misspelt feature would be ignored without a word and stay on.
TEST(WebEngineOptions, EveryFeatureTurnedOffIsOneWebKitKnows) {
  std::set<std::string> known;
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    known.insert(webkit_feature_get_identifier(webkit_feature_list_get(all, i)));
  }
  webkit_feature_list_unref(all);
  const auto options = web_engine_options(false);
  ASSERT_FALSE(options.disabled_features.empty());
  for (const auto& name : options.disabled_features) EXPECT_TRUE(known.count(name)) << name;
}

TEST(WebEngineOptions, AccelerationIsOffOnlyWithoutAGpuDriver) {
  EXPECT_EQ(web_engine_options(false).acceleration, fw::HardwareAcceleration::Disabled);
  EXPECT_EQ(web_engine_options(true).acceleration, fw::HardwareAcceleration::EngineDefault);
}

// Mesa's software GL crashes the web process's painting workers under load;
// a real GPU driver keeps the engine's own painting.
TEST(WebEngineOptions, PaintsOnTheCpuOnlyWithoutAGpuDriver) {
  EXPECT_TRUE(web_engine_options(false).cpu_painting);
  EXPECT_FALSE(web_engine_options(true).cpu_painting);
}

// Without a driver the host loaded Mesa and LLVM for GL it never drew with.
TEST(WebEngineOptions, HostProcessGlOnlyWithAGpuDriver) {
  EXPECT_FALSE(web_engine_options(false).ui_process_gl);
  EXPECT_TRUE(web_engine_options(true).ui_process_gl);
}

}  // namespace
}  // namespace quillory::testing
