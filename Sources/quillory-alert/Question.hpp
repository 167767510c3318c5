// The question the host asks: one JSON object on one line, and the description of the alert that
// shows it.
#pragma once
#include "Support/Result.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

struct Question {
    std::string header;
    std::string message;  // left out of the alert when empty
    std::string allow;    // the alternate button
    std::string deny;     // the default button
    std::optional<std::string> checkbox;
    std::optional<std::string> icon;  // a file path

    // Extra keys are ignored; an optional key that is null is absent. Fails with a description of
    // what is wrong with the line.
    static Result<Question, std::string> decode(const std::string& line);
};

// One value of the alert description: a text, or a list of texts.
struct DescriptionValue {
    std::string text;
    std::optional<std::vector<std::string>> texts;
};

// The alert description keyed by the names of the alert's parts, in sorted order.
using AlertDescription = std::map<std::string, DescriptionValue>;

inline const std::string alertHeaderKey = "AlertHeader";
inline const std::string alertMessageKey = "AlertMessage";
inline const std::string alternateButtonTitleKey = "AlternateButtonTitle";
inline const std::string checkBoxTitlesKey = "CheckBoxTitles";
inline const std::string defaultButtonTitleKey = "DefaultButtonTitle";
inline const std::string iconURLKey = "IconURL";

AlertDescription describe(const Question& question);

// The description as one compact JSON object with sorted keys and "/" left unescaped.
std::string descriptionJson(const AlertDescription& description);
