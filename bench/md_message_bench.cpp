// Decoding a typical record, reading five of its fields and destroying it, in each encoding, under
// a large and a small dictionary. Reports the heap allocations per record beside the time.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "md/md_fieldmap.h"
#include "md/md_message.h"

// Every heap allocation of the process, counted on its way to the C library: `new` and the
// message buffers' `malloc` and `realloc` alike.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the C library's own entry points.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);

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

// The record: 10 INT, 5 DOUBLE, 2 INT64 and 3 short STRING fields, with ids spread over the large
// dictionary so that their dictionary entries do not share cache lines.
struct RecordField {
    std::uint16_t id;
    MD::DATATYPES type;
};

std::vector<RecordField> record_fields() {
    std::vector<RecordField> fields;
    const MD::DATATYPES types[] = {MD::INT,    MD::INT,    MD::INT,    MD::INT,    MD::INT,
                                   MD::INT,    MD::INT,    MD::INT,    MD::INT,    MD::INT,
                                   MD::DOUBLE, MD::DOUBLE, MD::DOUBLE, MD::DOUBLE, MD::DOUBLE,
                                   MD::INT64,  MD::INT64,  MD::STRING, MD::STRING, MD::STRING};
    std::uint16_t id = 7;
    for (const MD::DATATYPES type : types) {
        fields.push_back({id, type});
        id = static_cast<std::uint16_t>(id + 197);
    }
    return fields;
}

const char* type_name(MD::DATATYPES type) {
    switch (type) {
        case MD::INT: return "INT";
        case MD::DOUBLE: return "DOUBLE";
        case MD::INT64: return "INT64";
        default: return "STRING";
    }
}

// Loads a dictionary of `size` records that holds the record's fields.
void load_dictionary(int size) {
    const auto fields = record_fields();
    std::string text;
    const auto add = [&](int id, const char* prefix, const char* type) {
        text.append(prefix).append(std::to_string(id)).append(" ");
        text.append(std::to_string(id)).append(" ").append(type).append("\n");
    };
    for (const RecordField& field : fields) add(field.id, "F", type_name(field.type));
    int written = static_cast<int>(fields.size());
    for (int id = 1; written < size; ++id) {
        const bool in_record = std::any_of(fields.begin(), fields.end(),
                                           [&](const RecordField& f) { return f.id == id; });
        if (in_record) continue;
        add(id, "X", "INT");
        ++written;
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("md_message_bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(path) << text;
    MD::MD_FieldMap::reload_text(path.string());
    std::filesystem::remove(path);
}

std::vector<unsigned char> encoded_record(unsigned char code) {
    auto message = MD_Message::createFromPB(code);
    int n = 0;
    for (const RecordField& field : record_fields()) {
        ++n;
        switch (field.type) {
            case MD::INT: message->add(field.id, 1000 * n + 7); break;
            case MD::DOUBLE: message->add(field.id, 101.25 * n); break;
            case MD::INT64: message->add(field.id, std::int64_t{1} << (30 + n)); break;
            default: message->add(field.id, std::string("SYM").append(std::to_string(n))); break;
        }
    }
    return {message->data(), message->data() + message->size()};
}

void decode_read_destroy(benchmark::State& state) {
    const auto code = static_cast<unsigned char>(state.range(0));
    load_dictionary(static_cast<int>(state.range(1)));
    const auto fields = record_fields();
    const std::vector<unsigned char> bytes = encoded_record(code);
    const auto length = static_cast<unsigned int>(bytes.size());
    const MD_Message::Allocator allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(),
                                          std::make_shared<MD::ReusableContainer<MD::Optimizer>>()};

    const std::uint64_t allocations_before = allocations.load();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto message = MD_Message::createFromBytes(bytes.data(), length, allocator);
        int a = 0, b = 0;
        double price = 0;
        std::int64_t volume = 0;
        MD_Message::String symbol{};
        message->get(fields[0].id, a);
        message->get(fields[9].id, b);
        message->get(fields[12].id, price);
        message->get(fields[16].id, volume);
        message->get(fields[18].id, symbol);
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
