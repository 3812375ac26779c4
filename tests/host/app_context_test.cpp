#include "app/app_context.hpp"

#include <gtest/gtest.h>

namespace vondrel {
namespace {

TEST(SemanticVersion, ParsesStrictly) {
  const std::pair<const char*, bool> cases[] = {
      {"0.3.0", true},    {"1.2.3-rc.1+build.5", true},
      {"10.20.30", true}, {"1.2", false},
      {"1.2.3.4", false}, {"01.2.3", false},
      {"1.2.3-", false},  {"1.2.3-01", false},
      {"1.2.3+", false},  {"v1.2.3", false},
      {"", false},        {"1..3", false},
  };
  for (const auto& [text, ok] : cases) {
    SemanticVersion version;
    EXPECT_EQ(parse_semantic_version(text, version), ok) << text;
  }
  SemanticVersion version;
  ASSERT_TRUE(parse_semantic_version("1.2.3-rc.1+build.5", version));
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 2u);
  EXPECT_EQ(version.patch, 3u);
  EXPECT_EQ(version.prerelease, "rc.1");
  EXPECT_EQ(version.build, "build.5");
}

TEST(ApplicationContext, BuiltFromTheCompiledConfiguration) {
  const AppConfig& config = compiled_app_config();
  EXPECT_EQ(config.product_name, "Vondrel Doruvu Hub");
  EXPECT_EQ(config.version, "0.3.0");
  EXPECT_EQ(config.main_window.label, "main");
  EXPECT_EQ(config.main_window.width, 1000);
  EXPECT_EQ(config.main_window.height, 700);

  Result<ApplicationContext> built = build_application_context(config, AssetTable::embedded());
  ASSERT_TRUE(built) << built.error().message;
  const ApplicationContext& context = built.value();
  EXPECT_EQ(context.package.version, "0.3.0");
  EXPECT_EQ(context.package.identifier, config.identifier);
  // Each process has a key of its own, and it is in the scripts of the page.
  EXPECT_EQ(context.bridge_key.size(), 64u);
  Result<ApplicationContext> second = build_application_context(config, AssetTable::embedded());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(second->bridge_key, context.bridge_key);
  ASSERT_EQ(context.page_scripts.page_world.size(), 4u);
  EXPECT_NE(context.page_scripts.page_world[0].find('\'' + context.bridge_key + '\''),
            std::string::npos);
  for (const std::string& script : context.page_scripts.page_world) {
    EXPECT_EQ(script.find("@BRIDGE_KEY@"), std::string::npos);
  }
  EXPECT_EQ(context.page_scripts.relay.find(context.bridge_key), std::string::npos)
      << "the relay never needs the key";
  ASSERT_TRUE(context.permissions);
  // A 32 × 32 PNG: the width and height fields of its header.
  ASSERT_GT(context.window_icon_png.size(), 24u);
  EXPECT_EQ(context.window_icon_png[19], 32);
  EXPECT_EQ(context.window_icon_png[23], 32);
}

TEST(ApplicationContext, FailsOnABadVersionOrAMissingMainPage) {
  AppConfig config = compiled_app_config();
  config.version = "0.3";
  Result<ApplicationContext> bad_version =
      build_application_context(config, AssetTable::embedded());
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().message, "version '0.3' is not a semantic version");

  config.version = "0.3.0";
  AssetTable empty(std::span<const EmbeddedFile>{});
  Result<ApplicationContext> no_page = build_application_context(config, empty);
  ASSERT_FALSE(no_page);
  EXPECT_NE(no_page.error().message.find("/index.html"), std::string::npos);
}

}  // namespace
}  // namespace vondrel
