#ifndef LUMORA_FIRMWARE_UPDATER_PARSE_ERROR_TEXT_H
#define LUMORA_FIRMWARE_UPDATER_PARSE_ERROR_TEXT_H

#include <boost/program_options/errors.hpp>

#include <string>

// The option library's text for a command-line error. The library fills the
// option names and values into its message until no placeholder is left, so
// a token that holds its own placeholder ("--%canonical_option%") would never
// end, and one that holds another ("-%prefix%") would be shown changed. When
// a token holds a '%', the message is filled here in a single pass instead.
std::string parse_error_text(const boost::program_options::error& error);

#endif
