#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace movaro::helper::helpercfg {

// Compact JSON as the helper writes it: "<", ">" and "&" escaped as \u003c, \u003e and \u0026,
// other characters as UTF-8, integers exactly as read, every other number in its shortest
// double form ("1" for 1.0, "1e-7", "1e+21"). Object keys come in the value's own order:
// sorted for nlohmann::json, insertion order for ordered_json.
std::string Encode(const nlohmann::json& value);
std::string Encode(const nlohmann::ordered_json& value);

// The JSON reader's error text without the library's tag and without the quoted token, which can
// be megabytes of the input.
std::string ReaderErrorText(const std::exception& e);

// A number in the shortest form that reads back as the same double.
std::string ShortestDouble(double value);

}  // namespace movaro::helper::helpercfg
