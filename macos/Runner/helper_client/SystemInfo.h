#pragma once

#include <QString>

namespace movaro::runner {

// The operating system's version as "major.minor.patch". On this machine the simulated Mac's
// version, read from macsim's state (system.json, "product_version").
class OsVersion {
 public:
  virtual ~OsVersion() = default;
  virtual QString productVersion() const = 0;
};

class MacsimOsVersion final : public OsVersion {
 public:
  explicit MacsimOsVersion(QString macsimRoot);
  QString productVersion() const override;

 private:
  QString root_;
};

// The hardware type from the kernel's system identification ("x86_64").
QString machineName();

}  // namespace movaro::runner
