/*
 * Random operations run against a message and a plain model of it, once per encoding, with both
 * compared after each step. Each step draws a field and an operation, predicts the result, and
 * changes the model only where the message should change. Besides values, the model tracks stored
 * lengths, which settle whether an update rewrites a field in place or moves it to the end of the
 * buffer order. Round trips replace the message with its decoded copy, so later steps run on that.
 */
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "message_fixture.h"

namespace {

using namespace MD;
using namespace md_test;

// What a message should hold, kept as simply as possible: the values, and the ids in buffer order.
struct Model {
    using Value = std::variant<char, int, std::int64_t, double, std::string>;

    struct Field {
        Value value;
        std::size_t stored;  ///< The stored length, which decides whether an update moves it.
    };

    std::map<std::uint16_t, Field> fields;
    std::vector<std::uint16_t> order;

    // The id must be absent: appending it again would overwrite the map entry but list the id
    // twice in the order.
    void append(std::uint16_t id, Field field) {
        fields[id] = std::move(field);
        order.push_back(id);
    }
    // The id must be present, since erasing at the end iterator that a failed find returns is
    // undefined.
    void remove(std::uint16_t id) {
        fields.erase(id);
        order.erase(std::find(order.begin(), order.end(), id));
    }
};

// The fields that the sequences touch, with the type the dictionary gives each.
const std::vector<std::pair<std::uint16_t, std::uint8_t>> universe = {
    {INT_FIELD, INT},       {OTHER_INT_FIELD, INT},      {PRICE_FIELD, INT},
    {CHAR_FIELD, CHAR},     {INT64_FIELD, INT64},        {DOUBLE_FIELD, DOUBLE},
    {STRING_FIELD, STRING}, {OTHER_STRING_FIELD, STRING}};

struct EncodingRules {
    unsigned char code;
    std::size_t longest_stored_text;  ///< Of a STRING, NUL included.
    bool short_integers;              ///< INTs take 1, 2 or 4 bytes, and move unless they take 4.
};

class RandomSequences : public ::testing::TestWithParam<EncodingRules> {
protected:
    void SetUp() override { use_test_dictionary(); }

    // A text counts its NUL, so "abc" takes 4 bytes. With short integers, 127 takes 1 byte, 128
    // takes 2, and 32768 or -1 takes 4.
    std::size_t stored_length(const Model::Value& value) const {
        if (const auto* text = std::get_if<std::string>(&value)) return text->size() + 1;
        if (const auto* number = std::get_if<int>(&value)) {
            if (!GetParam().short_integers || *number < 0 || *number > 32767) return 4;
            return *number <= 127 ? 1 : 2;
        }
        return std::visit([](auto v) { return sizeof v; }, value);
    }

    Model::Value random_value(std::uint8_t type) {
        switch (type) {
            case CHAR: return static_cast<char>(pick(0, 255));
            case INT: {
                const int sizes[] = {0, 100, 200, 40000, -5};
                return sizes[pick(0, 4)] + pick(0, 3);
            }
            case INT64: return static_cast<std::int64_t>(m_random()) << 20;
            case DOUBLE: return pick(-1000, 1000) / 8.0;
            default: {
                // About one text in ten falls around the 255-byte limit of mInt: 254 characters
                // and the NUL still fit, 255 do not. The short lengths repeat often, which gives
                // updates of equal stored length.
                const std::size_t length = pick(0, 9) == 0 ? pick(250, 260) : pick(0, 12);
                return std::string(length, static_cast<char>('a' + pick(0, 25)));
            }
        }
    }

    // The visit picks the overload by the C++ type held in the variant, not by the dictionary, so
    // a value of the wrong type can be offered on purpose.
    bool write(MD_Message& message, std::uint16_t id, const Model::Value& value, bool update) {
        return std::visit(
            [&](const auto& v) { return update ? message.update(id, v) : message.add(id, v); },
            value);
    }

    // A failed ASSERT leaves only this function or the inner lambda, so the caller has to check
    // HasFatalFailure. Going through the whole universe covers absent fields too.
    void expect_same(const MD_Message& message, const Model& model) {
        ASSERT_EQ(message.fieldCount(), model.fields.size());
        ASSERT_EQ(ids_of(message), model.order);
        for (const auto& entry : universe) {
            const std::uint16_t id = entry.first;
            const auto found = model.fields.find(id);
            ASSERT_EQ(message.has(id), found != model.fields.end()) << id;
            if (found == model.fields.end()) continue;
            std::visit(
                [&](const auto& expected) {
                    std::decay_t<decltype(expected)> actual{};
                    ASSERT_TRUE(message.get(id, actual)) << id;
                    ASSERT_EQ(actual, expected) << id;
                },
                found->second.value);
        }
    }

    // Both arguments need the same type: an int with a size_t makes the call ambiguous between the
    // two overloads, hence the std::size_t{0} in some calls.
    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(m_random);
    }
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    std::mt19937_64 m_random{20240315};
};

TEST_P(RandomSequences, AgreeWithASimpleModel) {
    const EncodingRules rules = GetParam();
    StandardError refusals;
    auto message = MD_Message::createFromPB(rules.code);
    Model model;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const auto& entry = universe[pick(std::size_t{0}, universe.size() - 1)];
        const std::uint16_t id = entry.first;
        const std::uint8_t type = entry.second;
        const bool present = model.fields.count(id) != 0;
        switch (pick(0, 9)) {
            case 0:
            case 1: {  // add
                Model::Value value = random_value(type);
                const bool fits = stored_length(value) <= rules.longest_stored_text;
                ASSERT_EQ(write(*message, id, value, false), !present && fits);
                if (!present && fits) model.append(id, {value, stored_length(value)});
                break;
            }
            case 2:
            case 3:
            case 4: {  // update
                Model::Value value = random_value(type);
                const std::size_t stored = stored_length(value);
                const bool fits = stored <= rules.longest_stored_text;
                ASSERT_EQ(write(*message, id, value, true), fits);
                if (!fits) break;
                if (!present) {
                    model.append(id, {value, stored});
                } else if (Model::Field& field = model.fields[id];
                           rules.short_integers && type == INT ? field.stored == 4
                                                               : field.stored == stored) {
                    // The stored length stays as it was: under short integers, 40000 updated to 5
                    // still occupies 4 bytes. Changing 100 to 101 takes the other branch and moves
                    // the field, although both need 1 byte.
                    field.value = value;  // in place, an INT keeping its 4 bytes
                } else {
                    // The reference named field dies with this entry, so the new one is built from
                    // the locals. Updating "abc" to "abcd", 4 bytes to 5, puts the id last.
                    model.remove(id);
                    model.append(id, {value, stored});
                }
                break;
            }
            case 5: {  // a value of another type
                const Model::Value value = type == STRING ? Model::Value(1.5) : Model::Value("x");
                ASSERT_FALSE(write(*message, id, value, pick(0, 1) == 1));
                break;
            }
            case 6: {  // erase one
                ASSERT_EQ(message->erase(id), present);
                if (present) model.remove(id);
                break;
            }
            case 7: {  // erase a list, duplicates and absent ids included
                std::vector<std::uint16_t> ids;
                for (int n = pick(0, 3); n > 0; --n) {
                    ids.push_back(universe[pick(std::size_t{0}, universe.size() - 1)].first);
                }
                const bool all = std::all_of(
                    ids.begin(), ids.end(), [&](std::uint16_t i) { return model.fields.count(i); });
                // Worked out before the loop below changes the model. An empty message gives false
                // even for an empty list; an absent id gives false too, yet the present ids in the
                // list are still erased.
                const bool expected = !model.fields.empty() && (ids.empty() || all);
                ASSERT_EQ(message->erase(ids), expected);
                for (const std::uint16_t i : ids) {
                    // Skips absent ids and the repeat of a duplicate, which Model::remove cannot
                    // take.
                    if (model.fields.count(i)) model.remove(i);
                }
                break;
            }
            case 8: {  // a text copied from the message itself
                MD_Message::String view{};
                const std::uint16_t from = pick(0, 1) ? STRING_FIELD : OTHER_STRING_FIELD;
                if (!message->get(from, view)) break;
                // Copied before the update, which may move the bytes that the view points at.
                Model::Value value = std::string(view.data, view.length);
                const bool target_present = model.fields.count(STRING_FIELD) != 0;
                ASSERT_TRUE(message->update(STRING_FIELD, view));
                const std::size_t stored = stored_length(value);
                if (target_present && model.fields[STRING_FIELD].stored == stored) {
                    model.fields[STRING_FIELD].value = value;
                } else {
                    if (target_present) model.remove(STRING_FIELD);
                    model.append(STRING_FIELD, {value, stored});
                }
                break;
            }
            default: {  // through the wire and back
                if (pick(0, 20) == 0) {
                    message->clear();
                    model = Model();
                }
                auto decoded = decode(bytes_of(*message));
                ASSERT_NE(decoded, nullptr);
                ASSERT_EQ(bytes_of(*decoded), bytes_of(*message));
                // The model keeps its stored lengths here, so an INT of 5 held in 4 bytes must
                // still be updated in place after decoding.
                message = std::move(decoded);
                break;
            }
        }
        expect_same(*message, model);
        if (HasFatalFailure()) return;
    }
}

// Random texts take at most 261 bytes, so only mInt refuses any for length. gtest needs the
// generated names to be distinct.
INSTANTIATE_TEST_SUITE_P(EveryEncoding, RandomSequences,
                         ::testing::Values(EncodingRules{IterMap::code, 65535, false},
                                           EncodingRules{mInt::code, 255, true},
                                           EncodingRules{MsgT::code, 0xFFFFFFFF, false}),
                         [](const auto& info) {
                             switch (info.param.code) {
                                 case IterMap::code: return std::string("IterMap");
                                 case mInt::code: return std::string("mInt");
                                 default: return std::string("MsgT");
                             }
                         });

}  // namespace
