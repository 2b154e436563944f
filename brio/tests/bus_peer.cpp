// Usage: brio_bus_peer DESTINATION SUBJECT [DATA [WAIT_MS]]
//
// Posts one message on the control bus to DESTINATION ("process:name", "*:*" for every process)
// and prints the first reply to it: its subject on one line, then its data. Exits with 0 when a
// reply came, 1 when none came within WAIT_MS (default 10000), 2 when the bus failed.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "brio/brio_postoffice.h"
#include "brio/utils/string.h"

namespace {

struct Replies {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string wanted_ack;
    std::string wanted_nak;
    std::optional<std::pair<std::string, std::string>> first;
};

void on_reply(std::int32_t, const std::string&, const std::string& subject, const std::string& data,
              void* user_data) {
    auto& replies = *static_cast<Replies*>(user_data);
    const std::lock_guard lock(replies.mutex);
    if (replies.first || (subject != replies.wanted_ack && subject != replies.wanted_nak)) return;
    replies.first.emplace(subject, data);
    replies.arrived.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: " << argv[0] << " DESTINATION SUBJECT [DATA [WAIT_MS]]\n";
        return 2;
    }
    const std::string subject = argv[2];
    const std::string data = argc > 3 ? argv[3] : "";
    const auto wait = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 10000);

    // Never destroyed: a late reply to a message for every process may still arrive during exit.
    static brio::Immortal<Replies> shared;
    auto& replies = *shared;
    replies.wanted_ack = "%REPLY.ACK." + brio::upper_cased(subject);
    replies.wanted_nak = "%REPLY.NAK." + brio::upper_cased(subject);

    auto& bus = brio::PostOffice::instance();
    std::int32_t id = 0;
    if (bus.subscribe("%REPLY.>", "Replies to this peer", on_reply, &replies, true, true, id) != 0)
        return 2;
    if (bus.post(argv[1], subject, data) != 0) return 2;

    std::unique_lock lock(replies.mutex);
    if (!replies.arrived.wait_for(lock, wait, [&] { return replies.first.has_value(); })) return 1;
    std::cout << replies.first->first << '\n' << replies.first->second << std::flush;
    return 0;
}
