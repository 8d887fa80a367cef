#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace movaro::standin {

// Reads a YAML document into JSON values: plain scalars take the YAML core schema's types
// (null, bool, integer, float), quoted ones stay texts; merge keys ("<<") are applied.
// Throws UserError with the line and column of a syntax error, or when aliases blow the
// document up beyond a sane size.
nlohmann::json yamlToJson(const std::string& text);

}  // namespace movaro::standin
