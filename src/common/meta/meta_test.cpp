/*
 * Checks where the default data and config directories point as environment variables come and go,
 * on Windows and elsewhere. The environment belongs to the whole process, so each test remembers
 * the variables it changes and at the end restores them, or unsets those that were absent.
 */
#include "common/meta/meta.hpp"

#include <gtest/gtest.h>

#include "platform/session/env.hpp"

namespace corvane::meta {
namespace {

TEST(Meta, DefaultDataDirFollowsProgramData) {
  auto saved = platform::GetEnv("ProgramData");
  platform::UnsetEnv("ProgramData");
  EXPECT_EQ(DefaultDataDir(), "data");
  // An empty value counts as no value, so the relative fallback applies again.
  platform::SetEnv("ProgramData", "");
  EXPECT_EQ(DefaultDataDir(), "data");
#ifdef _WIN32
  platform::SetEnv("ProgramData", R"(C:\ProgramData\)");
  EXPECT_EQ(DefaultDataDir(), R"(C:\ProgramData\corvane)");
#else
  // Two trailing slashes still lead to a single separator before the last name.
  platform::SetEnv("ProgramData", "/var/lib//");
  EXPECT_EQ(DefaultDataDir(), "/var/lib/corvane");
#endif
  if (saved)
    platform::SetEnv("ProgramData", *saved);
  else
    platform::UnsetEnv("ProgramData");
}

TEST(Meta, DefaultConfigDirFallsBackToConfig) {
#ifdef _WIN32
  const char* var = "AppData";
#else
  const char* var = "XDG_CONFIG_HOME";
  auto home = platform::GetEnv("HOME");
  // HOME is a second source, so it must be gone too before the bare fallback can show.
  platform::UnsetEnv("HOME");
#endif
  auto saved = platform::GetEnv(var);
  platform::UnsetEnv(var);
  EXPECT_EQ(DefaultConfigDir(), "config");
#ifdef _WIN32
  platform::SetEnv(var, R"(C:\Users\someone\AppData\Roaming)");
  EXPECT_EQ(DefaultConfigDir(), R"(C:\Users\someone\AppData\Roaming\corvane)");
#else
  platform::SetEnv(var, "/home/someone/.config/");
  EXPECT_EQ(DefaultConfigDir(), "/home/someone/.config/corvane");
  platform::UnsetEnv(var);
  platform::SetEnv("HOME", "/home/other");
  EXPECT_EQ(DefaultConfigDir(), "/home/other/.config/corvane");
  if (home)
    platform::SetEnv("HOME", *home);
  else
    platform::UnsetEnv("HOME");
#endif
  if (saved)
    platform::SetEnv(var, *saved);
  else
    platform::UnsetEnv(var);
}

}  // namespace
}  // namespace corvane::meta
