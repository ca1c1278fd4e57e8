/*
 * Turns a prefix format into the text at the head of a log line. The tokens are replaced one after
 * another in a copy of the format, with the date and time last, and a token that is absent or not
 * closed leaves the text unchanged.
 */
#include "log/prefix_format.h"

#include <ctime>
#include <iostream>

#include "sdk_base/level_name.h"

namespace Lumora::detail {

const std::string halLogPrefixFormat = "[HAL][<LEVEL>] ";

namespace {

void replaceFirst(std::string& text, const std::string& token, const std::string& value) {
    const auto at = text.find(token);
    if (at != std::string::npos) {
        text.replace(at, token.size(), value);
    }
}

void replaceDateTime(std::string& text) {
    static const std::string opening = "<DATETIME:";
    const auto start = text.find(opening);
    if (start == std::string::npos) {
        return;
    }
    const auto format_start = start + opening.size();
    const auto close = text.find('>', format_start);
    if (close == std::string::npos) {
        return;
    }
    // For "<DATETIME:%Y>" at 0, format_start is 10 and close is 12, giving "%Y"; the replacement
    // below then covers all 13 characters.
    const std::string format = text.substr(format_start, close - format_start);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills a local struct, so threads that log at once share no result buffer.
    localtime_r(&now, &local);
    char formatted[1024];
    const std::size_t length = std::strftime(formatted, sizeof formatted, format.c_str(), &local);
    // strftime returns 0 for an empty result as well as for one that does not fit; both keep the
    // token.
    if (length == 0) {
        std::cerr << "Error when substituting token in log message, date time format yields a string "
                     "that is wider than 1024 characters, token replacement ignored."
                  << std::endl;
        return;
    }
    text.replace(start, close - start + 1, formatted, length);
}

}  // namespace

std::string substitutePrefixTokens(LogLevel level, bool padding, std::string format,
                                   const std::filesystem::path& file, int line,
                                   const std::string& function) {
    // Each search covers values already inserted, so the order of these calls can matter.
    replaceFirst(format, "<Level>", getLevelName(level, levelNamesTitle, padding));
    replaceFirst(format, "<LEVEL>", getLevelName(level, levelNamesUpper, padding));
    replaceFirst(format, "<FILE>", file.filename().string());
    replaceFirst(format, "<LINE>", std::to_string(line));
    replaceFirst(format, "<FUNCTION>", function);
    replaceDateTime(format);
    return format;
}

}  // namespace Lumora::detail
