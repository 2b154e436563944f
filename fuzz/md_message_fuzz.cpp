// Decodes the input as a received message, then reads, iterates, prints, updates and erases its
// fields, some of them with views into the message itself. A message must decode again to itself.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "md/md_fieldmap.h"
#include "md/md_message.h"

namespace {

using MD::MD_Message;

// Each row is a name, a field id and a type. change() adds its raw views under id 9, the BUFFER
// row, and 65535 is the largest id that the 16-bit id type can hold.
constexpr const char* dictionary_text = R"(
SIZE 4 INT
TICK 5 CHAR
VOLUME 6 INT64
RATIO 7 FLOAT
PRICE 8 DOUBLE
BLOB 9 BUFFER
STAMP 10 DATETIME
EPOCH 11 EPOCH_NSEC
LOT 12 SHORT
FRAC 13 FRACTION
EMPTY 14 RAW
VENUE 15 STRING
ASK 17 INT
SYMBOL 1010 STRING
RESERVED 65535 INT
)";

// Aborting makes the fuzzer record the current input as a crash and keep it.
void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void load_dictionary() {
    // The process id keeps fuzzers that run side by side from writing to and removing each other's
    // folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("md_message_fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto path = folder / "field_map.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before reload_text opens it.
    std::ofstream(path) << dictionary_text;
    MD::MD_FieldMap::reload_text(path.string());
    std::filesystem::remove_all(folder);
}

// Reads a byte, so that the sanitizer sees whether it may be read.
void touch(const char* byte) {
    // The volatile copy keeps the compiler from dropping a load whose result is unused.
    volatile char copy = *byte;
    (void)copy;
}

// Calls every getter for each id whatever the field's type, so mismatched reads are exercised too.
// Most results are ignored, as the sanitizer judges the reads.
void read_everything(const MD_Message& message) {
    std::vector<std::uint16_t> ids;
    message.get_field_ids(ids);
    for (const std::uint16_t id : ids) {
        char c;
        int i;
        std::int64_t l;
        float f;
        double d;
        MD_Message::String s;
        MD_Message::Buffer b;
        MD::MD_DateTime t;
        MD::MD_EpochNS e;
        std::string text;
        message.get(id, c), message.get(id, i), message.get(id, l), message.get(id, f);
        message.get(id, d), message.get(id, t), message.get(id, e), message.get(id, text);
        // Touching the last byte shows a view that is too long. An empty view has none, and length
        // - 1 would point before its start.
        if (message.get(id, s) && s.length > 0) touch(s.data + s.length - 1);
        if (message.get(id, b) && b.length > 0) touch(b.data + b.length - 1);
        unsigned char type = 0;
        unsigned int size = 0;
        if (const char* raw = message.get_raw(id, type, size); raw && size > 0) {
            // Ending exactly at the end is allowed: in a 40-byte message, 4 bytes at offset 36
            // give 40 > 40, which is false.
            if (raw + size > reinterpret_cast<const char*>(message.data()) + message.size()) {
                fail("a raw value runs past the message");
            }
            touch(raw + size - 1);
        }
    }
    std::size_t visited = 0;
    for (auto it = message.begin(); it != message.end(); ++it) ++visited;
    if (visited > ids.size()) fail("the iteration visits more fields than there are");
    std::ostringstream printed;
    printed << message;
}

void expect_decodes_to_itself(const MD_Message& message) {
    auto again = MD_Message::createFromBytes(message.data(), message.size());
    // The sizes are compared first because memcmp reads message.size() bytes from both buffers.
    if (!again || again->size() != message.size() ||
        std::memcmp(again->data(), message.data(), message.size()) != 0) {
        fail("a message does not decode to itself");
    }
    // A received id may stand twice; the index knows the last, and erasing that one leaves the
    // first in the buffer, unindexed, until the message is decoded again.
    std::vector<std::uint16_t> ids;
    message.get_field_ids(ids);
    // std::unique drops only neighbouring repeats, hence the sort: 5, 7, 5 becomes 5, 5, 7 and
    // counts as 2.
    std::sort(ids.begin(), ids.end());
    const auto distinct =
        static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    // The fresh decode must index every distinct id, while the edited message may index fewer:
    // with id 5 stored twice, erasing it leaves an index of 0 against 1 distinct id.
    if (again->fieldCount() != distinct || message.fieldCount() > distinct) {
        fail("the index does not match the fields");
    }
}

// Changes each field as the input's bytes say.
void change(MD_Message& message, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint16_t> ids;
    // The ids are listed once, before any edit, so later steps may name a field that an earlier
    // one erased.
    message.get_field_ids(ids);
    for (std::size_t n = 0; n < ids.size(); ++n) {
        const std::uint16_t id = ids[n];
        const std::uint8_t choice = data[n % size];
        MD_Message::String own{};
        MD_Message::Buffer raw{};
        switch (choice % 8) {
            case 0: message.update(id, static_cast<int>(choice) * 1000); break;
            case 1: message.update(id, static_cast<double>(choice) / 7); break;
            case 2:
                // The view's bytes lie in the message being updated, so update must cope with a
                // source that it may move. With a single field, the target is the source itself.
                if (message.get(id, own)) message.update(ids[(n + 1) % ids.size()], own);
                break;
            case 3:
                if (message.get(id, own)) {
                    // Shrinks a field from its own bytes; a length of 1 becomes 0, an empty
                    // string.
                    own.length = static_cast<std::uint16_t>(own.length / 2);
                    message.update(id, own);
                }
                break;
            case 4: message.erase(id); break;
            case 5:
                // The id is listed twice, so the second mention finds it already erased.
                message.erase(std::vector<std::uint16_t>{id, ids[(n + 1) % ids.size()], id});
                break;
            case 6:
                if (message.get(id, raw)) message.add(9, raw);
                // The length runs from 6 to 254 in steps of 8, so the field may grow or shrink.
                message.update(id, std::string(choice, 'x'));
                break;
            default: message.add(id, static_cast<std::int64_t>(choice)); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this function once, before the first input, so every input is decoded with
    // the same dictionary.
    load_dictionary();
    // Bad fields are reported on standard error; only the first ones are worth reading.
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = MD_Message::createFromBytes(data, static_cast<unsigned int>(size));
    if (!message) return 0;
    expect_decodes_to_itself(*message);
    read_everything(*message);

    change(*message, data, size);
    expect_decodes_to_itself(*message);
    // The message is decoded from its own buffer, which also indexes again any duplicate that an
    // erase left behind.
    if (!message->setBytes(message->data(), message->size())) fail("a message refuses itself");
    read_everything(*message);

    auto copy = message->clone();
    copy->copyMsg(*message);
    // Copying a message onto itself must leave it intact, which the next check confirms.
    copy->copyMsg(*copy);
    expect_decodes_to_itself(*copy);
    message->clear();
    if (!message->empty() || message->fieldCount() != 0) fail("a cleared message has fields");
    return 0;
}
