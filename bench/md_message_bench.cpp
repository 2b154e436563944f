// Decoding a typical record, reading five of its fields and destroying it, in each encoding, under
// a large and a small dictionary. Reports the heap allocations per record beside the time.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "md/md_message.h"
#include "record_fields.h"

// Every heap allocation of the process, counted on its way to the C library: `new` and the
// message buffers' `malloc` and `realloc` alike.
namespace {
// Counts calls, not bytes, and nothing takes from it when memory is freed, so it only rises and a
// user has to compare two readings.
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the C library's own entry points.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);

// Defined in the program itself, this replaces the C library's function for the whole process. It
// must not allocate on the way, or it would call itself without end; a relaxed add is enough, as
// no other data depends on the count.
void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* realloc(void* memory, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(memory, size);
}

void* calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using MD::MD_Message;

// The record's fields, with their types.
struct RecordField {
    std::uint16_t id;
    MD::DATATYPES type;
};

std::vector<RecordField> record_fields() {
    std::vector<RecordField> fields;
    for (std::size_t position = 0; position < bench::record_types.size(); ++position) {
        fields.push_back({bench::id_at(position), bench::record_types[position]});
    }
    return fields;
}

// The bytes are copied into a vector because the message that holds them goes when the function
// returns.
std::vector<unsigned char> encoded_record(unsigned char code) {
    auto message = MD_Message::createFromPB(code);
    int n = 0;
    for (const RecordField& field : record_fields()) {
        ++n;
        switch (field.type) {
            // `n` counts from 1 over all the fields, so values differ: the INT fields hold 1007 to
            // 10007 and the first DOUBLE, at n = 11, holds 1113.75.
            case MD::INT: message->add(field.id, 1000 * n + 7); break;
            case MD::DOUBLE: message->add(field.id, 101.25 * n); break;
            // The INT64 fields come at n = 16 and 17, giving 2^46 and 2^47, which do not fit in 32
            // bits.
            case MD::INT64: message->add(field.id, std::int64_t{1} << (30 + n)); break;
            default: message->add(field.id, std::string("SYM").append(std::to_string(n))); break;
        }
    }
    return {message->data(), message->data() + message->size()};
}

void decode_read_destroy(benchmark::State& state) {
    const auto code = static_cast<unsigned char>(state.range(0));
    bench::load_dictionary(static_cast<std::size_t>(state.range(1)), "md_message_bench");
    const auto fields = record_fields();
    const std::vector<unsigned char> bytes = encoded_record(code);
    const auto length = static_cast<unsigned int>(bytes.size());
    // One allocator serves the whole run, so whatever its containers keep carries over from one
    // record to the next.
    const MD_Message::Allocator allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(),
                                          std::make_shared<MD::ReusableContainer<MD::Optimizer>>()};

    // Read after the dictionary, the bytes and the allocator are ready, which keeps their
    // allocations out of the figure.
    const std::uint64_t allocations_before = allocations.load();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto message = MD_Message::createFromBytes(bytes.data(), length, allocator);
        int a = 0, b = 0;
        double price = 0;
        std::int64_t volume = 0;
        MD_Message::String symbol{};
        // The positions follow `record_types`: 0 and 9 are INT, 12 is DOUBLE, 16 is INT64 and 18
        // is STRING. A change of order there needs a change here.
        message->get(fields[0].id, a);
        message->get(fields[9].id, b);
        message->get(fields[12].id, price);
        message->get(fields[16].id, volume);
        message->get(fields[18].id, symbol);
        // The sum uses all five values, so the compiler cannot drop a read. The message is
        // destroyed at the end of the loop body, inside the timed part.
        benchmark::DoNotOptimize(a + b + price + static_cast<double>(volume) + symbol.length);
    }
    state.counters["allocs/record"] =
        benchmark::Counter(static_cast<double>(allocations.load() - allocations_before) /
                           static_cast<double>(state.iterations()));
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

void encodings_and_dictionaries(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"encoding", "dictionary"});
    for (const int code : {1, 6, 84}) {
        for (const int size : {4000, 100}) benchmark->Args({code, size});
    }
}

BENCHMARK(decode_read_destroy)->Apply(encodings_and_dictionaries);

}  // namespace

BENCHMARK_MAIN();
