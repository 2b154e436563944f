/*
 * Joins prices stored as whole, numerator and denominator fields into one decimal number, for
 * callers through getWND and for printing through PriceOutput. Printing walks the message's ids: a
 * _WHOLE field becomes one price line where possible, its parts are left out, and other fields
 * print as usual. A missing numerator counts as 0 and a missing denominator as 100.
 */
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "md/md_message.h"
#include "md_print.h"

namespace MD {

namespace {

using detail::write_field;
using detail::write_name;

constexpr std::string_view whole_suffix = "_WHOLE";
constexpr int default_denominator = 100;

/// Writes the field X_WHOLE as the one price X, when the dictionary knows X_NUM and X_DENOM.
bool write_price(std::ostream& out, const MD_FieldMap& dictionary, const MD_Message& message,
                 const FIELDS::field_rec& record) {
    int whole;
    // Returning false before anything is written lets the caller print the field as an ordinary
    // one.
    if (record.type != INT || !message.get(record.id, whole)) return false;
    const std::string& name = record.name;
    // The caller has checked the suffix, so the subtraction cannot wrap.
    const std::string base = name.substr(0, name.size() - whole_suffix.size());
    const auto numerator_field = dictionary.findByName(base + "_NUM");
    const auto denominator_field = dictionary.findByName(base + "_DENOM");
    if (numerator_field == dictionary.end() || denominator_field == dictionary.end()) return false;

    int numerator = 0;
    int denominator = default_denominator;
    message.get(numerator_field->id, numerator);
    message.get(denominator_field->id, denominator);
    // Parts of 12, 25 and 100 give 12.25. A denominator below 1 gives 0 and drops the whole part
    // too.
    const double price =
        denominator < 1 ? 0.0 : static_cast<double>(numerator) / denominator + whole;
    write_name(out, base);
    out << price << '\n';
    return true;
}

}  // namespace

bool MD_Message::getWND(std::uint16_t whole_id, std::uint16_t numerator_id,
                        std::uint16_t denominator_id, double& price) const {
    int whole = 0;
    int numerator = 0;
    int denominator = default_denominator;
    // Each read leaves its default in place when the field cannot be read.
    const bool read_whole = get(whole_id, whole);
    const bool read_numerator = get(numerator_id, numerator);
    const bool read_denominator = get(denominator_id, denominator);
    // One readable part is enough: a numerator of 50 alone gives 0.5. On failure price is left
    // untouched.
    if (!read_whole && !read_numerator && !read_denominator) return false;
    price = static_cast<double>(numerator) / denominator + whole;
    return true;
}

std::ostream& operator<<(std::ostream& out, const PriceOutput& prices) {
    if (prices.message == nullptr) return out;
    const MD_Message& message = *prices.message;
    const MD_FieldMap& dictionary = MD_FieldMap::instance();
    std::vector<std::uint16_t> ids;
    message.get_field_ids(ids);
    for (const std::uint16_t id : ids) {
        const auto record = dictionary.findById(id);
        if (record == dictionary.end()) {
            write_field(out, std::to_string(id), message, id);
            continue;
        }
        const std::string& name = record->name;
        // These are skipped even when the message has no matching _WHOLE field.
        if (name.ends_with("_NUM") || name.ends_with("_DENOM")) continue;
        if (name.ends_with(whole_suffix) && write_price(out, dictionary, message, *record)) {
            continue;
        }
        write_field(out, name, message, id);
    }
    return out;
}

}  // namespace MD
