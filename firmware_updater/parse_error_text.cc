#include "firmware_updater/parse_error_text.h"

#include <map>

namespace po = boost::program_options;

namespace {

std::string placeholder(const std::string& name) { return '%' + name + '%'; }

// Every `from` in `text` replaced once: the library's default texts.
void replace_each_once(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t position = text.find(from); position != std::string::npos;
         position = text.find(from, position + to.size())) {
        text.replace(position, from.size(), to);
    }
}

// Each placeholder of `text` replaced by its value; what a value brings in is
// left as it is.
std::string fill_placeholders(const std::string& text, const std::map<std::string, std::string>& values) {
    std::string filled;
    std::size_t position = 0;
    while (position < text.size()) {
        bool replaced = false;
        for (auto value = values.begin(); value != values.end() && !replaced && text[position] == '%'; ++value) {
            const std::string mark = placeholder(value->first);
            if (text.compare(position, mark.size(), mark) == 0) {
                filled += value->second;
                position += mark.size();
                replaced = true;
            }
        }
        if (!replaced) {
            filled += text[position++];
        }
    }
    return filled;
}

// A copy of the error, for the substitutions the library keeps to itself.
class Substitutions : public po::error_with_option_name {
public:
    explicit Substitutions(const po::error_with_option_name& error) : po::error_with_option_name(error) {}

    bool any_holds_a_percent_sign() const {
        for (const auto& entry : values()) {
            if (entry.second.find('%') != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The library's message: its template, the defaults for missing values,
    // then every placeholder filled.
    std::string message() const {
        std::map<std::string, std::string> filled = values();
        std::string text = m_error_template;
        for (const auto& [name, default_text] : m_substitution_defaults) {
            if (filled[name].empty()) {
                replace_each_once(text, default_text.first, default_text.second);
            }
        }
        return fill_placeholders(text, filled);
    }

private:
    std::map<std::string, std::string> values() const {
        std::map<std::string, std::string> filled = m_substitutions;
        filled["canonical_option"] = get_canonical_option_name();
        filled["prefix"] = get_canonical_option_prefix();
        return filled;
    }
};

}  // namespace

std::string parse_error_text(const po::error& error) {
    if (const auto* named = dynamic_cast<const po::error_with_option_name*>(&error)) {
        const Substitutions substitutions(*named);
        if (substitutions.any_holds_a_percent_sign()) {
            return substitutions.message();
        }
    }
    return error.what();
}
