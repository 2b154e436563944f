#include "jsonobject.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <utility>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Corvane::Ravimore::JsonMessages {

namespace {

// The text comes from a peer that has proved nothing yet, and a recursive parser runs out of stack
// on deep nesting. Numbers stay text until we read them: a member is an integer only when its text
// is one that fits.
constexpr unsigned parse_flags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseInsituFlag;

/// Adds the members of the outermost object, and stops the parser when that is not an object.
class MemberCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberCollector> {
public:
    explicit MemberCollector(JsonObject& object) : m_object(object) {}

    bool Default() { return take(std::monostate()); }
    bool Bool(bool value) { return take(value); }

    bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        return take(std::string(text, length));
    }

    bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        std::int32_t value = 0;
        const auto [end, failure] = std::from_chars(text, text + length, value);
        return failure == std::errc() && end == text + length ? take(value) : Default();
    }

    bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        m_name.assign(text, length);
        return true;
    }

    bool StartObject() { return (m_depth == 0 || Default()) && descend(); }
    bool StartArray() { return Default() && descend(); }
    bool EndObject(rapidjson::SizeType /*members*/) { return ascend(); }
    bool EndArray(rapidjson::SizeType /*elements*/) { return ascend(); }

private:
    bool take(JsonObject::Value value) {
        if (m_depth == 1) m_object.add(m_name, std::move(value));
        return m_depth > 0;
    }

    bool descend() {
        ++m_depth;
        return true;
    }

    bool ascend() {
        --m_depth;
        return true;
    }

    JsonObject& m_object;
    std::string m_name;
    std::size_t m_depth = 0;
};

struct ValueWriter {
    void operator()(std::monostate /*none*/) const { writer.Null(); }
    void operator()(const std::string& text) const { writer.String(text.c_str()); }
    void operator()(std::int32_t number) const { writer.Int(number); }
    void operator()(bool flag) const { writer.Bool(flag); }

    rapidjson::Writer<rapidjson::StringBuffer>& writer;
};

}  // namespace

std::optional<JsonObject> JsonObject::parse(std::string text) {
    JsonObject object;
    MemberCollector collector(object);
    rapidjson::InsituStringStream stream(text.data());
    if (rapidjson::Reader().Parse<parse_flags>(stream, collector).IsError()) return std::nullopt;
    return object;
}

void JsonObject::add(std::string name, Value value) {
    if (auto* text = std::get_if<std::string>(&value)) {
        text->resize(std::min(text->find('\0'), text->size()));
    }
    m_members.push_back({std::move(name), std::move(value)});
}

const JsonObject::Value* JsonObject::find(std::string_view name) const {
    const auto found = std::ranges::find(m_members, name, &Member::name);
    return found == m_members.end() ? nullptr : &found->value;
}

std::string JsonObject::to_compact_text() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer writer(buffer);
    writer.StartObject();
    for (const auto& [name, value] : m_members) {
        writer.Key(name.c_str());
        std::visit(ValueWriter{writer}, value);
    }
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace Corvane::Ravimore::JsonMessages
