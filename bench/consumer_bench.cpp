// The library's speed, end to end, beside a bare ZeroMQ socket that reads the same stream from the
// same sender. Each section measures in a process of its own and prints its rows of one table:
//
//   consumer_bench header | throughput | latency | lifecycle | idle | memory | queue | decode
//
// Records come from ready-made bytes on a plain socket (see zmtp_sender.h) to a host that takes
// each one through the C interface and reads its sequence number.

#include <qvconsumer_c.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "decode.h"
#include "feedsim/feed.h"
#include "hosts.h"
#include "stream.h"
#include "table.h"
#include "zmtp_sender.h"

namespace bench {
namespace {

// The throughput and latency sections take this many pairs of runs and judge the median of the
// ratios, so one disturbed pair does not decide a row.
constexpr int repetitions = 5;
// Only the throughput section repeats the bare socket within a repetition, so its three worker
// counts cost 3 x 5 x (2 + 1) = 45 runs of throughput_records each.
constexpr int baseline_runs = 2;
constexpr int stream_rounds = 100;
constexpr std::uint64_t throughput_records = 2'000'000;
constexpr double latency_rate = 10'000;
// At latency_rate this is two seconds of sending a run: 20,000 records at 10,000 a second.
constexpr std::uint64_t latency_records = 20'000;
constexpr int lifecycle_repetitions = 20;
constexpr auto idle_span = std::chrono::seconds(5);
constexpr std::uint64_t endurance_records = 10'000'000;
// Paced, not flat out: 10,000,000 records at this rate take 50 seconds to send.
constexpr double endurance_rate = 200'000;
constexpr std::uint64_t queued_records = 200'000;
constexpr std::uint64_t queue_warm_up = 20'000;
constexpr double mib = 1024.0 * 1024.0;

// Takes the values by copy because nth_element reorders them, and the caller uses the same list
// for the next percentile. The rank is cut down to a whole index with no interpolation: for 20,000
// values, 0.99 gives 0.99 x 19,999 = 19,799.01 and so the value at index 19,799 in sorted order.
// An empty list gives 0, which also keeps size() - 1 from wrapping.
double percentile(std::vector<std::int64_t> values, double fraction) {
    if (values.empty()) return 0;
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    return static_cast<double>(values[rank]);
}

// Each text goes out with its length as the precision, since a string_view need not end in a zero
// byte. The width only pads: a longer text is printed whole and pushes its line's later columns to
// the right.
void row(std::string_view what, std::string_view measured, std::string_view baseline,
         std::string_view ratio, std::string_view must, std::string_view aim) {
    std::printf("| %-44.*s | %-31.*s | %-18.*s | %-24.*s | %-22.*s | %-10.*s |\n",
                static_cast<int>(what.size()), what.data(), static_cast<int>(measured.size()),
                measured.data(), static_cast<int>(baseline.size()), baseline.data(),
                static_cast<int>(ratio.size()), ratio.data(), static_cast<int>(must.size()),
                must.data(), static_cast<int>(aim.size()), aim.data());
    // Keeps rows in step with the figures on the standard error when the output goes to a pipe or
    // a file, where it would otherwise be held in a buffer.
    std::fflush(stdout);
}

void header() {
    row("what", "measured", "baseline", "ratio", "must reach", "aim");
    row("---", "---", "---", "---", "---", "---");
}

std::string verdict(bool met) {
    return met ? "" : " (short)";
}

/// Processor time by thread name, in nanoseconds.
std::map<std::string, std::uint64_t> times_by_name() {
    std::map<std::string, std::uint64_t> times;
    // Threads that share a name are added together, and a thread that has already ended is not in
    // the list at all.
    for (const ThreadTime& thread : thread_times()) times[thread.name] += thread.ns;
    return times;
}

/// Records a second from sending the first to taking the last. The rate and where the threads
/// spent their time go to the standard error, as nanoseconds a record; the sender's own is taken
/// as it ends, since it is gone by the time the others are read.
template <typename Host>
double timed_run(Host& host, Stream& stream, std::uint64_t count, Drained& drained) {
    const auto before = times_by_name();
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t sender_ns = 0;
    {
        // The sender runs beside drain() on this thread, and the block's end joins it. That join
        // has to come before sender_ns is read below, as the variable is a plain integer written
        // by the other thread; it also puts the end of sending inside the measured time.
        std::jthread sender([&] {
            stream.send(host.peer(), count);
            sender_ns = own_thread_ns();
        });
        drained = host.drain(count);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    // Uses the records that arrived, not the count asked for, so a run that lost some is not
    // credited with them. When drain() gives up after a quiet spell, that wait is part of the time
    // too.
    const double rate = static_cast<double>(drained.records) / took.count();
    const auto per_record = [&](std::uint64_t ns) {
        return format(" %.0f", static_cast<double>(ns) / static_cast<double>(count));
    };
    std::string spent = " sender" + per_record(sender_ns);
    for (const auto& [name, ns] : times_by_name()) {
        const auto earlier = before.find(name);
        const std::uint64_t used = ns - (earlier == before.end() ? 0 : earlier->second);
        // Leaves out threads that used less than a hundredth of the elapsed time. In a run of 2 s,
        // or 2,000,000,000 ns, a thread with 19 ms is skipped (1,900,000,000 is less) and one with
        // 20 ms is listed.
        if (used * 100 < static_cast<std::uint64_t>(took.count() * 1e9)) continue;
        spent += " " + name + per_record(used);
    }
    std::fprintf(stderr, "%s %.0fk/s; threads, ns a record:%s\n", host.name(), rate / 1000,
                 spent.c_str());
    return rate;
}

/// Where the system puts a bare socket's two threads, sharing a cache or not, moves its rate by
/// as much as three times from one run to the next. So its rate in a repetition is the faster of
/// two runs: the library is held against what the bare socket can do, not against a bare run that
/// its placement slowed down.
template <typename Host>
double best_run(Host& host, Stream& stream, std::uint64_t count) {
    double best = 0;
    for (int run = 0; run < baseline_runs; ++run) {
        // What the bare run drained is dropped here; only the library's losses reach the table.
        Drained drained;
        best = std::max(best, timed_run(host, stream, count, drained));
    }
    return best;
}

// What one worker count has to reach. The text is printed as it stands and the number is what the
// verdict compares, so the two have to be changed together.
struct ThroughputTarget {
    int workers;
    double must_reach;
    const char* must_text;
};

// Bare and library runs alternate within a repetition, and the verdict takes the median of the
// ratios, not the ratio of the medians, so a spell in which the machine is slow weighs on both
// sides of a pair. With the bare socket at 1,000k/s and the library at 900k/s the ratio is 0.90,
// enough for a target of 0.85.
void throughput() {
    WorkingFolder folder;
    feedsim::Feed feed;
    constexpr ThroughputTarget targets[] = {
        {1, 0.7, "0.7x, none lost"}, {2, 0.85, "0.85x, none lost"}, {4, 0.85, "0.85x, none lost"}};
    std::map<int, std::vector<double>> rates;
    for (const ThroughputTarget& target : targets) {
        const int workers = target.workers;
        // Hosts are rebuilt for each worker count but live through its repetitions, so connecting
        // and subscribing stay out of the timing. The library host remembers the last sequence
        // number of each instrument between runs, which is why one stream goes with it for all of
        // them. The listeners are declared first and so outlive the hosts.
        Listener bare_listener, library_listener;
        BareHost bare(bare_listener);
        LibraryHost library(feed, library_listener, workers);
        Stream bare_stream(stream_rounds), library_stream(stream_rounds);
        std::vector<double> bare_rates, library_rates, ratios;
        std::uint64_t lost = 0;
        for (int run = 0; run < repetitions; ++run) {
            Drained drained;
            bare_rates.push_back(best_run(bare, bare_stream, throughput_records));
            library_rates.push_back(
                timed_run(library, library_stream, throughput_records, drained));
            ratios.push_back(library_rates.back() / bare_rates.back());
            // Gaps in the sequence, records out of order and records that had not come when
            // drain() gave up all count, and a single one marks the row as short however fast it
            // was.
            lost += drained.missing + drained.misordered + (throughput_records - drained.records);
        }
        rates[workers] = library_rates;
        const Spread ratio = spread_of(ratios);
        row("records/s, " + std::to_string(workers) + (workers == 1 ? " worker" : " workers") +
                ", vs bare XSUB",
            format("%.0fk/s, ", median(library_rates) / 1000) +
                (lost == 0 ? "none lost" : std::to_string(lost) + " lost"),
            format("%.0fk/s", median(bare_rates) / 1000),
            format_spread(ratio, "%.2f") + verdict(ratio.median >= target.must_reach && lost == 0),
            target.must_text, "1.0x");
    }
    std::vector<double> scaling;
    // Reads the rates kept above by worker count, pairing runs with the same index. Both 1 and 4
    // must stay among the targets: for a missing key the map would make an empty list, and
    // indexing it would read out of bounds.
    for (int run = 0; run < repetitions; ++run) scaling.push_back(rates[4][run] / rates[1][run]);
    const Spread ratio = spread_of(scaling);
    row("records/s, 4 workers vs 1", format("%.0fk/s", median(rates[4]) / 1000),
        format("%.0fk/s", median(rates[1]) / 1000),
        format_spread(ratio, "%.2f") + verdict(ratio.median >= 0.9), "0.9x", "faster");
}

/// One run's median and 99th percentile, in microseconds.
struct Latency {
    double median;
    double tail;
};

template <typename Host>
Latency latency_run(Host& host, Stream& stream) {
    // Sends at a fixed pace, so that the figures show the way from sender to host and not the time
    // spent in a backlog. The thread uses the caller's host and stream, and is joined on return,
    // after the percentiles are worked out.
    std::jthread sender([&] { stream.send(host.peer(), latency_records, latency_rate); });
    const Drained drained = host.drain(latency_records, true);
    return {percentile(drained.latencies_ns, 0.5) / 1000,
            percentile(drained.latencies_ns, 0.99) / 1000};
}

// The bare socket and the library are measured in turn, as for throughput, but here lower is
// better: a bare median of 40 us and a library median of 90 us give 2.25, within the 2.5 that the
// row asks for.
void latency() {
    WorkingFolder folder;
    feedsim::Feed feed;
    Listener bare_listener, library_listener;
    BareHost bare(bare_listener);
    LibraryHost library(feed, library_listener, 1);
    QVConsumer_set_notify_queue_message_limit(library.consumer(), 1);
    Stream bare_stream(stream_rounds), library_stream(stream_rounds);
    std::vector<double> bare_medians, bare_tails, library_medians, library_tails;
    std::vector<double> median_ratios, tail_ratios;
    for (int run = 0; run < repetitions; ++run) {
        const Latency theirs = latency_run(bare, bare_stream);
        const Latency ours = latency_run(library, library_stream);
        std::fprintf(stderr, "latency, us, median and p99: bare %.0f %.0f, library %.0f %.0f\n",
                     theirs.median, theirs.tail, ours.median, ours.tail);
        bare_medians.push_back(theirs.median);
        bare_tails.push_back(theirs.tail);
        library_medians.push_back(ours.median);
        library_tails.push_back(ours.tail);
        median_ratios.push_back(ours.median / theirs.median);
        tail_ratios.push_back(ours.tail / theirs.tail);
    }
    const Spread median_ratio = spread_of(median_ratios), tail_ratio = spread_of(tail_ratios);
    row("socket to host, 10,000/s, limit 1: median", format("%.0f us", median(library_medians)),
        format("%.0f us", median(bare_medians)),
        format_spread(median_ratio, "%.1f") + verdict(median_ratio.median <= 2.5), "2.5x", "2x");
    row("socket to host, 10,000/s, limit 1: p99", format("%.0f us", median(library_tails)),
        format("%.0f us", median(bare_tails)),
        format_spread(tail_ratio, "%.1f") + verdict(tail_ratio.median <= 3), "3x", "2x");
}

// Times creation and deletion as one, without logging in or connecting, so the figure is the cost
// of starting and stopping the consumer alone.
void lifecycle() {
    WorkingFolder folder;
    std::vector<double> took_ms;
    for (int run = 0; run < lifecycle_repetitions; ++run) {
        const auto began = std::chrono::steady_clock::now();
        QVConsumer* consumer = QVConsumer_new(nullptr, 4);
        if (consumer == nullptr) throw std::runtime_error("bench: no consumer");
        QVConsumer_delete(consumer);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - began;
        took_ms.push_back(took.count());
    }
    const double ours = median(took_ms);
    row("QVConsumer_new with 4 workers, then _delete", format("%.2f ms", ours), "-", "-",
        "100 ms" + verdict(ours <= 100), "10 ms");
}

/// Processor time of the threads that `make` starts, and of this one, while this one waits on
/// `wait` for the span.
template <typename Make, typename Wait>
double idle_share(Make&& make, Wait&& wait) {
    // The ids alive before `make` runs are what tells its threads apart later. The feed is built
    // before this call, so threads it has already started are not charged to the host.
    std::set<int> before;
    for (const ThreadTime& thread : thread_times()) before.insert(thread.id);
    auto made = make();
    const int self = static_cast<int>(::gettid());
    // Lets the work of starting up die down, so that it does not fall into the span.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto sum = [&] {
        std::uint64_t total = 0;
        for (const ThreadTime& thread : thread_times()) {
            // This thread was there before `make`, so it has to be let in by its id: the waiting
            // it does is part of what an idle host costs.
            if (thread.id == self || !before.contains(thread.id)) total += thread.ns;
        }
        return total;
    };
    // These figures are for the standard error only. They cover the whole process by name, so they
    // can list threads that the returned share leaves out.
    const auto before_span = times_by_name();
    const std::uint64_t start = sum();
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < idle_span) wait(*made);
    // The time is measured again, not taken from idle_span, because the last wait may run past the
    // end: with waits of a second the span can come close to six. Using 5 ms of processor time in
    // 5 s gives 100 x 5,000,000 / 5,000,000,000 = 0.1.
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - began;
    const std::uint64_t used = sum() - start;
    std::string spent;
    for (const auto& [name, ns] : times_by_name()) {
        const auto earlier = before_span.find(name);
        const std::uint64_t delta = ns - (earlier == before_span.end() ? 0 : earlier->second);
        if (delta > 0) spent += " " + name + format(" %.0f", static_cast<double>(delta) / 1000);
    }
    std::fprintf(stderr, "idle threads, us in the span:%s\n", spent.c_str());
    return 100.0 * static_cast<double>(used) / took.count();
}

// Nothing is sent to either host, so each wait runs to its timeout of a second. The bare host is
// gone before the library's is made, as idle_share() owns what `make` returns.
void idle() {
    WorkingFolder folder;
    feedsim::Feed feed;
    Listener bare_listener, library_listener;
    const double theirs = idle_share([&] { return std::make_unique<BareHost>(bare_listener); },
                                     [](BareHost& host) { (void)host.drain(1, false, 1000); });
    const double ours =
        idle_share([&] { return std::make_unique<LibraryHost>(feed, library_listener, 4); },
                   [](LibraryHost& host) { (void)host.wait(1000); });
    row("processor time, subscribed idle consumer", format("%.3f%% of a core", ours),
        format("%.3f%%", theirs), "-", "1%" + verdict(ours <= 1), "0.1%");
}

// Resident memory follows the deepest backlog so far, as idle records stay pooled for reuse, and
// should not follow the number of records: it is read at a tenth, at half and at the end.
void memory() {
    WorkingFolder folder;
    feedsim::Feed feed;
    Listener listener;
    LibraryHost library(feed, listener, 4);
    Stream stream(stream_rounds);
    // Declared after the host and the stream it uses, so that it is joined before they are
    // destroyed.
    std::jthread sender([&] { stream.send(library.peer(), endurance_records, endurance_rate); });
    constexpr std::uint64_t step = 200'000;
    std::uint64_t taken = 0, lost = 0, tenth = 0, half = 0;
    while (taken < endurance_records) {
        // May return more than was asked for, because the host takes whole queues. No records at
        // all means that the stream went quiet, and what is still owed is then added to the losses
        // after the loop.
        const Drained drained = library.drain(std::min(step, endurance_records - taken));
        if (drained.records == 0) break;
        taken += drained.records;
        lost += drained.missing + drained.misordered;
        const std::uint64_t resident = resident_bytes();
        // Overwritten until the mark is passed, so each variable ends as the last reading at or
        // before its mark. The readings can fall a little short of 1M and 5M when a step
        // overshoots.
        if (taken <= endurance_records / 10) tenth = resident;
        if (taken <= endurance_records / 2) half = resident;
        std::fprintf(stderr, "resident after %llu records: %.1f MiB\n",
                     static_cast<unsigned long long>(taken), static_cast<double>(resident) / mib);
    }
    lost += endurance_records - taken;
    const std::uint64_t last = resident_bytes();
    // Converted before subtracting, so that memory which shrank gives a negative growth, which
    // passes, and not a huge unsigned one.
    const double growth = (static_cast<double>(last) - static_cast<double>(half)) / mib;
    const bool flat = growth <= 4.0 && lost == 0;
    row("resident memory, 10M records at 200,000/s",
        format("%.0f", static_cast<double>(tenth) / mib) +
            format(" / %.0f", static_cast<double>(half) / mib) +
            format(" / %.0f MiB at 1M/5M/10M", static_cast<double>(last) / mib),
        "-", lost == 0 ? "none lost" : std::to_string(lost) + " lost",
        std::string("flat after warm-up") + (flat ? "" : " (short)"), "");
}

void queue() {
    WorkingFolder folder;
    feedsim::Feed feed;
    Listener listener;
    LibraryHost library(feed, listener, 1);
    Stream stream(stream_rounds);
    // The warm-up makes the process take the memory that it keeps once records have flowed, so
    // that this does not count towards the records queued next.
    stream.send(library.peer(), queue_warm_up);
    (void)library.drain(queue_warm_up);
    const std::uint64_t before = resident_bytes();
    // Nothing drains while this sends, so the records pile up in the consumer's queue.
    stream.send(library.peer(), queued_records);
    // Wait for the worker to have queued all that was sent: resident memory stops growing.
    constexpr int settle_checks = 60;
    std::uint64_t last = 0, now = resident_bytes();
    // Two equal readings half a second apart end the wait, and 60 checks bound it at about 30
    // seconds. Starting `last` at 0 makes sure that the first check is made.
    for (int check = 0; check < settle_checks && now != last; ++check) {
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        now = resident_bytes();
    }
    const Drained drained = library.drain(queued_records);
    // Divides by the records that were really there, and by 1 if none came, so that the division
    // is defined. The memory was read before this drain, while the records still waited.
    const double per_record = (static_cast<double>(now) - static_cast<double>(before)) /
                              static_cast<double>(std::max<std::uint64_t>(drained.records, 1));
    const double limit = 2048.0 + 4.0 * dictionary_fields;
    row("memory per record waiting in a queue",
        format("%.0f B", per_record) +
            format(" (%.0f queued)", static_cast<double>(drained.records)),
        "-", "-", format("%.0f B", limit) + verdict(per_record <= limit), "");
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // decode() takes the printing function as an argument, so it is wrapped to fit the others.
    const std::map<std::string_view, std::function<void()>> sections{
        {"header", bench::header},   {"throughput", bench::throughput},
        {"latency", bench::latency}, {"lifecycle", bench::lifecycle},
        {"idle", bench::idle},       {"memory", bench::memory},
        {"queue", bench::queue},     {"decode", [] { bench::decode(bench::row); }}};
    // argv[1] is looked at only once argc shows that it is there.
    if (argc != 2 || !sections.contains(argv[1])) {
        std::fprintf(
            stderr,
            "usage: consumer_bench header|throughput|latency|lifecycle|idle|memory|queue|decode\n");
        return 2;
    }
    try {
        sections.at(argv[1])();
        // A row marked as short still ends with 0: the exit code tells whether the section ran, 1
        // for an exception and 2 for wrong usage, and not whether its targets were met.
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "consumer_bench %s: %s\n", argv[1], error.what());
        return 1;
    }
}
