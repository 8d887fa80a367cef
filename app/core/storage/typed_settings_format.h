#pragma once

#include <QSettings>

namespace movaro {

// The QSettings file format of the preferences store: a JSON object whose values keep their
// type (boolean, 64-bit integer, floating point, text, list of texts, map of texts), so that a boolean
// stored as the text "true" stays a text. INI files cannot tell these apart.
// Registered once per process; values of any other type make a write fail (status AccessError)
// rather than change their type behind the caller's back.
QSettings::Format typedSettingsFormat();

// The format's reader and writer, as registered.
bool readTypedSettings(QIODevice& device, QSettings::SettingsMap& map);
bool writeTypedSettings(QIODevice& device, const QSettings::SettingsMap& map);

}  // namespace movaro
