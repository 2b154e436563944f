/*
 * Tests the message bus with real datagrams: the encoding by itself, and the rest by posting
 * through the process's one PostOffice and watching what comes back. The reader matches each
 * subject against the subscriptions, and a delivery then either runs without the caller's help or
 * waits until a thread calls dispatch_pending(). Handlers record into an Inbox, which the tests
 * poll under its lock. To show that something did not happen, a test first waits for the outcome
 * of a message that was posted at the same time or later, because the reader works through
 * messages in order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include "brio/brio_postoffice.h"
#include "brio/utils/string.h"
#include "support/wait.h"

namespace brio {
namespace {

using testing::HasSubstr;

// Every process on the host that has the bus open sees every datagram, so each test uses
// subjects of its own and looks only at what is addressed to it.

std::string datagram_of(const std::vector<std::string>& strings) {
    std::string datagram;
    for (const auto& text : strings) {
        // The length goes first as two bytes, high byte first: "abc" becomes 00 03 61 62 63. A
        // text over 65535 bytes would lose the upper bits of its length, so callers stay below
        // that.
        datagram += static_cast<char>(text.size() >> 8);
        datagram += static_cast<char>(text.size() & 0xFF);
        datagram += text;
    }
    return datagram;
}

std::string own_process() {
    return to_text(sys_process_id());
}

struct Received {
    std::int32_t id;
    std::string sender;
    std::string subject;
    std::string data;
};

/// Records what reaches its handlers; any thread may add.
struct Inbox {
    std::mutex mutex;
    std::vector<Received> messages;

    // Returns a copy of the first match. A reference would dangle as soon as another thread's
    // handler made the vector grow.
    std::optional<Received> find(std::string_view subject) {
        const std::lock_guard lock(mutex);
        for (const auto& message : messages)
            if (message.subject == subject) return message;
        return std::nullopt;
    }
    std::size_t count(std::string_view subject) {
        const std::lock_guard lock(mutex);
        return std::count_if(messages.begin(), messages.end(),
                             [&](const Received& message) { return message.subject == subject; });
    }
    /// Runs what waits for this thread as well, so messages routed that way arrive in order.
    std::optional<Received> wait_for(std::string_view subject) {
        std::optional<Received> found;
        (void)support::eventually([&] {
            // The inbox lock must not be held here: a handler run by this call may be record(),
            // which takes the same non-recursive mutex. find() takes and releases it afterwards.
            PostOffice::instance().dispatch_pending();
            return (found = find(subject)).has_value();
        });
        // The result of the polling is dropped because `found` already tells it: after a timeout
        // it holds the empty result of the last try.
        return found;
    }
};

// The handler that most tests subscribe. The closure must point to an Inbox that still exists
// whenever a delivery runs, on whatever thread that is.
void record(std::int32_t id, const std::string& sender, const std::string& subject,
            const std::string& data, void* inbox) {
    auto& messages = *static_cast<Inbox*>(inbox);
    const std::lock_guard lock(messages.mutex);
    messages.messages.push_back({id, sender, subject, data});
}

class Bus : public testing::Test {
protected:
    // Replies wait for the test's thread, which takes them in the order the reader read them.
    void SetUp() override {
        // The two flags are those the help text prints as "reply" and "mt". With mt false the
        // replies queue up until wait_for() dispatches them, so a test that never waits sees none
        // of them.
        ASSERT_EQ(
            bus.subscribe("%reply.>", "Replies", record, replies.get(), true, false, reply_id), 0);
    }
    // The post office is the process's: a test run with others in one process leaves it as it was.
    void TearDown() override { (void)bus.unsubscribe(reply_id); }

    /// Posts an internal subject to this process and waits for its answer, by which time the
    /// reader has handled everything that came before it.
    void settle() {
        // Static, so the subject differs on each call in the process: _SETTLE1, then _SETTLE2. A
        // second call in one test is then not satisfied by the answer to the first. An unknown
        // internal subject still gets an ACK, which is all that is needed here.
        static int round = 0;
        const std::string subject = "_SETTLE" + std::to_string(++round);
        ASSERT_EQ(bus.post("", subject, ""), 0);
        ASSERT_TRUE(replies->wait_for("%REPLY.ACK." + subject));
    }

    // Handlers may still run as the test ends; what they write to must outlive it.
    PostOffice& bus = PostOffice::instance();
    std::shared_ptr<Inbox> replies = keep(std::make_shared<Inbox>());
    std::shared_ptr<Inbox> delivered = keep(std::make_shared<Inbox>());
    std::int32_t reply_id = -1;

    static std::shared_ptr<Inbox> keep(std::shared_ptr<Inbox> inbox) {
        // The list holds a second reference to each inbox and is never emptied. When the fixture
        // is destroyed its own pointers go, but the use count stays at one, and the raw pointer
        // given to subscribe() stays valid for a late handler.
        static Immortal<std::vector<std::shared_ptr<Inbox>>> kept;
        kept->push_back(inbox);
        return inbox;
    }
};

TEST(BusDatagram, EncodesSixLengthPrefixedStringsUpToTheLimit) {
    // Six length prefixes take 12 bytes and the first five strings 4 + 2 + 2 + 2 + 3 = 13. With
    // 4988 - 13 = 4975 bytes of data the total is exactly 5000; one more byte must be refused.
    BusMessage message{"name", "12", "me", "34", "A.B", std::string(4988 - 13, 'd')};
    std::string datagram;
    ASSERT_EQ(PostOffice::encode(message, datagram), 0);
    EXPECT_EQ(datagram.size(), 5000U);
    EXPECT_EQ(datagram, datagram_of({"name", "12", "me", "34", "A.B", message.data}));

    message.data += 'x';
    EXPECT_EQ(PostOffice::encode(message, datagram), -1);
}

TEST(BusDatagram, DecodesZeroToSixCompleteStringsOnly) {
    const std::string five = datagram_of({"abc", "1", "s", "2", "x.y"});
    const std::string six = datagram_of({"ABC", "1", "s", "2", "logger.severity", "data"});
    // "abc" with its prefix fills bytes 0 to 4, so bytes 5 and 6 are the second string's length.
    // Set to 0xFFFF they announce 65535 bytes where 93 remain of the 100. A decoder that trusted
    // the length would read past the end.
    std::string long_length = datagram_of({"abc"}) + std::string(95, 'z');
    long_length[5] = '\xFF';
    long_length[6] = '\xFF';
    // Valid input is a run of complete strings, none at all included. The invalid ones are a stray
    // byte after the sixth string, half a length prefix, a length beyond the end, and a consistent
    // string whose 5002 bytes exceed the limit.
    const struct {
        std::string datagram;
        bool valid;
    } cases[] = {
        {"", true},
        {five, true},
        {six, true},
        {six + "!", false},
        {std::string(1, '\0'), false},
        {long_length, false},
        {datagram_of({std::string(5000, 'a')}), false},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that a field left untouched would show: a failed decode must leave
        // a default message, not the old content or half of the new.
        BusMessage message{"stale", "stale", "stale", "stale", "stale", "stale"};
        EXPECT_EQ(PostOffice::decode(c.datagram, message), c.valid ? 0 : -1)
            << c.datagram.size() << " bytes";
        if (!c.valid) {
            EXPECT_EQ(message, BusMessage{});
        }
    }

    // One message serves both decodes, so the second also proves that data missing from the
    // datagram becomes empty and does not keep "data" from the first. The name comes out in lower
    // case and the subject in upper case, whatever was sent.
    BusMessage message;
    ASSERT_EQ(PostOffice::decode(six, message), 0);
    EXPECT_EQ(message, (BusMessage{"abc", "1", "s", "2", "LOGGER.SEVERITY", "data"}));
    ASSERT_EQ(PostOffice::decode(five, message), 0);
    EXPECT_EQ(message, (BusMessage{"abc", "1", "s", "2", "X.Y", ""}));
}

TEST_F(Bus, HeartbeatInAnyCaseIsAnswered) {
    ASSERT_EQ(bus.post(own_process() + ":", "_heartbeat", ""), 0);
    const auto answer = replies->wait_for("%REPLY.ACK._HEARTBEAT");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "I am alive\n");
    // A reply is signed with the destination as the message named it.
    EXPECT_EQ(answer->sender, own_process() + ":");
}

TEST_F(Bus, HelpListsEverySubscriptionWithItsFlags) {
    std::int32_t id = -1;
    ASSERT_EQ(bus.subscribe("help.test.*", "Tests the help\ntext", record, delivered.get(), false,
                            true, id),
              0);
    ASSERT_EQ(bus.post("", "_HELP", ""), 0);
    const auto answer = replies->wait_for("%REPLY.ACK._HELP");
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->data, testing::StartsWith("Application [?" + own_process() + "unknown"));
    // Subjects are padded to 20 columns: "%REPLY.>" has 8 characters and gets 12 spaces,
    // "HELP.TEST.*" has 11 and gets 9. The newline inside the description is passed through as it
    // is.
    EXPECT_THAT(answer->data,
                HasSubstr("] with pid [" + own_process() + "] subscribed to subjects: \n" +
                          "%REPLY.>" + std::string(12, ' ') + " <reply: true mt: false>\n" +
                          "Replies\n" + "HELP.TEST.*" + std::string(9, ' ') +
                          " <reply: false mt: true>\n" + "Tests the help\ntext\n"));
}

TEST_F(Bus, UnknownInternalSubjectIsAnsweredAsSuch) {
    ASSERT_EQ(bus.post("", "_WHAT", "now"), 0);
    const auto answer = replies->wait_for("%REPLY.ACK._WHAT");
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->data, testing::StartsWith("PO: Unknown internal message: _WHAT,now from " +
                                                  own_process() + ":?"));
}

TEST_F(Bus, EachMatchingSubscriptionGetsItsOwnDelivery) {
    std::int32_t wide = -1, narrow = -1;
    ASSERT_EQ(bus.subscribe("TWO.*", "wide", record, delivered.get(), true, true, wide), 0);
    ASSERT_EQ(bus.subscribe("two.severity", "narrow", record, delivered.get(), true, true, narrow),
              0);
    // The post, one wildcard pattern and one lower-case pattern all differ in case, yet both
    // subscriptions match, and the handlers see the upper-case subject.
    ASSERT_EQ(bus.post("", "Two.Severity", "3"), 0);

    // Both subscriptions have mt set, so their handlers run without dispatch_pending() and
    // counting is enough. Their order is not fixed, hence the unordered comparison of ids below.
    ASSERT_TRUE(support::eventually([&] { return delivered->count("TWO.SEVERITY") == 2; }));
    const std::lock_guard lock(delivered->mutex);
    std::vector<std::int32_t> ids;
    for (const auto& message : delivered->messages) {
        ids.push_back(message.id);
        EXPECT_EQ(message.data, "3");
        EXPECT_THAT(message.sender, testing::StartsWith(own_process() + ":?"));
    }
    EXPECT_THAT(ids, testing::UnorderedElementsAre(wide, narrow));
}

TEST_F(Bus, SubscriptionThatDoesNotReplyGetsAnEmptyRefusalForIt) {
    // With the reply flag false the post office itself answers with a NAK and still delivers the
    // message. Empty data tells this refusal from the one for a subject that nobody subscribes to,
    // which carries an error text.
    std::int32_t id = -1;
    ASSERT_EQ(bus.subscribe("QUIET.*", "", record, delivered.get(), false, true, id), 0);
    ASSERT_EQ(bus.post("", "QUIET.X", ""), 0);
    const auto refusal = replies->wait_for("%REPLY.NAK.QUIET.X");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->data, "");
    EXPECT_TRUE(delivered->wait_for("QUIET.X"));
}

TEST_F(Bus, UnmatchedSubjectIsRefusedUnlessItIsAReply) {
    ASSERT_EQ(bus.post("", "NOBODY.HOME", ""), 0);
    // The leading % marks a reply. Refusing replies as well would let one unmatched answer call
    // forth another.
    ASSERT_EQ(bus.post("", "%NOBODY.HOME", ""), 0);
    // Both posts have been handled once this returns, so the missing second refusal is a real
    // absence and not just a late one.
    settle();
    const auto refusal = replies->find("%REPLY.NAK.NOBODY.HOME");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->data, "ERROR: No subscriptions for this subject");
    EXPECT_FALSE(replies->find("%REPLY.NAK.%NOBODY.HOME"));
}

TEST_F(Bus, MessageReachesOnlyTheProcessItIsAddressedTo) {
    std::int32_t id = -1;
    ASSERT_EQ(bus.subscribe("ADDRESS.*", "", record, delivered.get(), true, false, id), 0);
    ASSERT_EQ(bus.post("", "_HELP", ""), 0);
    const auto help = replies->wait_for("%REPLY.ACK._HELP");
    ASSERT_TRUE(help);
    // The application name stands between the first pair of brackets of the help text. It is read
    // from there because the cases below need the name under which this process is known.
    const auto name_start = help->data.find('[') + 1;
    const std::string name = help->data.substr(name_start, help->data.find(']') - name_start);

    char hexadecimal[16];
    std::snprintf(hexadecimal, sizeof hexadecimal, "0x%x", sys_process_id());
    // A process number may be decimal or hexadecimal (4660 or 0x1234) with spaces before it, and
    // then any name after the colon will do. With * for the process the name decides, without
    // regard to case, and must match in full; an empty name matches nothing. Process 1 is not this
    // one, so the right name does not help there.
    const struct {
        std::string destination;
        bool reaches;
    } cases[] = {
        {own_process() + ":", true},
        {own_process() + ":anyone", true},
        {"  " + own_process() + ":", true},
        {std::string(hexadecimal) + ":", true},
        {"*:*", true},
        {"*:" + name, true},
        {"*:" + upper_cased(name), true},
        {"*:" + name + "x", false},
        {"*:", false},
        {"1:" + name, false},
        {":", false},
    };
    // Each destination gets a subject of its own, such as ADDRESS.CASE0, so a delivery can be
    // traced back to its case.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_EQ(bus.post(cases[i].destination, "ADDRESS.CASE" + std::to_string(i), ""), 0);
    settle();  // Also runs the deliveries, which wait for this thread.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(delivered->find("ADDRESS.CASE" + std::to_string(i)).has_value(), cases[i].reaches)
            << '"' << cases[i].destination << '"';
}

TEST_F(Bus, PostRefusesWhatCannotBeSent) {
    // The destination has no colon. The second post fails in another way: 5000 bytes of data leave
    // no room for the length prefixes, and the result is the -1 that encode() gives.
    EXPECT_EQ(bus.post("1234", "A.B", ""), sys_invalid_argument);
    EXPECT_EQ(bus.post("", "A.B", std::string(5000, 'x')), -1);
}

TEST_F(Bus, FreedIdsAreReusedLastFirstAndFreedOnlyOnce) {
    std::int32_t first = -1, second = -1, again = -1;
    // A null inbox works only because nothing is posted to the IDS subjects; record() would
    // dereference it.
    ASSERT_EQ(bus.subscribe("IDS.A", "", record, nullptr, true, true, first), 0);
    ASSERT_EQ(bus.subscribe("IDS.B", "", record, nullptr, true, true, second), 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(bus.unsubscribe(first), 0);
    // An id that was accepted twice would be free twice, and two later subscriptions could then
    // share it. If first is 1 and second is 2, freeing 1 makes the next subscription 1 again, not
    // 3.
    EXPECT_EQ(bus.unsubscribe(first), sys_invalid_argument);
    EXPECT_EQ(bus.unsubscribe(-1), sys_invalid_argument);
    EXPECT_EQ(bus.unsubscribe(second + 100), sys_invalid_argument);
    ASSERT_EQ(bus.subscribe("IDS.C", "", record, nullptr, true, true, again), 0);
    EXPECT_EQ(again, first);
}

TEST_F(Bus, UnsubscribedHandlerIsNoLongerCalled) {
    std::int32_t id = -1;
    ASSERT_EQ(bus.subscribe("GONE.*", "", record, delivered.get(), true, false, id), 0);
    ASSERT_EQ(bus.unsubscribe(id), 0);
    ASSERT_EQ(bus.post("", "GONE.X", ""), 0);
    // The refusal shows that the subject no longer matches. Waiting for it also dispatches what is
    // pending, so a delivery left for this thread would have reached the inbox by the next line.
    EXPECT_TRUE(replies->wait_for("%REPLY.NAK.GONE.X"));
    EXPECT_FALSE(delivered->find("GONE.X"));
}

// Does without the fixture, whose wait_for() calls dispatch_pending() and would release the very
// deliveries that must be seen waiting. The replies are subscribed with mt set for the same
// reason: they arrive without this thread's help.
TEST(BusPending, DeliveriesWithoutTheirOwnThreadWaitForTheCallerInOrder) {
    auto& bus = PostOffice::instance();
    static Immortal<Inbox> replies, delivered;  // Outlive handlers that may still run.
    std::int32_t reply_id = -1, kept = -1, dropped = -1;
    ASSERT_EQ(bus.subscribe("%REPLY.>", "", record, &*replies, true, true, reply_id), 0);
    ASSERT_EQ(bus.subscribe("PENDING.KEPT", "", record, &*delivered, true, false, kept), 0);
    ASSERT_EQ(bus.subscribe("PENDING.DROPPED", "", record, &*delivered, true, false, dropped), 0);
    ASSERT_EQ(bus.post("", "PENDING.KEPT", "1"), 0);
    ASSERT_EQ(bus.post("", "PENDING.DROPPED", ""), 0);
    ASSERT_EQ(bus.post("", "PENDING.KEPT", "2"), 0);
    ASSERT_EQ(bus.post("", "_SETTLE", ""), 0);
    ASSERT_TRUE(support::eventually([&] { return replies->find("%REPLY.ACK._SETTLE"); }));
    // The reader has answered a later message, so the deliveries exist, but none may have run yet.
    EXPECT_FALSE(delivered->find("PENDING.KEPT"));

    // Unsubscribing also discards a delivery that is already queued. Of the three pending ones,
    // "1" and "2" remain, in the order they were posted.
    ASSERT_EQ(bus.unsubscribe(dropped), 0);
    bus.dispatch_pending();
    const std::lock_guard lock(delivered->mutex);
    ASSERT_EQ(delivered->messages.size(), 2U);
    EXPECT_EQ(delivered->messages[0].data, "1");
    EXPECT_EQ(delivered->messages[1].data, "2");
}

/// A socket that writes to the bus from outside of it, as a foreign program would.
class Intruder {
public:
    // The address it binds to becomes the source address of its datagrams, which is what the
    // reader judges them by. The checks are EXPECT because ASSERT returns from the function and
    // cannot be used in a constructor.
    explicit Intruder(std::uint32_t address = loopback_address) {
        m_socket = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        EXPECT_EQ(::bind(static_cast<int>(m_socket.get()), reinterpret_cast<sockaddr*>(&local),
                         sizeof local),
                  0);
        // A TTL of 0 keeps the datagrams on this host. Sending through the loopback interface lets
        // them reach the bus even when the socket is bound to another address.
        EXPECT_EQ(sys_mcast_set_ttl(m_socket.get(), 0), 0);
        EXPECT_EQ(sys_mcast_set_interface(m_socket.get(), loopback_address), 0);
    }

    void send(const std::string& datagram) {
        std::int32_t sent = 0;
        ASSERT_EQ(sys_udp_sendto(m_socket.get(), datagram.data(), datagram.size(), sent,
                                 bus_group_address, bus_port),
                  0);
    }

private:
    Socket m_socket;
};

/// A well-formed message to this process, whose answer comes back to it as well.
std::string internal_datagram(const std::string& subject) {
    // The second string addresses this process and the fourth names it as the sender, so the
    // answer is posted back here and lands in the test's own replies.
    return datagram_of({"", own_process(), "intruder", own_process(), subject, ""});
}

TEST_F(Bus, ReaderOutlivesDatagramsThatAreTooLongOrMalformed) {
    settle();  // The bus is open and its reader runs.
    Intruder intruder;
    // Longer than the 5000 bytes a datagram may have. The next one is short enough but has a stray
    // byte after its last complete string.
    intruder.send(std::string(6000, 'x'));
    intruder.send(datagram_of({"a", "b"}) + "!");
    // Nothing here posts after them, so only the reader that read the bad ones can answer this.
    intruder.send(internal_datagram("_AFTER"));
    EXPECT_TRUE(replies->wait_for("%REPLY.ACK._AFTER"));
}

// Gives the first IPv4 address outside the loopback network, in host byte order as Intruder
// expects, or nothing when the host has none.
std::optional<std::uint32_t> address_off_loopback() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::uint32_t> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface without an address has a null pointer here, so that test must come before
        // the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto address =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        // The top byte names the loopback network: 0x7F000001 >> 24 is 127.
        if ((address >> 24) != 127) found = address;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(Bus, DatagramFromOutsideLoopbackIsIgnored) {
    const auto outside = address_off_loopback();
    if (!outside) GTEST_SKIP() << "no address outside loopback";
    settle();
    Intruder(*outside).send(internal_datagram("_OUTSIDE"));
    // Sent second, so that its answer shows the first datagram has had its turn.
    Intruder(loopback_address).send(internal_datagram("_INSIDE"));
    ASSERT_TRUE(replies->wait_for("%REPLY.ACK._INSIDE"));
    EXPECT_FALSE(replies->find("%REPLY.ACK._OUTSIDE"));
}

// Runs the peer program and gives what it printed, or nothing when it failed.
std::optional<std::string> run_peer(const std::string& arguments) {
    // The command goes through the shell, so quotes in the arguments group words: 'from afar'
    // reaches the peer as one argument.
    const std::string command = std::string(BUS_PEER) + " " + arguments;
    FILE* const output = ::popen(command.c_str(), "r");
    if (output == nullptr) return std::nullopt;
    std::string printed;
    char buffer[256];
    while (const auto count = std::fread(buffer, 1, sizeof buffer, output))
        printed.append(buffer, count);
    // Waits for the peer to end and gives its wait status. An exit code other than zero or death
    // by a signal yields nothing, which compares unequal to any expected text.
    const int status = ::pclose(output);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return printed;
}

void echo(std::int32_t, const std::string& sender, const std::string& subject,
          const std::string& data, void*) {
    PostOffice::instance().post(sender, "%REPLY.ACK." + subject, "echo " + data);
}

TEST_F(Bus, SecondProcessIsAnsweredByThisOne) {
    std::int32_t id = -1;
    // The mt flag is needed here: this thread is blocked in run_peer() while the peer waits, so it
    // could not dispatch the delivery. With the reply flag set the post office sends no refusal,
    // and the answer comes from echo().
    ASSERT_EQ(bus.subscribe("PEER.ECHO", "Echoes", echo, nullptr, true, true, id), 0);

    EXPECT_EQ(run_peer(own_process() + ": _HEARTBEAT"), "%REPLY.ACK._HEARTBEAT\nI am alive\n");
    EXPECT_EQ(run_peer(own_process() + ": peer.echo 'from afar'"),
              "%REPLY.ACK.PEER.ECHO\necho from afar");
    EXPECT_EQ(run_peer(own_process() + ": PEER.NOBODY"),
              "%REPLY.NAK.PEER.NOBODY\nERROR: No subscriptions for this subject");
}

}  // namespace
}  // namespace brio
