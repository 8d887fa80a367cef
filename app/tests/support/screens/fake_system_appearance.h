/*
 * Stands in for the system's preferred locales and dark-mode setting in tests. Each setter stores
 * its value and publishes on a SyncBroadcast, and changes() wraps every listener so that it
 * ignores the published int.
 */
#pragma once

#include "app/system_appearance.h"
#include "ui/system_accessibility.h"

namespace movaro::test {

// Preferred locales and brightness that a test sets; each change is announced.
class FakeSystemAppearance final : public SystemAppearance {
 public:
  explicit FakeSystemAppearance(QList<l10n::AppLocale> locales = {l10n::AppLocale{
                                    QStringLiteral("en"), {}, {}}},
                                bool dark = false)
      : locales_(std::move(locales)), dark_(dark) {}

  void setLocales(QList<l10n::AppLocale> locales) {
    locales_ = std::move(locales);
    // The published 0 means nothing in itself. Listeners only learn that something changed, and
    // they read preferredLocales or prefersDark again.
    changes_.publish(0);
  }
  void setDark(bool dark) {
    dark_ = dark;
    changes_.publish(0);
  }

  QList<l10n::AppLocale> preferredLocales() const override { return locales_; }
  bool prefersDark() const override { return dark_; }
  SystemAccessibility& accessibility() override { return accessibility_; }
  Registration changes(std::function<void()> listener) override {
    return changes_.listen([listener = std::move(listener)](const int&) { listener(); });
  }

 private:
  QList<l10n::AppLocale> locales_;
  bool dark_;
  SystemAccessibility accessibility_;
  SyncBroadcast<int> changes_;
};

}  // namespace movaro::test
