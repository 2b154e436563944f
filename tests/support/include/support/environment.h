#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace support {

/// A new, empty folder that is the working folder while this object lives and is removed with it.
class WorkingFolder {
public:
    WorkingFolder();
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_previous;
    std::filesystem::path m_path;
};

/// Sets an environment variable, or unsets it for `std::nullopt`, while this object lives.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

/// Creates or replaces the file, and any folders above it. Throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view contents);

/// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace support
