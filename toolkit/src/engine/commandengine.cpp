#include "engine/commandengine.h"

#include <any>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "core/topic.h"

namespace Corvane::Ravimore {

namespace {

// The positions of a heartbeat's arguments.
constexpr std::size_t missed_mark = 0;
constexpr std::size_t session_mark = 1;

bool is_done(const Command& command) {
    return command.m_done && command.m_done->wait_for(std::chrono::seconds(0));
}

// The command is not ended by it: an answer may still come, and only the time limit is lost.
void log_timer_failure(const Command& command, const std::error_code& error) {
    BRIO_ERROR("Timer error for " << command_type_name(command.m_type) << " ("
                                  << command.m_id.to_string() << "): " << error.message());
}

bool is_missed_heartbeat(const Command& command) {
    if (command.m_type != CommandType::HEARTBEAT || command.m_args.size() <= missed_mark) {
        return false;
    }
    const bool* missed = std::any_cast<bool>(&command.m_args[missed_mark]);
    return missed != nullptr && *missed;
}

bool is_heartbeat_of_other_session(const Command& command, std::uint64_t session) {
    if (command.m_type != CommandType::HEARTBEAT || command.m_args.size() <= session_mark) {
        return false;
    }
    const auto* own = std::any_cast<std::uint64_t>(&command.m_args[session_mark]);
    return own != nullptr && *own != session;
}

Error timed_out_in(CommandType type) {
    return {errc::timed_out, "Timed out in " + command_type_name(type)};
}

/// The first argument of a command that names its topic or file; empty when there is none.
std::string subject_of(const Command& command) {
    const auto* subject =
        command.m_args.empty() ? nullptr : std::any_cast<std::string>(&command.m_args.front());
    return subject == nullptr ? std::string() : *subject;
}

/// The answer to a command that the close of its session, or of its consumer, left unanswered.
/// Built from the arguments alone, which no handler writes.
Error closed_error(const Command& command) {
    std::string topic = subject_of(command);
    normalize_topic(topic);
    std::string action;
    switch (command.m_type) {
        case CommandType::AUTHENTICATE: action = "authenticate"; break;
        case CommandType::CONNECT: action = "connect"; break;
        case CommandType::DISCONNECT: action = "disconnect"; break;
        case CommandType::LOGIN: action = "log in"; break;
        case CommandType::SUBSCRIBE: action = "subscribe to " + topic; break;
        case CommandType::UNSUBSCRIBE: action = "unsubscribe from " + topic; break;
        case CommandType::REQUEST_FILE: action = "request " + subject_of(command); break;
        // Sent to the server as given.
        case CommandType::RECOVER: action = "recover " + subject_of(command); break;
        default: action = "complete " + command_type_name(command.m_type);
    }
    return {errc::failed, "Unable to " + action + ", the connection was closed"};
}

}  // namespace

// ---- The queue.

CommandPtr CommandEngine::next(std::int64_t limit_ms) {
    CommandPtr command;
    // Left null when none came.
    (void)m_commands.pop(limit_ms, command);
    return command;
}

// ---- Running one command.

bool CommandEngine::run(const CommandPtr& command) {
    if (!take_in_hand(command)) return false;
    const std::string name = command_type_name(command->m_type);
    BRIO_DEBUG(DEB_TRACE,
               "Processing command of type " << name << ", queue size: " << m_commands.size());

    if (!m_executor.handles(command->m_type)) {
        (void)release_from_hand();
        BRIO_ERROR("No handler for command " << name);
        return false;
    }

    const bool missed = is_missed_heartbeat(*command);
    if (is_pending_type(command->m_type, false) && !missed && !add_pending_command(command)) {
        command->m_error = Error(errc::bad_state, "Unable to add " + name + " to pending commands");
        complete_command(command);
    } else {
        execute(command);
        // A missed heartbeat has done its work; completing it would count it as answered.
        if (!missed && !command->m_pending && !command->m_dropped) complete_command(command);
    }

    if (release_from_hand()) {
        // Its time-out came while it ran: a heartbeat is missed now, anything else has been
        // completed already and must not stay pending.
        if (command->m_type == CommandType::HEARTBEAT) {
            on_command_timeout(command);
        } else {
            remove_pending_command(command);
        }
    }
    return true;
}

void CommandEngine::execute(const CommandPtr& command) {
    try {
        m_executor.execute(command);
    } catch (const std::exception& exception) {
        command->m_error =
            Error(errc::failed, std::string("Unexpected failure: ") + exception.what());
    }
    if (!command->m_error.failed()) return;
    // A handler may have re-typed its command; it is reported under its new type.
    BRIO_ERROR(command->m_error.error_code()
               << " handling " << command_type_name(command->m_type) << ": "
               << brio::escape_controls(command->m_error.description()));
    if (is_pending_type(command->m_type, false)) command->m_pending = false;
}

bool CommandEngine::take_in_hand(const CommandPtr& command) {
    bool stale = false;
    {
        const brio::LockGuard lock(m_pending_mutex);
        // Its time-out completed it while it waited in the queue.
        if (command->m_async && is_done(*command)) return false;
        stale = is_heartbeat_of_other_session(*command, m_heartbeat_session.load());
        if (stale) {
            claim_completion(*command);
        } else {
            m_in_hand = command.get();
            m_in_hand_timed_out = false;
            m_in_hand_results.clear();
        }
    }
    // Its session ended while it waited; it neither goes out nor counts as missed.
    if (stale) command->m_timer->cancel();
    return !stale;
}

bool CommandEngine::release_from_hand() {
    const brio::LockGuard lock(m_pending_mutex);
    m_in_hand = nullptr;
    return std::exchange(m_in_hand_timed_out, false);
}

void CommandEngine::show_results_so_far(const CommandPtr& command) {
    const brio::LockGuard lock(m_pending_mutex);
    if (command.get() == m_in_hand) m_in_hand_results = command->m_results;
}

void CommandEngine::end_heartbeat_session() {
    std::vector<CommandPtr> retired;
    {
        const brio::LockGuard lock(m_pending_mutex);
        ++m_heartbeat_session;
        for (auto entry = m_pending_commands.begin(); entry != m_pending_commands.end();) {
            if (entry->second->m_type == CommandType::HEARTBEAT) {
                claim_completion(*entry->second);
                retired.push_back(std::move(entry->second));
                entry = m_pending_commands.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (const CommandPtr& heartbeat : retired) heartbeat->m_timer->cancel();
}

// ---- Sending and completing.

Error CommandEngine::send_command(const CommandPtr& command) {
    if (command->m_async) {
        if (command->m_timeout_sec != 0) {
            const brio::LockGuard lock(m_pending_mutex);
            // The command thread may have finished it already; a timer would only keep it.
            if (!is_done(*command)) {
                command->m_timer->start(
                    std::chrono::seconds(command->m_timeout_sec),
                    [this, command] { on_command_timeout(command); },
                    [command](const std::error_code& error) {
                        log_timer_failure(*command, error);
                    });
            }
        }
        return Error::NoError;
    }

    {
        const brio::LockGuard lock(m_pending_mutex);
        // The consumer is going, and nothing will run the command.
        if (m_consumer_closed) return closed_error(*command);
        m_waiters.emplace(command.get(), Waiter{});
    }
    bool answered = true;
    if (command->m_timeout_sec == 0) {
        command->m_done->wait();
    } else {
        answered = command->m_done->wait_for(std::chrono::seconds(command->m_timeout_sec));
    }

    Waiter waiter;
    {
        const brio::LockGuard lock(m_pending_mutex);
        const auto entry = m_waiters.find(command.get());
        waiter = entry->second;
        m_waiters.erase(entry);
        if (!answered && !waiter.claimed && !waiter.closed) {
            // The command runs on to its end; a later response for it is unknown.
            const auto pending = m_pending_commands.find(command->m_id);
            if (pending != m_pending_commands.end() && pending->second == command) {
                m_pending_commands.erase(pending);
            }
        }
    }
    if (waiter.closed) return *waiter.closed;
    if (answered) return command->m_error;
    if (waiter.claimed) {
        // Its answer came as the time ran out, and may have changed the session already; the
        // caller is told what it changed, which follows at once.
        command->m_done->wait();
        return command->m_error;
    }
    Error timed_out = timed_out_in(command->m_type);
    BRIO_ERROR(timed_out.description());
    m_executor.command_timed_out(*command);
    return timed_out;
}

bool CommandEngine::claim_completion(const Command& command) {
    if (is_done(command)) return false;
    // Nobody waits on the latch of an asynchronous command, so it can mark the claim at once;
    // a synchronous caller is woken only once the completion has run, and its claim is marked
    // beside it.
    if (command.m_async) {
        if (command.m_done) command.m_done->count_down();
        return true;
    }
    const auto waiter = m_waiters.find(&command);
    if (waiter == m_waiters.end()) return true;
    if (waiter->second.claimed || waiter->second.closed) return false;
    waiter->second.claimed = true;
    return true;
}

void CommandEngine::complete_waiting_commands(Closing closing) {
    std::vector<CommandPtr> answered;
    {
        const brio::LockGuard lock(m_pending_mutex);
        if (closing == Closing::consumer) {
            m_consumer_closed = true;
            // The command may be in hand, so the caller is given the outcome apart from it.
            // Asynchronous commands are left alone: the event thread no longer calls back.
            for (auto& [command, waiter] : m_waiters) {
                if (waiter.claimed || waiter.closed) continue;
                waiter.closed = closed_error(*command);
                command->m_done->count_down();
            }
            return;
        }
        for (auto entry = m_pending_commands.begin(); entry != m_pending_commands.end();) {
            const CommandPtr& command = entry->second;
            // Heartbeats end with their session on their own path, and the command in hand
            // with its handler.
            const bool spared =
                command->m_type == CommandType::HEARTBEAT || command.get() == m_in_hand;
            if (spared || !claim_completion(*command)) {
                ++entry;
                continue;
            }
            answered.push_back(command);
            entry = m_pending_commands.erase(entry);
        }
    }
    for (const CommandPtr& command : answered) {
        command->m_error =
            command->m_type == CommandType::UNSUBSCRIBE ? Error::NoError : closed_error(*command);
        finish_command(command);
    }
}

void CommandEngine::complete_command(const CommandPtr& command) {
    {
        const brio::LockGuard lock(m_pending_mutex);
        if (!claim_completion(*command)) return;
        const auto entry = m_pending_commands.find(command->m_id);
        if (entry != m_pending_commands.end() && entry->second == command) {
            m_pending_commands.erase(entry);
        }
    }
    finish_command(command);
}

void CommandEngine::finish_command(const CommandPtr& command) {
    m_executor.command_completed(command);
    if (!command->m_async) {
        command->m_done->count_down();
        return;
    }
    if (command->m_timer) command->m_timer->cancel();
    if (command->m_type >= CommandType::SERVER_MESSAGE) return;
    m_executor.deliver(std::make_shared<Event>(static_cast<EventType>(command->m_type),
                                               command->m_id, command->m_error, command->m_results,
                                               command->m_handler));
}

void CommandEngine::on_command_timeout(const CommandPtr& command) {
    const bool heartbeat = command->m_type == CommandType::HEARTBEAT;
    bool in_hand = false;
    bool requeue = false;
    Results shown;
    {
        const brio::LockGuard lock(m_pending_mutex);
        if (is_done(*command)) return;
        in_hand = command.get() == m_in_hand;
        // A heartbeat in hand is looked at again once its handler has returned.
        if (in_hand) m_in_hand_timed_out = true;
        if (heartbeat && in_hand) return;
        if (in_hand) shown = m_in_hand_results;

        const auto entry = m_pending_commands.find(command->m_id);
        const bool was_pending = entry != m_pending_commands.end() && entry->second == command;
        if (was_pending) m_pending_commands.erase(entry);
        if (heartbeat) {
            // One still queued goes out marked, and is handled as missed.
            if (!command->m_args.empty()) command->m_args[missed_mark] = true;
            requeue = was_pending;
        } else {
            claim_completion(*command);
        }
    }
    if (heartbeat) {
        if (requeue) m_commands.push(command);
        return;
    }

    Error timed_out = timed_out_in(command->m_type);
    BRIO_ERROR(timed_out.description());
    m_executor.command_timed_out(*command);
    if (in_hand) {
        // Its handler is still writing it, so the event is made from what stays fixed and what
        // the handler has shown. Nor is the executor told that it completed: it fails, and the
        // handler may still be writing it.
        m_executor.deliver(std::make_shared<Event>(static_cast<EventType>(command->m_type),
                                                   command->m_id, std::move(timed_out),
                                                   std::move(shown), command->m_handler));
        return;
    }
    command->m_error = std::move(timed_out);
    finish_command(command);
}

// ---- The pending commands.

bool CommandEngine::add_pending_command(const CommandPtr& command) {
    const brio::LockGuard lock(m_pending_mutex);
    return m_pending_commands.emplace(command->m_id, command).second;
}

CommandPtr CommandEngine::find_pending_command(const Uuid& id) const {
    const brio::LockGuard lock(m_pending_mutex);
    const auto entry = m_pending_commands.find(id);
    return entry == m_pending_commands.end() ? nullptr : entry->second;
}

bool CommandEngine::remove_pending_command(const CommandPtr& command) {
    const brio::LockGuard lock(m_pending_mutex);
    const auto entry = m_pending_commands.find(command->m_id);
    if (entry == m_pending_commands.end() || entry->second != command) return false;
    m_pending_commands.erase(entry);
    return true;
}

bool CommandEngine::complete_pending_command(const Uuid& id, const CommandPtr& response) {
    const CommandPtr pending = take_pending_command(id);
    if (!pending) return false;
    finish_pending_command(pending, response);
    return true;
}

CommandPtr CommandEngine::take_pending_command(const Uuid& id) {
    const brio::LockGuard lock(m_pending_mutex);
    const auto entry = m_pending_commands.find(id);
    if (entry == m_pending_commands.end()) return nullptr;
    CommandPtr pending = entry->second;
    if (!claim_completion(*pending)) return nullptr;
    m_pending_commands.erase(entry);
    return pending;
}

std::vector<CommandPtr> CommandEngine::take_pending_commands(
    const std::function<bool(const Command&)>& which) {
    std::vector<CommandPtr> taken;
    const brio::LockGuard lock(m_pending_mutex);
    for (auto entry = m_pending_commands.begin(); entry != m_pending_commands.end();) {
        if (!which(*entry->second) || !claim_completion(*entry->second)) {
            ++entry;
            continue;
        }
        taken.push_back(std::move(entry->second));
        entry = m_pending_commands.erase(entry);
    }
    return taken;
}

void CommandEngine::finish_pending_command(const CommandPtr& pending, const CommandPtr& response) {
    if (response != pending) {
        pending->m_error = response->m_error;
        for (const auto& [key, value] : response->m_results) {
            results_entry(pending->m_results, key) = value;
        }
    }
    finish_command(pending);
}

}  // namespace Corvane::Ravimore
