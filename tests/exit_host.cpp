// A host, linked with the library, that leaves while the library is busy: with the log open, or
// with a consumer in session. It prints "ready" just before it leaves, so that whoever runs it can
// tell a host that got there from one that failed on the way.
//
//     exit_host CASE LOG
//
// CASE is one of the names in `cases` below; LOG is the log file to open.

#include <qvconsumer_c.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "feedsim/feed.h"

namespace {

StringRef string_ref(std::string_view text) {
    return StringRef{text.data(), static_cast<std::uint16_t>(text.size())};
}

/// Runs a call that reports through an Error, releases the error, and tells of it on standard
/// error when it is not a success.
template <typename Call>
bool succeeded(Call&& call) {
    Error* error = nullptr;
    const bool returned = call(&error);
    std::int32_t code = -1;
    StringRef description{};
    const bool read =
        returned && Error_error_code(error, &code) && Error_description(error, &description);
    const bool ok = read && code == 0;
    if (!ok) {
        std::fprintf(stderr, "failed: %d %.*s\n", static_cast<int>(code),
                     static_cast<int>(description.length), description.data);
    }
    Error_delete(error);
    return ok;
}

bool open_log(const std::string& path) {
    const StringRef path_ref = string_ref(path);
    if (!succeeded([&](Error** error) { return QVConsumer_log_open(&path_ref, false, error); })) {
        return false;
    }
    // Enough lines that some are still waiting for the logging thread when the host leaves.
    for (int i = 0; i < 1000; ++i) QVConsumer_log("host line", QV_LOG_INFO);
    return true;
}

/// Updates that wait, unread, in the consumer's queues when the host leaves.
bool publish(feedsim::Feed& feed) {
    for (int i = 0; i < 100; ++i) {
        feed.publish("5|X|US|ABC|", feedsim::Record{{feedsim::field::bid, 1.0 + i}});
    }
    return true;
}

/// A consumer in session with a feed of its own, both left running.
bool start_session() {
    auto* feed = new feedsim::Feed();  // left to the exit, as the consumer is
    std::ofstream("field_map.txt") << feedsim::default_field_map();
    std::filesystem::create_directory("etc");
    setenv("SSL_CERT_FILE", feed->certificate_file().c_str(), 1);
    const feedsim::Account account = feed->add_account("user");
    QVConsumer* consumer = QVConsumer_new(nullptr, 2);
    if (consumer == nullptr) return false;
    const std::string address = feed->address();
    const std::string folder = std::filesystem::current_path().string();
    const StringRef host = string_ref(address), user = string_ref(account.user),
                    serial = string_ref(account.serial), key_id = string_ref(account.key_id),
                    key = string_ref(account.key), counter = string_ref(account.counter),
                    path = string_ref(folder), topic = string_ref("5|X|US|ABC|");
    return succeeded([&](Error** error) {
               return QVConsumer_authenticate(consumer, &host, &user, &serial, &key_id, &key,
                                              &counter, &path, false, error);
           }) &&
           succeeded([&](Error** error) { return QVConsumer_connect(consumer, error); }) &&
           succeeded([&](Error** error) {
               return QVConsumer_log_in_request_file(consumer, false, error);
           }) &&
           succeeded([&](Error** error) {
               return QVConsumer_subscribe(consumer, &topic, 1, 0, error);
           }) &&
           publish(*feed);
}

const std::map<std::string_view, std::function<bool(const std::string& log)>> cases{
    {"exit-with-log-open", open_log},
    {"exit-with-consumer-in-session",
     [](const std::string& log) { return open_log(log) && start_session(); }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto found = cases.find(argv[1]);
    if (found == cases.end()) return 2;
    if (!found->second(argv[2])) return 1;
    std::puts("ready");
    std::fflush(stdout);
    return 0;
}
