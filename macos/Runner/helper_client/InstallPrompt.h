#pragma once

#include <QString>
#include <QVariant>

namespace movaro::runner {

class MovaroDefaults;

// The administrator prompt's text: the "helperInstallPrompt" label of the saved menu-bar labels
// (a map whose values are all texts) when present and not empty, else the built-in sentence.
QString helperInstallPrompt(const QVariant& savedLabels);
// The same from the labels the status item saved in Movaro's preferences, so that it works
// before App has started.
QString helperInstallPrompt(const MovaroDefaults& defaults);

}  // namespace movaro::runner
