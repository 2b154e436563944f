// Live updates of 160-byte bodies from a broadcast port, over loopback TCP, through one subscriber
// and 1, 2 or 4 workers into their data queues, which one host thread empties as they fill. The
// rate counts records decoded and handed to the host.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq_addon.hpp>

#include "channels/componentfactories.h"
#include "channels/subscriber.h"
#include "channels/worker.h"
#include "core/timermanager.h"
#include "delivery/latencytracker.h"
#include "feedsim/frames.h"
#include "feedsim/record.h"
#include "md/md_fieldmap.h"

namespace {

using namespace Corvane::Ravimore;

constexpr int instruments = 1000;
constexpr std::size_t body_size = 160;
constexpr int updates_per_round = 200'000;

// The benchmark function runs several times in one process, and the static makes the first call
// alone load the dictionary.
void use_feed_dictionary() {
    static const bool loaded = [] {
        const auto folder =
            std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "field_map.txt") << feedsim::default_field_map();
        MD::MD_FieldMap::reload_text((folder / "field_map.txt").string());
        std::filesystem::remove_all(folder);
        return true;
    }();
    (void)loaded;
}

// Encodes the record once with an empty description to learn its bare size, then fills the
// description with the difference: a bare size of 60 would take 100 letters to reach 160. A record
// already larger than `size` gets no filling and stays larger.
std::string body_of_size(std::size_t size) {
    feedsim::Record record{{feedsim::field::sequence, std::int64_t{1}},
                           {feedsim::field::bid, 101.25},
                           {feedsim::field::ask, 101.5},
                           {feedsim::field::description, std::string()}};
    const std::size_t bare = feedsim::encode(record, feedsim::Encoding::iter_map).size();
    record[feedsim::field::description] = std::string(size > bare ? size - bare : 0, 'd');
    return feedsim::encode(record, feedsim::Encoding::iter_map);
}

/// A broadcast port, a subscriber and its workers, as a consumer has them.
class Relay {
public:
    // The order matters: the port is bound first because the subscriber needs its number, and the
    // workers connect to the address of a subscriber that has started. The subscriber joins the
    // port last, when its workers are in place.
    explicit Relay(std::uint64_t worker_count) {
        m_port.set(zmq::sockopt::linger, 0);
        // No limit on queued messages. With one, an XPUB socket drops what a slow subscriber has
        // not taken, and run_round(), which waits for the full count, would not end.
        m_port.set(zmq::sockopt::sndhwm, 0);
        m_port.bind("tcp://127.0.0.1:*");
        const std::string endpoint = m_port.get(zmq::sockopt::last_endpoint);
        const auto number =
            static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));

        m_subscriber = std::make_shared<Subscriber>(nullptr, 2, number, worker_count, 0,
                                                    m_factories, m_latency);
        check(m_subscriber->start());
        for (std::uint64_t id = 0; id < worker_count; ++id) {
            // The callback holds a bare `this`, so the workers must not outlive this object.
            auto worker =
                std::make_shared<Worker>([this](const auto&) { ++m_markers; }, nullptr,
                                         static_cast<std::int32_t>(id), 0, m_factories, m_latency);
            check(worker->start());
            check(worker->connect(m_requests, m_subscriber->pub_address(), Uuid{}));
            m_workers.push_back(std::move(worker));
        }
        check(m_subscriber->connect(m_requests, "tcp://127.0.0.1", Uuid{}));
        check(m_subscriber->subscribe(m_requests, "", number, ""));
        // Waits for the subscription to arrive, since an XPUB socket discards what it sends while
        // nobody has subscribed.
        zmq::message_t subscription;
        (void)m_port.recv(subscription);
        // Every worker's subscription has to reach the subscriber before the count can start.
        while (m_markers.load() < worker_count) {
            to_multipart(feedsim::snapshot_complete(feedsim::new_uuid(), feedsim::new_uuid(), 0))
                .send(m_port);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int instrument = 0; instrument < instruments; ++instrument) {
            m_topics.push_back("5|X|US|I" + std::to_string(instrument) + "|");
        }
        m_body = body_of_size(body_size);
        m_header = feedsim::header(feedsim::StreamingType::streaming_update, 1);
    }

    /// Publishes `count` updates on one thread while the calling thread empties the queues.
    void run_round(int count) {
        // The port's socket belongs to this thread for the length of the round. A ZeroMQ socket
        // may move between threads only with a full memory barrier, which starting and joining the
        // thread provide.
        std::thread publisher([&] {
            for (int i = 0; i < count; ++i) {
                zmq::multipart_t message;
                // Instruments take turns: update 1000 is for instrument 0 again, and a round of
                // 200,000 gives each one 200 updates.
                message.addstr(m_topics[static_cast<std::size_t>(i % instruments)]);
                message.addstr(m_header);
                message.addstr(m_body);
                message.send(m_port);
            }
        });
        std::vector<pollfd> sockets;
        for (auto& worker : m_workers) {
            // Entry i of `sockets` stands for worker i; the loop below relies on the two sharing
            // an index.
            sockets.push_back({static_cast<int>(worker->get_socket()), POLLIN, 0});
        }
        ToolkitMessageDeque batch;
        int received = 0;
        while (received < count) {
            // A timeout or an interrupted call just polls again, as the count alone ends the loop.
            if (::poll(sockets.data(), sockets.size(), 1000) <= 0) continue;
            for (std::size_t index = 0; index < sockets.size(); ++index) {
                if ((sockets[index].revents & POLLIN) == 0) continue;
                m_workers[index]->swap(batch);
                // Read after the swap, so it is the number of records that this worker handed
                // over.
                received += static_cast<int>(batch.size());
            }
        }
        // Joined before returning, so the next round's thread can take over the port's socket.
        publisher.join();
    }

private:
    static void check(const Error& result) {
        if (result.failed()) throw std::runtime_error(result.description());
    }

    static zmq::multipart_t to_multipart(const feedsim::Frames& frames) {
        zmq::multipart_t message;
        for (const auto& frame : frames) message.addstr(frame);
        return message;
    }

    // Declaration order is also construction order: the port needs the context, the request socket
    // the factories, and the latency tracker the timers. Destruction runs backwards, so the
    // workers go before the subscriber, and both before the counter, the sockets and the context.
    zmq::context_t m_context;
    zmq::socket_t m_port{m_context, zmq::socket_type::xpub};
    ComponentFactories m_factories = ComponentFactories::create();
    ZmqComponent::RequestSocket m_requests = m_factories.socket_factory->create(ZMQ_DEALER);
    std::shared_ptr<TimerManager> m_timers = std::make_shared<TimerManager>();
    std::shared_ptr<LatencyTracker> m_latency = std::make_shared<LatencyTracker>(m_timers);
    std::atomic<std::uint64_t> m_markers{0};
    std::shared_ptr<Subscriber> m_subscriber;
    std::vector<std::shared_ptr<Worker>> m_workers;
    std::vector<std::string> m_topics;
    std::string m_body;
    std::string m_header;
};

void relay(benchmark::State& state) {
    use_feed_dictionary();
    // Built outside the timed loop, so connecting and subscribing do not weigh on the rate.
    Relay relay(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) relay.run_round(updates_per_round);
    // The rate divides by wall time, as UseRealTime() asks below. The calling thread sleeps in
    // poll(), so its processor time would make the rate look too high.
    state.SetItemsProcessed(state.iterations() * updates_per_round);
}

BENCHMARK(relay)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
