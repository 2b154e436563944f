#pragma once

#include <string>
#include <utility>

#include "md/md_export.h"

namespace MD {

/// Names the environment variable that lists the folders to search, separated by ":", and the list
/// to use when it is not set.
class MD_EXPORT FileSearchParameter {
public:
    struct literal_t {
        const char* name;
        const char* value;
    };

    FileSearchParameter(const char* name) : m_name(name ? name : "") {}
    FileSearchParameter(std::string name) : m_name(std::move(name)) {}
    FileSearchParameter(const literal_t& literal)
        : m_name(literal.name), m_default_path(literal.value) {}

    const std::string& name() const { return m_name; }
    const std::string& default_path() const { return m_default_path; }

    FileSearchParameter& default_path(std::string path) {
        m_default_path = std::move(path);
        return *this;
    }

private:
    std::string m_name;
    std::string m_default_path;
};

/// Where the library looks for its own files.
MD_EXPORT extern const FileSearchParameter::literal_t CONFIG_PATH;

/// The path of `file` in the first listed folder that has it, or an empty text. Unless the variable
/// is set, the search goes on below MAKER/PRODUCT in the program-data folder (when a product is
/// given) and then below the executable's folder, in its sub-folders etc, cfg, config_latest and
/// Config and in the folder itself. Texts are UTF-8. Throws `std::runtime_error` when it comes to a
/// product without a maker. Any thread may call it.
MD_EXPORT std::string file_search(const char* file, const FileSearchParameter& parameter,
                                  const char* product, const char* maker);

/// The folder that holds the data of installed programs.
MD_EXPORT std::wstring GetProgramDataFolder();

/// The folder of the host's executable; empty when it cannot be found out.
MD_EXPORT std::wstring GetModuleFolder();

}  // namespace MD
