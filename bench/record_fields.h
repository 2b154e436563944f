#pragma once

// The typical record that both benchmark programs decode, and the dictionary that holds it.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "md/md_fieldmap.h"
#include "md/md_message.h"

namespace bench {

// 10 INT, 5 DOUBLE, 2 INT64 and 3 short STRING fields, in this order. Their ids are spread over
// the dictionary so that their entries do not share cache lines.
inline constexpr std::array<MD::DATATYPES, 20> record_types = {
    MD::INT,    MD::INT,   MD::INT,   MD::INT,    MD::INT,    MD::INT,    MD::INT,
    MD::INT,    MD::INT,   MD::INT,   MD::DOUBLE, MD::DOUBLE, MD::DOUBLE, MD::DOUBLE,
    MD::DOUBLE, MD::INT64, MD::INT64, MD::STRING, MD::STRING, MD::STRING};
inline constexpr std::uint16_t first_id = 7;
inline constexpr std::uint16_t id_step = 197;

/// The id of the record's field at `position`, from 0.
constexpr std::uint16_t id_at(std::size_t position) {
    return static_cast<std::uint16_t>(first_id + id_step * position);
}

inline const char* type_name(MD::DATATYPES type) {
    switch (type) {
        case MD::INT: return "INT";
        case MD::DOUBLE: return "DOUBLE";
        case MD::INT64: return "INT64";
        default: return "STRING";
    }
}

/// Makes the process's dictionary `size` records long, holding the record's fields; `program`
/// names the file it is written to for a moment.
inline void load_dictionary(std::size_t size, const std::string& program) {
    std::string text;
    const auto add = [&](std::size_t id, const char* prefix, const char* type) {
        text.append(prefix).append(std::to_string(id)).append(" ");
        text.append(std::to_string(id)).append(" ").append(type).append("\n");
    };
    for (std::size_t position = 0; position < record_types.size(); ++position) {
        add(id_at(position), "F", type_name(record_types[position]));
    }
    std::size_t written = record_types.size();
    for (std::size_t id = 1; written < size; ++id) {
        if (id >= first_id && (id - first_id) % id_step == 0 &&
            (id - first_id) / id_step < record_types.size()) {
            continue;
        }
        add(id, "X", "INT");
        ++written;
    }
    const auto path = std::filesystem::temp_directory_path() /
                      (program + "-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(path) << text;
    MD::MD_FieldMap::reload_text(path.string());
    std::filesystem::remove(path);
}

}  // namespace bench
