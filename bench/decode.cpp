// Decoding a record and reading five of its fields, as a worker decodes a record and a host reads
// it, beside parsing the same record into one reused Protocol Buffers message and reading the
// same five. Both run on this thread, in turns, so that both meet the same machine.

#include "decode.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "md/md_itermap.h"
#include "md/md_message.h"
#include "record.pb.h"
#include "record_fields.h"
#include "table.h"

namespace bench {
namespace {

using MD::MD_Message;

constexpr int runs = 7;
constexpr int records_per_run = 200'000;
constexpr std::size_t dictionary_size = 4000;
constexpr double must_reach = 1.0;  // The ratio, at most.

// The record's fields are, in their order, the Protocol Buffers fields 1 to 20. The five that
// are read, by position: two INTs, a DOUBLE, an INT64 and a STRING.
constexpr std::size_t first_int = 0, last_int = 9, price = 12, volume = 16, symbol = 18;

// The value of the field at `position` (from 0): the same in both forms.
std::int32_t int_value(std::size_t position) {
    return static_cast<std::int32_t>(1000 * (position + 1) + 7);
}
double double_value(std::size_t position) {
    return 101.25 * static_cast<double>(position + 1);
}
std::int64_t int64_value(std::size_t position) {
    return std::int64_t{1} << (31 + position);
}
std::string text_value(std::size_t position) {
    return "SYM" + std::to_string(position + 1);
}

/// The record as the feed sends it.
std::vector<unsigned char> library_bytes() {
    auto message = MD_Message::createFromPB(MD::IterMap::code);
    for (std::size_t position = 0; position < record_types.size(); ++position) {
        const std::uint16_t id = id_at(position);
        switch (record_types[position]) {
            case MD::INT: message->add(id, int_value(position)); break;
            case MD::DOUBLE: message->add(id, double_value(position)); break;
            case MD::INT64: message->add(id, int64_value(position)); break;
            default: message->add(id, text_value(position)); break;
        }
    }
    return {message->data(), message->data() + message->size()};
}

std::string protobuf_bytes() {
    comparison::Record record;
    const google::protobuf::Descriptor* descriptor = record.GetDescriptor();
    const google::protobuf::Reflection* reflection = record.GetReflection();
    for (std::size_t position = 0; position < record_types.size(); ++position) {
        const auto* field = descriptor->FindFieldByNumber(static_cast<int>(position + 1));
        switch (record_types[position]) {
            case MD::INT: reflection->SetInt32(&record, field, int_value(position)); break;
            case MD::DOUBLE: reflection->SetDouble(&record, field, double_value(position)); break;
            case MD::INT64: reflection->SetInt64(&record, field, int64_value(position)); break;
            default: reflection->SetString(&record, field, text_value(position)); break;
        }
    }
    return record.SerializeAsString();
}

/// What a run read, added up, so that the two forms can be checked against each other.
double sum_of(int a, int b, double p, std::int64_t v, std::size_t length) {
    return a + b + p + static_cast<double>(v) + static_cast<double>(length);
}

double expected_sum() {
    return sum_of(int_value(first_int), int_value(last_int), double_value(price),
                  int64_value(volume), text_value(symbol).size());
}

double ns_since(std::chrono::steady_clock::time_point began) {
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - began;
    return took.count() / records_per_run;
}

// Out of line and named apart, so that a profiler can count each loop alone.
[[gnu::noinline]] double decode_records(const std::vector<unsigned char>& bytes,
                                        const MD_Message::Allocator& allocator) {
    const auto length = static_cast<unsigned int>(bytes.size());
    const double expected = expected_sum();
    const auto began = std::chrono::steady_clock::now();
    for (int record = 0; record < records_per_run; ++record) {
        const auto message = MD_Message::createFromBytes(bytes.data(), length, allocator);
        int a = 0, b = 0;
        double p = 0;
        std::int64_t v = 0;
        MD_Message::String text{};
        const bool read = message && message->get(id_at(first_int), a) &&
                          message->get(id_at(last_int), b) && message->get(id_at(price), p) &&
                          message->get(id_at(volume), v) && message->get(id_at(symbol), text);
        if (!read || sum_of(a, b, p, v, text.length) != expected) {
            throw std::logic_error("bench: the library read another record");
        }
    }
    return ns_since(began);
}

[[gnu::noinline]] double parse_records(const std::string& bytes, comparison::Record& record) {
    const auto length = static_cast<int>(bytes.size());
    const double expected = expected_sum();
    const auto began = std::chrono::steady_clock::now();
    for (int n = 0; n < records_per_run; ++n) {
        const bool read = record.ParseFromArray(bytes.data(), length);
        if (!read || sum_of(record.int_1(), record.int_10(), record.double_3(), record.int64_2(),
                            record.text_2().size()) != expected) {
            throw std::logic_error("bench: Protocol Buffers read another record");
        }
    }
    return ns_since(began);
}

}  // namespace

void decode(Row& row) {
    load_dictionary(dictionary_size, "consumer_bench");
    const std::vector<unsigned char> ours = library_bytes();
    const std::string theirs = protobuf_bytes();
    // A worker's pools, which keep each record's buffer and index for the next.
    const MD_Message::Allocator allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(),
                                          std::make_shared<MD::ReusableContainer<MD::Optimizer>>()};
    comparison::Record reused;

    // The first run of each warms caches and pools, and is not counted.
    std::vector<double> library_ns, protobuf_ns;
    for (int run = 0; run <= runs; ++run) {
        const double library = decode_records(ours, allocator);
        const double protobuf = parse_records(theirs, reused);
        if (run == 0) continue;
        library_ns.push_back(library);
        protobuf_ns.push_back(protobuf);
    }
    const auto [fastest, slowest] = std::minmax_element(library_ns.begin(), library_ns.end());
    std::fprintf(stderr, "decode: %zu bytes from %.1f to %.1f ns, Protocol Buffers %zu bytes\n",
                 ours.size(), *fastest, *slowest, theirs.size());

    // Each run's two loops met the same machine, so their ratio is the run's figure.
    std::vector<double> ratios;
    for (std::size_t run = 0; run < library_ns.size(); ++run) {
        ratios.push_back(library_ns[run] / protobuf_ns[run]);
    }
    const Spread ratio = spread_of(ratios);
    row("decode and read five fields / Protocol Buffers", format("%.0f ns", median(library_ns)),
        format("%.0f ns", median(protobuf_ns)),
        format_spread(ratio, "%.2f") + (ratio.median <= must_reach ? "" : " (short)"), "1.0",
        "0.8");
}

}  // namespace bench
