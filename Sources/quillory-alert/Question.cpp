/*
 * Reads the host's question from one JSON line with simdjson, turns it into the alert description
 * keyed by part names, and writes that description back out as compact JSON. decode checks the
 * required texts first and then the optional ones, returning the first problem it finds. describe
 * leaves out an empty message. descriptionJson gets its sorted keys from the std::map order.
 */
#include "Question.hpp"

#include "Support/JsonString.hpp"

#include <simdjson.h>

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// A required text member, or why it is not one.
Result<std::string, std::string> requiredText(const object& question, const char* key) {
    element value;
    // A missing key makes the lookup itself fail, so absence and a wrong type get different
    // messages.
    if (question[key].get(value) != simdjson::SUCCESS) return fail("the question has no \"" + std::string(key) + "\"");
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) return fail("the question's \"" + std::string(key) + "\" is not a text");
    return std::string(text);
}

// An optional text member: absent when missing or null.
Result<std::optional<std::string>, std::string> optionalText(const object& question, const char* key) {
    element value;
    // A missing key and a null are treated alike, but a present number or object is still an
    // error.
    if (question[key].get(value) != simdjson::SUCCESS || value.is_null()) return std::optional<std::string>();
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) return fail("the question's \"" + std::string(key) + "\" is not a text");
    return std::optional<std::string>(std::string(text));
}

}  // namespace

Result<Question, std::string> Question::decode(const std::string& line) {
    simdjson::dom::parser parser;
    element document;
    if (auto error = parser.parse(line).get(document); error != simdjson::SUCCESS)
        return fail("the question is not valid JSON: " + std::string(simdjson::error_message(error)));
    object members;
    if (document.get(members) != simdjson::SUCCESS) return fail(std::string("the question is not a JSON object"));

    Question question;
    // Each pair points into question, so one loop fills every required field. Their order picks
    // which error is reported: a line lacking both "header" and "deny" fails on "header".
    std::pair<const char*, std::string*> required[] = {
        {"header", &question.header}, {"message", &question.message}, {"allow", &question.allow}, {"deny", &question.deny}};
    for (auto [key, field] : required) {
        auto text = requiredText(members, key);
        if (!text) return fail(text.error());
        *field = std::move(*text);
    }
    std::pair<const char*, std::optional<std::string>*> optional[] = {{"checkbox", &question.checkbox}, {"icon", &question.icon}};
    for (auto [key, field] : optional) {
        auto text = optionalText(members, key);
        if (!text) return fail(text.error());
        *field = std::move(*text);
    }
    return question;
}

AlertDescription describe(const Question& question) {
    AlertDescription description;
    // "deny" titles the default button and "allow" the alternate one, matching the response codes
    // main reads back.
    description[alertHeaderKey] = {question.header, {}};
    description[defaultButtonTitleKey] = {question.deny, {}};
    description[alternateButtonTitleKey] = {question.allow, {}};
    if (!question.message.empty()) description[alertMessageKey] = {question.message, {}};
    // The one checkbox title becomes a one-element list, so it is written as a JSON array.
    if (question.checkbox) description[checkBoxTitlesKey] = {{}, std::vector<std::string>{*question.checkbox}};
    if (question.icon) description[iconURLKey] = {*question.icon, {}};
    return description;
}

std::string descriptionJson(const AlertDescription& description) {
    using JsonString::quoted;
    using JsonString::Slash;
    std::string json = "{";
    for (const auto& [key, value] : description) {
        // json starts as "{", so a size above 1 means a member is already written and needs a
        // comma.
        if (json.size() > 1) json += ',';
        json += quoted(key, Slash::kept) + ':';
        if (value.texts) {
            json += '[';
            // Slash::kept leaves "/" as it is, so an icon path such as "/tmp/a.png" is written
            // unchanged.
            for (std::size_t i = 0; i < value.texts->size(); ++i) json += (i ? "," : "") + quoted((*value.texts)[i], Slash::kept);
            json += ']';
        } else {
            json += quoted(value.text, Slash::kept);
        }
    }
    return json + "}";
}
