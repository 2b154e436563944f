#include "otp/otpauthenticator.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "brio/brio_file.h"
#include "brio/brio_logger.h"

namespace Corvane::Ravimore {
namespace {

constexpr auto owner_only =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
constexpr int decimal = 10;

/// Nothing when the file cannot be read; `missing` then says whether that is because it is not
/// there.
std::optional<std::string> read_whole_file(const std::string& path, bool& missing) {
    // "e" opens it close-on-exec, so that no program the host starts inherits it.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                               std::fclose);
    missing = !file && (errno == ENOENT || errno == ENOTDIR);
    if (!file) return std::nullopt;

    std::string contents;
    std::array<char, BUFSIZ> block{};
    while (const std::size_t count = std::fread(block.data(), 1, block.size(), file.get())) {
        contents.append(block.data(), count);
    }
    if (std::ferror(file.get()) != 0) return std::nullopt;
    return contents;
}

/// The counter of a file: white space, a sign and digits, up to the first other byte, limited to
/// the range. Nothing when there are no digits.
std::optional<std::int64_t> counter_value(const std::string& text) {
    char* end = nullptr;
    const std::int64_t counter = std::strtoll(text.c_str(), &end, decimal);
    if (end == text.c_str()) return std::nullopt;
    return counter;
}

/// Accepts a sign and digits, and nothing else.
std::optional<std::int64_t> parse_counter(std::string_view text) {
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);

    std::int64_t counter = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, counter);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return counter;
}

}  // namespace

void OtpAuthenticator::init(const OtpConfig& config, bool force_input) {
    m_key_id = config.key_id;
    m_send_key_id = config.send_key_id;

    const std::string base = config.path.empty() ? m_key_id : config.path + '/' + m_key_id;
    m_counter_path = base + ".data";
    m_session_path = base + "-Session.data";

    std::string counter;
    CounterFileState state = CounterFileState::missing;
    if (!force_input) state = read_counter_file(m_key, counter);

    std::error_code ignored;
    if (state == CounterFileState::read) {
        m_counter = *counter_value(counter);
        BRIO_INFO(
            "Found an existing counter file, use the values in the file instead. If this is not "
            "desired, pls set the flag force_input as true");
    } else if (state == CounterFileState::unreadable &&
               std::filesystem::is_regular_file(m_counter_path, ignored)) {
        // Replacing it with the input would rewind the counter to passwords that the service has
        // already used up. Each login reads it again, and fails for as long as it cannot.
        m_counter = 0;
        BRIO_ERROR("Kept the OTP counter file " << m_counter_path
                                                << ", which is there but cannot be read");
    } else if (state == CounterFileState::malformed) {
        // Rewritten from the input, it would be rewound just the same; the host re-syncs it with
        // force_input.
        m_counter = 0;
        BRIO_ERROR("Kept the OTP counter file " << m_counter_path << ", which is malformed");
    } else {
        create_counter_file(config, force_input);
    }

    const std::size_t dash = config.user.find('-');
    m_user = config.user.substr(0, dash);
    m_serial = dash == std::string::npos ? config.serial : config.user.substr(dash + 1);
}

void OtpAuthenticator::create_counter_file(const OtpConfig& config, bool force_input) {
    const std::optional<std::int64_t> counter = parse_counter(config.counter);
    if (!counter) BRIO_ERROR(config.counter << " is not a valid counter value");
    m_counter = counter.value_or(0);

    // A line feed means nothing in a key, but in the file it would end the key.
    m_key = config.key;
    std::erase(m_key, '\n');

    if (force_input) {
        BRIO_INFO(
            "Flag force_input is set to true, will use the inputted counter value and overwrite "
            "the value in current counter file if it exists");
    } else {
        BRIO_INFO("No existing counter file found");
    }

    if (writeCounterFile(m_key, m_counter)) {
        BRIO_INFO("Created a new counter file " << m_counter_path);
    } else {
        BRIO_ERROR("Unable to write to counter file " << m_counter_path);
    }
}

bool OtpAuthenticator::readCounterFile(std::string& key, std::string& counter) const {
    return read_counter_file(key, counter) == CounterFileState::read;
}

OtpAuthenticator::CounterFileState OtpAuthenticator::read_counter_file(std::string& key,
                                                                       std::string& counter) const {
    key.clear();
    counter.clear();

    bool missing = false;
    const std::optional<std::string> contents = read_whole_file(m_counter_path, missing);
    if (!contents) {
        BRIO_ERROR("Unable to read OTP counter file " << m_counter_path);
        return missing ? CounterFileState::missing : CounterFileState::unreadable;
    }
    const std::size_t line_end = contents->find('\n');
    if (line_end == std::string::npos || line_end + 1 == contents->size()) {
        BRIO_ERROR("Malformed OTP counter file " << m_counter_path);
        return CounterFileState::malformed;
    }

    key = contents->substr(0, line_end);
    if (key.ends_with('\r')) key.pop_back();
    counter = contents->substr(line_end + 1);
    // A file without a key counts as missing, without a word.
    if (key.empty()) return CounterFileState::missing;
    if (!counter_value(counter)) {
        BRIO_ERROR("Malformed OTP counter file " << m_counter_path);
        key.clear();
        counter.clear();
        return CounterFileState::malformed;
    }
    return CounterFileState::read;
}

bool OtpAuthenticator::readCounterFile(std::string& key, std::int64_t& counter) const {
    std::string text;
    if (!readCounterFile(key, text)) return false;

    counter = *counter_value(text);
    return true;
}

bool OtpAuthenticator::read_login_counter(std::int64_t& counter, std::string& error) {
    std::string text;
    const CounterFileState state = read_counter_file(m_key, text);
    if (state == CounterFileState::read) {
        counter = *counter_value(text);
        return true;
    }
    error = state == CounterFileState::malformed
                ? "Malformed OTP counter file " + m_counter_path +
                      ", set force_input to re-sync the OTP key and counter"
                : "Failed to read counter file";
    return false;
}

bool OtpAuthenticator::writeCounterFile(const std::string& key, const std::string& counter) const {
    if (brio::replace_file(m_counter_path, key + '\n' + counter, owner_only) == 0) return true;

    BRIO_ERROR("Unable to write OTP counter file " << m_counter_path);
    return false;
}

bool OtpAuthenticator::writeCounterFile(const std::string& key, std::int64_t counter) const {
    return writeCounterFile(key, std::to_string(counter));
}

bool OtpAuthenticator::writeSessionFile(const std::string& auth_token,
                                        const std::string& session_id,
                                        const std::string& expiry) const {
    const std::string contents = auth_token + '\n' + session_id + '\n' + expiry;
    if (brio::replace_file(m_session_path, contents, owner_only) == 0) return true;

    BRIO_ERROR("Unable to write to " << m_session_path);
    return false;
}

}  // namespace Corvane::Ravimore
