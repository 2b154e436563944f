#include "feedsim/recovery_server.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace feedsim {
namespace {

bool begins_with_any_case(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char left, char right) {
               return std::toupper(static_cast<unsigned char>(left)) ==
                      std::toupper(static_cast<unsigned char>(right));
           });
}

}  // namespace

void History::add(RecordedUpdate update) {
    if (m_capacity == 0) return;
    if (m_updates.size() == m_capacity) m_updates.pop_front();
    m_updates.push_back(std::move(update));
}

std::vector<const RecordedUpdate*> History::range(const std::string& prefix, std::uint64_t start,
                                                  std::uint64_t end) const {
    std::vector<const RecordedUpdate*> found;
    for (const RecordedUpdate& update : m_updates) {
        if (update.time >= start && update.time <= end &&
            begins_with_any_case(update.topic, prefix)) {
            found.push_back(&update);
        }
    }
    return found;
}

std::string History::body(const RecordedUpdate& update) {
    Record record = update.record;
    record[field::msg_genesis] = static_cast<std::int64_t>(update.time);
    return encode(record, update.encoding);
}

std::uint32_t RecoveryServer::send_updates(const std::string& one_time_topic,
                                           const std::vector<const RecordedUpdate*>& updates,
                                           const std::function<bool()>& withheld) {
    std::uint32_t count = 0;
    for (const RecordedUpdate* update : updates) {
        ++count;
        if (withheld()) continue;
        m_port.send(
            recovery_update(one_time_topic, update->topic, History::body(*update), update->time));
    }
    return count;
}

}  // namespace feedsim
