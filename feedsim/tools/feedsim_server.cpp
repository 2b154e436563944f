// Runs the feed on loopback for a host program to talk to, and publishes quotes on it.
//
//   feedsim_server ACCOUNT_FILE [--disconnect-after SECONDS]
//
// Writes the host to connect to, an account and the certificate to trust into ACCOUNT_FILE (one
// "name=value" a line, readable by the owner only), then publishes a quote for each of a few
// instruments ten times a second until it receives SIGINT or SIGTERM. With --disconnect-after, once
// a session has held a subscription that long, the server disconnects it by force, once, so that
// the host can show that it recovers.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "feedsim/feed.h"
#include "feedsim/record.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Instrument {
    std::string topic;
    std::string description;
    double price;
};

struct Options {
    std::string account_file;
    std::optional<std::chrono::seconds> disconnect_after;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--disconnect-after" && i + 1 < argc) {
            options.disconnect_after = std::chrono::seconds(std::stoi(argv[++i]));
        } else if (options.account_file.empty() && argument.rfind("--", 0) != 0) {
            options.account_file = argument;
        } else {
            return std::nullopt;
        }
    }
    if (options.account_file.empty()) return std::nullopt;
    return options;
}

void write_account(const std::string& path, const feedsim::Feed& feed,
                   const feedsim::Account& account) {
    // The key is a secret of the simulated account: only its owner may read the file.
    const mode_t previous = umask(077);
    std::ofstream out(path, std::ios::trunc);
    umask(previous);
    out << "host=" << feed.address() << '\n'
        << "user=" << account.user << '\n'
        << "serial=" << account.serial << '\n'
        << "key_id=" << account.key_id << '\n'
        << "key=" << account.key << '\n'
        << "counter=" << account.counter << '\n'
        << "certificate=" << feed.certificate_file().string() << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

feedsim::Record quote(const Instrument& instrument, std::int64_t sequence) {
    // A small walk around the instrument's price, the same at every run.
    const double step = static_cast<double>((sequence * 7919) % 21 - 10) / 100.0;
    const double mid = instrument.price + step;
    return feedsim::Record{
        {feedsim::field::bid, mid - 0.01},
        {feedsim::field::ask, mid + 0.01},
        {feedsim::field::bid_size,
         std::int32_t{100 + static_cast<std::int32_t>(sequence % 9) * 100}},
        {feedsim::field::ask_size, std::int32_t{200}},
        {feedsim::field::last, mid},
        {feedsim::field::volume, std::int64_t{1000 + sequence * 10}},
        {feedsim::field::sequence, sequence},
        {feedsim::field::description, instrument.description},
    };
}

/// True once SIGINT or SIGTERM has arrived, waiting for one at most `wait`.
bool stop_requested(const sigset_t& signals, std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((wait - seconds).count() * 1'000'000)};
    return ::sigtimedwait(&signals, nullptr, &timeout) > 0;
}

int run(const Options& options) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so that every thread leaves them to `sigtimedwait`.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that goes away mid-answer is the servers' to notice, not a reason to stop.
    std::signal(SIGPIPE, SIG_IGN);

    feedsim::Feed feed;
    write_account(options.account_file, feed, feed.add_account("demo"));
    std::cout << "feedsim: serving on " << feed.address() << std::endl;

    const std::vector<Instrument> instruments = {
        {"5|X|US|ABC|", "Abc Industries", 101.25},
        {"5|X|US|XYZ|", "Xyz Holdings", 47.80},
        {"5|X|US|QRS|", "Qrs Logistics", 12.05},
    };
    std::int64_t sequence = 0;
    std::optional<Clock::time_point> subscribed_since;
    bool disconnected = false;

    while (!stop_requested(signals, std::chrono::milliseconds(100))) {
        ++sequence;
        for (const auto& instrument : instruments) {
            feed.publish(instrument.topic, quote(instrument, sequence));
        }
        if (!options.disconnect_after || disconnected) continue;
        if (feed.subscriptions().empty()) continue;
        if (!subscribed_since) subscribed_since = Clock::now();
        if (Clock::now() - *subscribed_since < *options.disconnect_after) continue;
        std::cout << "feedsim: disconnecting every session by force" << std::endl;
        feed.force_disconnect("Disconnected by the operator");
        disconnected = true;
    }
    std::cout << "feedsim: stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: feedsim_server ACCOUNT_FILE [--disconnect-after SECONDS]\n";
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& error) {
        std::cerr << "feedsim: " << error.what() << '\n';
        return 1;
    }
}
