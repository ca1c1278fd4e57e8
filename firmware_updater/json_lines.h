#ifndef LUMORA_FIRMWARE_UPDATER_JSON_LINES_H
#define LUMORA_FIRMWARE_UPDATER_JSON_LINES_H

// --json: standard output carries JSON Lines only, one object a line, each
// written whole in one write(), whichever board's thread writes it.

#include <string>

#include <nlohmann/json.hpp>

// The object as one line: compact, ending with a newline, non-ASCII bytes of
// a path kept as they are and invalid UTF-8 replaced, so that it always parses.
std::string json_line(const nlohmann::ordered_json& object);

// Writes the line on standard output; a reader gone is not the run's failure.
void print_json_line(const nlohmann::ordered_json& object);

#endif
