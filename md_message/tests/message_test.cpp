/*
 * Tests what the message encodings have in common: creation by code, access through variants,
 * printing, iteration, copying, appending, cloning and swapping. Several tests compare raw bytes,
 * since two messages with the same readable fields could still differ in order or encoding. Later
 * tests concern the pools from which messages take their buffer and index, and an index that
 * outlives the dictionary it was made for. Tests that replace the dictionary load its first text
 * again at the end, because the fixture loads it only once per process.
 */
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "md/md_pool.h"
#include "message_fixture.h"

namespace {

using namespace MD;
using namespace md_test;

class Messages : public ::testing::Test {
protected:
    void SetUp() override { use_test_dictionary(); }
};

TEST_F(Messages, AreMadeByTheirEncodingCode) {
    for (const unsigned char code : {IterMap::code, mInt::code, MsgT::code}) {
        auto message = MD_Message::createFromPB(code);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->encoding(), code);
        EXPECT_TRUE(message->empty());
        EXPECT_EQ(message->create_empty()->encoding(), code);
    }
    // A code that names no encoding gives a null pointer, not an exception.
    EXPECT_EQ(MD_Message::createFromPB(2), nullptr);
}

TEST_F(Messages, UseThePreferredEncodingOfTheConfigurationFile) {
    const support::WorkingFolder folder;
    const support::ScopedVariable search("CONFIG_PATH", folder.path().string());
    const auto prefer = [&](const char* text) {
        support::write_file(folder.path() / "message" / "preferred.conf", text);
        auto message = MD_Message::createPreferred(false);
        // With false the file is read on each call, so every new text takes effect at once; a null
        // result is turned into -1.
        return message ? int{message->encoding()} : -1;
    };
    EXPECT_EQ(prefer("abc"), MsgT::code);  // also what the cache holds from now on
    EXPECT_EQ(prefer("6\n"), mInt::code);
    EXPECT_EQ(prefer("abc"), mInt::code);  // the last code accepted
    // The number is accepted, but no encoding has it, so no message is made.
    EXPECT_EQ(prefer("2"), -1);
    EXPECT_EQ(prefer("300"), -1);  // 44, which names no encoding
    EXPECT_EQ(prefer("1"), IterMap::code);
    // With true the cached choice is used: it is still MsgT from the first call, although the file
    // now says 1.
    EXPECT_EQ(MD_Message::createPreferred(true)->encoding(), MsgT::code);
}

TEST_F(Messages, ReadAndWriteThroughVariants) {
    MsgT message;
    EXPECT_TRUE(message.add(INT_FIELD, MD_Variant(5)));
    EXPECT_TRUE(message.add(STRING_FIELD, MD_Variant(std::string("AB"))));
    // The explicit length keeps the zero byte in the middle; a C string would end at x.
    EXPECT_TRUE(message.add(BUFFER_FIELD, MD_Variant(BufferHolder(3, "x\0y"))));
    // A variant has to hold the field's own type: an int is not converted for a DOUBLE field. The
    // next line fails because the dictionary does not know the id.
    EXPECT_FALSE(message.add(DOUBLE_FIELD, MD_Variant(5)));
    EXPECT_FALSE(message.add(UNKNOWN_FIELD, MD_Variant(5)));
    EXPECT_TRUE(message.update(INT_FIELD, MD_Variant(6)));

    MD_Variant value;
    ASSERT_TRUE(message.get(INT_FIELD, value));
    EXPECT_EQ(value.type(), INT);
    EXPECT_EQ(value.get<int>(), 6);
    ASSERT_TRUE(message.get(STRING_FIELD, value));
    EXPECT_EQ(value.get<std::string>(), "AB");
    ASSERT_TRUE(message.get(BUFFER_FIELD, value));
    EXPECT_EQ(std::string(value.get<BufferHolder>().data(), 3), std::string("x\0y", 3));
    EXPECT_FALSE(message.get(DOUBLE_FIELD, value));
    // The failed get left the variant alone, so it still holds the buffer read before.
    EXPECT_EQ(value.type(), BUFFER);
}

// An IterMap message holding ASK_SIZE 5, then a FRACTION field, then SYMBOL "AB".
Bytes with_fraction() {
    // The first byte is the encoding's code. Each field then starts with its id, low byte first:
    // 0x11 0x00 is 17, and 0xF2 0x03 is 242 + 3 * 256 = 1010. The int takes 4 bytes and the
    // fraction 12. The string has a 2-byte length of 3, which counts its closing zero.
    return bytes({0x01, 0x11, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0D, 0x00, 1,    2,   3,   4,   5, 6,
                  7,    8,    9,    10,   11,   12,   0xF2, 0x03, 0x03, 0x00, 'A', 'B', 0x00});
}

TEST_F(Messages, PrintOneLinePerField) {
    auto message = decode(with_fraction());
    // This name is wider than the column. It is printed in full and pushes the equals sign to the
    // right, while shorter names are padded.
    ASSERT_TRUE(message->add(LONG_NAME_FIELD, 7));
    std::ostringstream printed;
    printed << *message;
    EXPECT_EQ(printed.str(),
              "ASK_SIZE               = 5\n"
              "FRAC                   = <VARIANT>\n"
              "SYMBOL                 = AB\n"
              "A_NAME_LONGER_THAN_THE_COLUMN = 7\n");
}

TEST_F(Messages, IterateOverTheFieldsOfTheirStart) {
    auto message = decode(with_fraction());
    std::vector<std::pair<std::uint16_t, int>> visited;
    for (auto it = message->begin(); it != message->end(); ++it) {
        visited.emplace_back(it->first, it->second.type());
        if (visited.size() == 1) {
            // Changes the message in the middle of the loop. The iteration keeps to the ids
            // present at begin(): the erased SYMBOL is still visited, with type -1 because it has
            // no value now, and the added BID_SIZE is not visited.
            message->erase(STRING_FIELD);
            message->add(INT_FIELD, 1);
        }
    }
    EXPECT_EQ(visited, (std::vector<std::pair<std::uint16_t, int>>{
                           {OTHER_INT_FIELD, INT}, {FRACTION_FIELD, -1}, {STRING_FIELD, -1}}));

    // The reserved id ends an iteration where it stands.
    IterMap reserved;
    ASSERT_TRUE(reserved.add(OTHER_INT_FIELD, 1));
    ASSERT_TRUE(reserved.add(LAST_FIELD, 2));
    ASSERT_TRUE(reserved.add(INT_FIELD, 3));
    int count = 0;
    for (auto it = reserved.begin(); it != reserved.end(); ++it) ++count;
    // Only the field before id 65535 is counted; the one added after it is not reached.
    // get_field_ids below has no such limit and lists all three.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ids_of(reserved).size(), 3u);
}

TEST_F(Messages, CopyTheFieldsOfAnotherEncoding) {
    // An mInt message: after the code 0x06, each field is a 2-byte id, a 1-byte length and the
    // value. It holds 5 in field 4, a 2-byte value in the SHORT field 12, and "AB" with its
    // closing zero in field 1010.
    auto source = decode(bytes({0x06, 0x04, 0x00, 0x01, 0x05, 0x0C, 0x00, 0x02, 0x01, 0x02, 0xF2,
                                0x03, 0x03, 'A', 'B', 0x00}));
    ASSERT_EQ(source->fieldCount(), 3u);
    IterMap target;
    ASSERT_TRUE(target.add(INT_FIELD, 9));
    ASSERT_TRUE(target.add(CHAR_FIELD, 'k'));
    target.copyMsg(*source);
    // BID_SIZE keeps its place and takes the source's value, TICK stays as it was, and SYMBOL is
    // appended. The SHORT field is not carried over.
    EXPECT_EQ(ids_of(target), (std::vector<std::uint16_t>{INT_FIELD, CHAR_FIELD, STRING_FIELD}));
    int value = 0;
    ASSERT_TRUE(target.get(INT_FIELD, value));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(text_of(target, STRING_FIELD), "AB");

    target.copyMsg(target);  // every value is a view into the target itself
    EXPECT_EQ(text_of(target, STRING_FIELD), "AB");
}

TEST_F(Messages, AppendFieldsEncodedOnceAsTheirUpdatesWould) {
    // A received record, then fields whose encoding depends on the value, in each encoding.
    for (const unsigned char code : {IterMap::code, mInt::code, MsgT::code}) {
        // Covers zero, both signs and values of different byte lengths. The lowest int is written
        // as a difference because 2147483648 is not an int literal.
        for (const int number : {0, 5, -1, 300, 70000, -2147483647 - 1}) {
            SCOPED_TRACE(testing::Message() << "encoding " << int{code} << ", number " << number);
            auto received = MD_Message::createFromPB(code);
            ASSERT_TRUE(received->add(CHAR_FIELD, 'k'));
            ASSERT_TRUE(received->add(DOUBLE_FIELD, 1.5));
            const auto write_fields = [number](MD_Message& message) {
                return message.update(INT_FIELD, number) &&
                       message.update(OTHER_STRING_FIELD, "X") &&
                       message.update(STRING_FIELD, "ABC");
            };

            // The same fields are written in two ways: as updates on a copy of the received
            // message, and as updates on an empty message whose encoded fields are then appended
            // to another copy. Bytes, ids and count must agree.
            auto expected = received->clone();
            ASSERT_TRUE(write_fields(*expected));
            auto fields = MD_Message::createFromPB(code);
            ASSERT_TRUE(write_fields(*fields));
            MD_Message::EncodedFields encoded;
            fields->encode_fields(encoded);

            auto appended = received->clone();
            ASSERT_TRUE(appended->append_encoded(encoded));
            EXPECT_EQ(bytes_of(*appended), bytes_of(*expected));
            EXPECT_EQ(ids_of(*appended), ids_of(*expected));
            EXPECT_EQ(appended->fieldCount(), expected->fieldCount());
            int read = 0;
            ASSERT_TRUE(appended->get(INT_FIELD, read));
            EXPECT_EQ(read, number);
            EXPECT_EQ(text_of(*appended, OTHER_STRING_FIELD), "X");
            EXPECT_EQ(text_of(*appended, STRING_FIELD), "ABC");
            char tick = 0;
            ASSERT_TRUE(appended->get(CHAR_FIELD, tick));
            EXPECT_EQ(tick, 'k');
            // The index entries are those of fields added one by one: they can be replaced.
            ASSERT_TRUE(appended->update(STRING_FIELD, "ABD"));
            ASSERT_TRUE(expected->update(STRING_FIELD, "ABD"));
            EXPECT_EQ(bytes_of(*appended), bytes_of(*expected));

            // Refused, with nothing changed: a field is present already, or another encoding.
            const Bytes before = bytes_of(*appended);
            // The same fields are now present, so a second append is refused as a whole.
            EXPECT_FALSE(appended->append_encoded(encoded));
            EXPECT_EQ(bytes_of(*appended), before);
            // Picks an encoding that differs from the tested one: mInt for MsgT, and MsgT for the
            // other two.
            auto other = MD_Message::createFromPB(code == MsgT::code ? mInt::code : MsgT::code);
            EXPECT_FALSE(other->append_encoded(encoded));
            EXPECT_TRUE(other->empty());
        }
    }
}

TEST_F(Messages, CloneMoveAndSwapTheirContents) {
    auto original = MD_Message::createFromPB(mInt::code);
    ASSERT_TRUE(original->add(INT_FIELD, 1));
    ASSERT_TRUE(original->add(STRING_FIELD, "AB"));
    const Bytes contents = bytes_of(*original);

    auto copy = original->clone();
    // Changing the copy must not show in the source, so the two cannot share a buffer.
    ASSERT_TRUE(copy->update(INT_FIELD, 2));
    EXPECT_EQ(bytes_of(*original), contents);

    auto moved = original->move_out();
    EXPECT_EQ(bytes_of(*moved), contents);
    EXPECT_TRUE(moved->has(STRING_FIELD));
    // Only the encoding's code is left. The index is emptied too, and the message can take new
    // fields, as the add below shows.
    EXPECT_EQ(bytes_of(*original), bytes({0x06}));
    EXPECT_FALSE(original->has(STRING_FIELD));
    ASSERT_TRUE(original->add(INT_FIELD, 3));

    // Swapping exchanges the index along with the bytes: the ids read from either message fit its
    // new contents.
    ASSERT_TRUE(moved->swap(*original));
    EXPECT_EQ(bytes_of(*original), contents);
    EXPECT_EQ(ids_of(*moved), std::vector<std::uint16_t>{INT_FIELD});
    MsgT other;
    // Messages of different encodings do not swap, and the refusal leaves the contents as they
    // were.
    EXPECT_FALSE(other.swap(*original));
    EXPECT_EQ(bytes_of(*original), contents);

    original->clear();
    EXPECT_TRUE(original->empty());
    EXPECT_EQ(original->fieldCount(), 0u);
    EXPECT_FALSE(original->has(INT_FIELD));
}

TEST_F(Messages, ReuseTheBufferAndIndexOfTheirPools) {
    MD_Message::Allocator allocator{std::make_shared<ReusableContainer<MsgData>>(),
                                    std::make_shared<ReusableContainer<Optimizer>>()};
    const Bytes received = bytes({0x06, 0x04, 0x00, 0x01, 0x05});
    auto first = MD_Message::createFromBytes(received.data(), 5, allocator);
    const unsigned char* buffer = first->data();
    // Destroying the first message gives its buffer back to the pool, from which the second one
    // takes it. The old pointer is only compared afterwards, never read through.
    first.reset();
    auto second = MD_Message::createFromBytes(received.data(), 5, allocator);
    EXPECT_EQ(second->data(), buffer);
    // Entries left in the reused index by the first message must not count here.
    EXPECT_EQ(second->fieldCount(), 1u);

    // A message keeps its pools alive.
    allocator = {};
    second.reset();
}

TEST_F(Messages, ShareTheirPoolsBetweenThreads) {
    const MD_Message::Allocator allocator{std::make_shared<ReusableContainer<MsgData>>(),
                                          std::make_shared<ReusableContainer<Optimizer>>()};
    // With one bad field, so that the threads share the count of reports too. They write the
    // reports to the real standard error: a capture of it would not be safe across threads.
    const Bytes received = bytes({0x06, 0x88, 0x13, 0x00, 0x04, 0x00, 0x01, 0x05});
    std::vector<std::unique_ptr<MD_Message>> made[4];
    {
        std::vector<std::thread> threads;
        threads.reserve(4);
        // Each thread fills its own vector, so the vectors need no lock and the pools are what the
        // threads contend for.
        for (auto& messages : made) {
            threads.emplace_back([&] {
                for (int i = 0; i < 500; ++i) {
                    messages.push_back(MD_Message::createFromBytes(received.data(), 8, allocator));
                    if (i % 2 == 0) messages.push_back(MD_Message::createFromPB(MsgT::code));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    // Each thread destroys what another made.
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&made, t] {
            // Thread t empties the vector of thread t + 1, and thread 3 that of thread 0, so
            // buffers go back to the pools from a thread that did not take them.
            for (auto& message : made[(t + 1) % 4]) {
                // A decoded message has one valid field and an empty one has none.
                EXPECT_LE(message->fieldCount(), 1u);
                message.reset();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

TEST_F(Messages, GrowTheirBufferInSteps) {
    MsgData small;
    small.resize(1024);
    // 1024 bytes fit the first step exactly, and one byte more moves to the next step, 2048.
    // Shrinking to 10 keeps the capacity, so the memory can be used again without a new
    // allocation.
    EXPECT_EQ(small.capacity(), 1024u);
    MsgData large;
    large.resize(1025);
    EXPECT_EQ(large.capacity(), 2048u);
    large.resize(10);
    EXPECT_EQ(large.capacity(), 2048u);
}

TEST_F(Messages, UseAPooledIndexAfterTheDictionaryGrew) {
    IterMap().clear();  // leaves an index of the present dictionary's size in the default pool
    const support::WorkingFolder folder;
    std::string larger = dictionary_text;
    for (int id = 20000; id < 24000; ++id) {
        larger += "EXTRA" + std::to_string(id) + " " + std::to_string(id) + " INT\n";
    }
    support::write_file(folder.path() / "larger.txt", larger);
    support::write_file(folder.path() / "original.txt", dictionary_text);
    MD_FieldMap::reload_text((folder.path() / "larger.txt").string());
    {
        IterMap message;
        // Field 23999 is the last of 4000 added lines, so its compact id is at least 3999, far
        // beyond an index sized for the small dictionary. The pooled index has to be adapted
        // before it is used.
        EXPECT_TRUE(message.add(23999, 5));
        EXPECT_TRUE(message.has(23999));
        EXPECT_EQ(message.fieldCount(), 1u);
    }
    // Needed for the tests that follow, because use_test_dictionary does not load a second time.
    MD_FieldMap::reload_text((folder.path() / "original.txt").string());
    IterMap message;
    const StandardError errors;
    // The id is unknown again, so a message made after the change must not accept it on the
    // strength of a larger pooled index.
    EXPECT_FALSE(message.add(23999, 5));
    EXPECT_TRUE(message.add(INT_FIELD, 5));
}

TEST_F(Messages, UseAPooledIndexAfterTheDictionaryWasDestroyed) {
    const support::WorkingFolder folder;
    // The folder holds no default file, so a search that happens while no dictionary is loaded
    // finds nothing through this variable.
    const support::ScopedVariable search("CONFIG_PATH", folder.path().string());
    std::string larger = dictionary_text;
    for (int id = 20000; id < 24000; ++id) {
        larger += "EXTRA" + std::to_string(id) + " " + std::to_string(id) + " INT\n";
    }
    support::write_file(folder.path() / "larger.txt", larger);
    support::write_file(folder.path() / "original.txt", dictionary_text);

    // A worker's own pools as well as the default ones, each left holding an index bound to the
    // dictionary that is about to go.
    const MD_Message::Allocator own{std::make_shared<ReusableContainer<MsgData>>(),
                                    std::make_shared<ReusableContainer<Optimizer>>()};
    for (const MD_Message::Allocator* allocator : {&MD_Message::DEFAULT_ALLOCATOR, &own}) {
        // The temporary message ends with the statement and leaves its index in the pool before
        // destroy() runs below.
        EXPECT_TRUE(IterMap(*allocator).add(INT_FIELD, 5));
    }
    MD_FieldMap::destroy();
    MD_FieldMap::reload_text((folder.path() / "larger.txt").string());

    for (const MD_Message::Allocator* allocator : {&MD_Message::DEFAULT_ALLOCATOR, &own}) {
        // Each pool has to supply an index that fits the new dictionary and not the destroyed one;
        // id 23999 exists only in the new one.
        IterMap message(*allocator);
        EXPECT_TRUE(message.add(23999, 5));
        EXPECT_TRUE(message.has(23999));
        EXPECT_EQ(message.fieldCount(), 1u);
    }
    MD_FieldMap::destroy();
    MD_FieldMap::reload_text((folder.path() / "original.txt").string());
}

TEST_F(Messages, ShowAnIterMapFieldThroughItsView) {
    IterMap message;
    ASSERT_TRUE(message.add(OTHER_INT_FIELD, 5));
    ASSERT_TRUE(message.add(STRING_FIELD, "AB"));
    // The offset 1 skips the encoding's code. The int field takes 2 bytes of id and 4 of value, so
    // the string field starts at 1 + 6 = 7.
    const IterMap::Field number(message.data() + 1);
    EXPECT_EQ(number.id(), OTHER_INT_FIELD);
    EXPECT_EQ(number.type(), INT);
    EXPECT_EQ(number.size(), 4u);
    EXPECT_EQ(static_cast<int>(number), 5);
    EXPECT_EQ(static_cast<double>(number), 0.0);  // another type

    const IterMap::Field text(message.data() + 7);
    // The size counts the closing zero, while the string view below has only the two characters.
    // Asking for a type the field does not have gives an empty or zero value.
    EXPECT_EQ(text.size(), 3u);
    const auto view = static_cast<MD_Message::String>(text);
    EXPECT_EQ(std::string(view.data, view.length), "AB");
    EXPECT_EQ(static_cast<MD_Message::Buffer>(text).length, 0);

    unsigned char type = 0;
    unsigned int size = 0;
    // Returns a pointer into the message's own buffer, the same address the field view gives, so
    // the bytes are not copied.
    EXPECT_EQ(message.get_raw(STRING_FIELD, type, size), text.data_ptr());
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, STRING);
}

}  // namespace
