#pragma once

#include <filesystem>

#include <QString>

namespace movaro::runner {

// The parts of the system's workspace Movaro uses (macOS NSWorkspace): showing a file selected
// in the file viewer and opening an address.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual void revealFile(const QString& path) = 0;
  // True when the workspace took the address.
  virtual bool openUrl(const QString& url) = 0;
};

// The stand-in: workspace.json under the simulated machine's root lists what was asked,
// {"revealed": [paths], "opened": [addresses]}.
class MacsimWorkspace final : public Workspace {
 public:
  explicit MacsimWorkspace(std::filesystem::path macsimRoot) : root_(std::move(macsimRoot)) {}
  void revealFile(const QString& path) override;
  bool openUrl(const QString& url) override;

 private:
  bool append(const char* list, const QString& value);

  std::filesystem::path root_;
};

}  // namespace movaro::runner
