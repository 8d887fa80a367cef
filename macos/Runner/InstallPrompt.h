#pragma once

#include <QString>
#include <QVariant>

namespace movaro::runner {

// The administrator prompt's text: the "helperInstallPrompt" label of the saved menu-bar labels
// (a map whose values are all texts) when present and not empty, else the built-in sentence.
QString helperInstallPrompt(const QVariant& savedLabels);

}  // namespace movaro::runner
