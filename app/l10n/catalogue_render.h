#pragma once

#include <QString>

#include <initializer_list>

namespace movaro::l10n {

class AppLocalizations;

// Builds the text of a message: the language's text with its "{param}" marks
// replaced by the arguments (in parameter order), or the select it holds.
QString renderMessage(const AppLocalizations& l10n, int index, std::initializer_list<QString> args);

// Builds the text of a plural message for a whole-number count.
QString renderPlural(const AppLocalizations& l10n, int index, int count);

}  // namespace movaro::l10n
