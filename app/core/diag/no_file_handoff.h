#pragma once

#include "core/contracts/file_handoff.h"

namespace movaro {

// Where no platform can save exported files: always refuses, pointing the user at copying.
class NoFileHandoff final : public FileHandoff {
 public:
  QCoro::Task<FileHandoffResult> handOff(QString path) override;
};

}  // namespace movaro
