/*
 * Gives the message tests a common dictionary, a capture of standard error and short helpers that
 * turn messages into comparable values. The dictionary is loaded once and then serves the whole
 * process, so a test that replaces it has to load the same text again before it ends. The helpers
 * build encoded bytes by hand, decode them, and read back bytes, ids or text.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "md/md_fieldmap.h"
#include "md/md_itermap.h"
#include "md/md_message.h"
#include "md/md_mint.h"
#include "md/md_msgt.h"
#include "support/environment.h"

namespace md_test {

// The fields of the tests' dictionary, by type.
enum : std::uint16_t {
    // These ids have to match the lines of dictionary_text below, which gives each its type.
    INT_FIELD = 4,
    CHAR_FIELD = 5,
    INT64_FIELD = 6,
    FLOAT_FIELD = 7,
    DOUBLE_FIELD = 8,
    BUFFER_FIELD = 9,
    DATETIME_FIELD = 10,
    EPOCH_FIELD = 11,
    SHORT_FIELD = 12,
    FRACTION_FIELD = 13,
    OTHER_STRING_FIELD = 14,
    PRICE_FIELD = 15,  // Declared OPTI_PRICE, which is an INT.
    OTHER_INT_FIELD = 17,
    LONG_NAME_FIELD = 300,
    STRING_FIELD = 1010,
    // Deliberately absent from the dictionary, for tests of fields that must be refused.
    UNKNOWN_FIELD = 5000,
    // The highest 16-bit id. It is in the dictionary, yet iteration over a message stops at it.
    LAST_FIELD = 65535,
};

// Each line is a name, an id and a type. Compact ids follow the order of the lines, so moving a
// line renumbers the fields.
inline constexpr const char* dictionary_text = R"(
BID_SIZE 4 INT
TICK 5 CHAR
VOLUME 6 INT64
RATIO 7 FLOAT
PRICE 8 DOUBLE
BLOB 9 BUFFER
STAMP 10 DATETIME
EPOCH 11 EPOCH_NSEC
LOT 12 SHORT
FRAC 13 FRACTION
VENUE 14 STRING
OPTI 15 OPTI_PRICE
ASK_SIZE 17 INT
A_NAME_LONGER_THAN_THE_COLUMN 300 INT
SYMBOL 1010 STRING
RESERVED 65535 INT
)";

/// Makes the tests' dictionary the process's, once.
inline void use_test_dictionary() {
    // The initializer of a local static runs once, even with several threads. The folder and the
    // variable last only until the lambda returns, so the file has to be read within it.
    static const bool loaded = [] {
        const support::WorkingFolder folder;
        const support::ScopedVariable search("CONFIG_PATH", folder.path().string());
        support::write_file(folder.path() / "field_map.txt", dictionary_text);
        MD::MD_FieldMap::reload_text((folder.path() / "field_map.txt").string());
        return true;
    }();
    (void)loaded;
}

/// What the library writes to standard error while this lives.
class StandardError {
public:
    // The text stream is declared first, so it exists when its buffer is handed to std::cerr.
    StandardError() : m_previous(std::cerr.rdbuf(m_text.rdbuf())) {}
    // Puts the former buffer back before the text stream goes, so std::cerr never points to a dead
    // buffer. Nested captures must end in reverse order.
    ~StandardError() { std::cerr.rdbuf(m_previous); }
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;

    std::string text() const { return m_text.str(); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    void clear() { m_text.str({}); }

private:
    std::ostringstream m_text;
    std::streambuf* m_previous;
};

using Bytes = std::vector<unsigned char>;

// Takes ints so that characters and values such as 0xF2 can be mixed without narrowing errors.
inline Bytes bytes(std::initializer_list<int> values) {
    Bytes result;
    for (const int value : values) result.push_back(static_cast<unsigned char>(value));
    return result;
}

inline Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

inline Bytes bytes_of(const MD::MD_Message& message) {
    return Bytes(message.data(), message.data() + message.size());
}

inline std::unique_ptr<MD::MD_Message> decode(const Bytes& encoded) {
    return MD::MD_Message::createFromBytes(encoded.data(),
                                           static_cast<unsigned int>(encoded.size()));
}

inline std::vector<std::uint16_t> ids_of(const MD::MD_Message& message) {
    std::vector<std::uint16_t> ids;
    message.get_field_ids(ids);
    return ids;
}

inline std::string text_of(const MD::MD_Message& message, std::uint16_t id) {
    std::string text;
    // The marker keeps a field that cannot be read as text apart from one that holds an empty
    // string.
    return message.get(id, text) ? text : "<none>";
}

}  // namespace md_test
