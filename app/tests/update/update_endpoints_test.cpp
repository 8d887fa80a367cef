/*
 * Checks where update endpoints come from. A preprocessor symbol picks one of two tests: one
 * expects the build's fixed manifest URL and key table whatever the environment says, the other
 * expects both to come only from two environment variables. EnvironmentGuard sets or clears a
 * variable for one scope and puts the earlier value back on destruction, so the process
 * environment ends as it began.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/update/update_endpoints.h"

namespace movaro {
namespace {

class EnvironmentGuard {
 public:
  EnvironmentGuard(const char* name, const char* value) : name_(name) {
    // The earlier value is copied into a string because the pointer from getenv may not stay valid
    // once setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

#if defined(MOVARO_RELEASE_PATHS)

TEST(UpdateEndpointsRelease, TakeTheBuildSettingsAndIgnoreTheEnvironment) {
  // Values that differ from the build's, so matching the build settings shows the environment was
  // ignored.
  EnvironmentGuard url("MOVARO_UPDATE_MANIFEST_URL", "https://attacker.test/m");
  EnvironmentGuard key("MOVARO_UPDATE_PUBLIC_KEY", "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");
  const UpdateEndpoints endpoints = UpdateEndpoints::fromBuild();
  EXPECT_EQ(endpoints.manifestUrls, QList<QUrl>{QUrl(QStringLiteral("https://updates.example.test/d/movaro-update"))});
  EXPECT_EQ(endpoints.keys, (UpdateKeyTable{{QStringLiteral("movaro-update-1"),
                                             QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")}}));
}

#else

TEST(UpdateEndpointsDevelopment, ComeFromTheEnvironmentOnly) {
  {
    EnvironmentGuard url("MOVARO_UPDATE_MANIFEST_URL", nullptr);
    EnvironmentGuard key("MOVARO_UPDATE_PUBLIC_KEY", nullptr);
    // With both variables cleared the result equals a default-constructed UpdateEndpoints.
    EXPECT_EQ(UpdateEndpoints::fromBuild(), UpdateEndpoints{});
  }
  EnvironmentGuard url("MOVARO_UPDATE_MANIFEST_URL", "https://127.0.0.1:8443/d/movaro-update");
  // The blanks around the key are expected to be trimmed, and the key is filed under the fixed key
  // id.
  EnvironmentGuard key("MOVARO_UPDATE_PUBLIC_KEY", " QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE= ");
  const UpdateEndpoints endpoints = UpdateEndpoints::fromBuild();
  EXPECT_EQ(endpoints.manifestUrls, QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1:8443/d/movaro-update"))});
  EXPECT_EQ(endpoints.keys.value(QStringLiteral("movaro-update-1")),
            QStringLiteral("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="));
}

#endif

TEST(UpdateEndpointsUrl, TheHostServesTheManifestUnderItsPath) {
  EXPECT_EQ(UpdateEndpoints::manifestUrlFor(QStringLiteral("updates.example.test")),
            QUrl(QStringLiteral("https://updates.example.test/d/movaro-update")));
  // An empty host gives an empty URL, not one holding only a path.
  EXPECT_TRUE(UpdateEndpoints::manifestUrlFor(QString()).isEmpty());
}

}  // namespace
}  // namespace movaro
