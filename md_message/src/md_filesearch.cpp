#include "md/md_filesearch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "md_search.h"
#include "md_system.h"
#include "zra/private/convert/conversion.h"

namespace MD {

const FileSearchParameter::literal_t CONFIG_PATH{
    "CONFIG_PATH", "./etc:.:/home/tov/config/TOVconfig:./config_latest:./Config:./cfg"};

namespace {

using ZRA::ConvertDetail::NarrowToWide;
using ZRA::ConvertDetail::WideToNarrow;

constexpr char separator = '/';
constexpr wchar_t wide_separator = L'/';
constexpr char list_separator = ':';

/// The folders below a fallback folder that may hold a file, in the order they are tried; the
/// last is the folder itself.
constexpr std::array<std::wstring_view, 5> fallback_suffixes{L"/etc", L"/cfg", L"/config_latest",
                                                             L"/Config", L""};

std::string narrow(const std::wstring& text) {
    return std::string(WideToNarrow(text.data(), text.size()).text());
}

/// The first of the fallback folders below `base` that holds the file.
std::optional<std::string> search_below(const std::wstring& base, const char* file) {
    if (base.empty()) return std::nullopt;
    // A name that is not valid UTF-8 has no wide form, and could only match a folder.
    const NarrowToWide wide_file(file);
    if (wide_file.text().empty() && *file != '\0') return std::nullopt;
    for (const std::wstring_view suffix : fallback_suffixes) {
        std::wstring candidate = base;
        candidate += suffix;
        candidate += wide_separator;
        candidate += wide_file.text();
        std::string path = narrow(candidate);
        if (!path.empty() && platform::exists(path.c_str())) return path;
    }
    return std::nullopt;
}

}  // namespace

std::string file_search(const char* file, const FileSearchParameter& parameter, const char* product,
                        const char* maker) {
    if (file == nullptr) return {};

    const std::optional<std::string> variable = platform::environment(parameter.name().c_str());
    const std::string_view list = variable ? *variable : parameter.default_path();
    // Empty pieces count: "a::b" lists an empty folder between a and b.
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(list.find(list_separator, start), list.size());
        std::string candidate(list.substr(start, end - start));
        candidate += separator;
        candidate += file;
        if (platform::exists(candidate.c_str())) return candidate;
        if (end == list.size()) break;
        start = end + 1;
    }
    if (variable) return {};

    if (product != nullptr && *product != '\0') {
        std::wstring base = GetProgramDataFolder();
        if (!base.empty()) {
            if (base.back() != wide_separator) base += wide_separator;
            base += NarrowToWide(maker).text();
            base += wide_separator;
            base += NarrowToWide(product).text();
            if (std::optional<std::string> found = search_below(base, file)) return *found;
        }
    }
    if (std::optional<std::string> found = search_below(GetModuleFolder(), file)) return *found;
    return {};
}

std::string find_library_file(const char* file) {
    return file_search(file, FileSearchParameter(CONFIG_PATH), nullptr, "Corvane");
}

std::wstring GetProgramDataFolder() {
    return L"/var/lib";
}

std::wstring GetModuleFolder() {
    const std::string program = platform::executable_path();
    const std::size_t last = program.rfind(separator);
    if (last == std::string::npos) return {};
    // The root keeps its separator.
    const std::string folder = program.substr(0, last == 0 ? 1 : last);
    return std::wstring(NarrowToWide(folder.c_str()).text());
}

}  // namespace MD
