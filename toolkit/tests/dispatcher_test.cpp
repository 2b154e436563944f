/*
 * Checks how the dispatcher polls registered sockets and runs their handlers, using wake pipes as
 * sockets that can be made readable at will. A test registers handlers that write their name and
 * descriptor to a shared list, calls dispatch, and then compares the list. Both the order and the
 * number of entries count, so a handler that runs twice or not at all shows up.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_networking.h"
#include "delivery/dispatcher.h"
#include "delivery/wakepipe.h"

namespace Corvane::Ravimore {
namespace {

using ::testing::ElementsAre;

/// Sockets that are readable until drained.
class DispatcherTest : public ::testing::Test {
protected:
    // The notification is never drained, so the socket stays readable through several dispatches.
    // The fixture owns the pipe and keeps the descriptor open until the test ends.
    std::uint64_t ready_socket() {
        auto& pipe = m_pipes.emplace_back(std::make_unique<WakePipe>());
        EXPECT_EQ(pipe->open(), 0);
        EXPECT_EQ(pipe->notify(), 0);
        return pipe->drain_socket();
    }

    /// Records its call, and succeeds.
    Dispatcher::Handler recording(const std::string& name) {
        return [this, name](std::uint64_t descriptor) {
            m_calls.push_back(name + ":" + std::to_string(descriptor));
            return Error::NoError;
        };
    }

    std::string call(const std::string& name, std::uint64_t descriptor) {
        return name + ":" + std::to_string(descriptor);
    }

    Dispatcher m_dispatcher;
    std::vector<std::unique_ptr<WakePipe>> m_pipes;
    std::vector<std::string> m_calls;
};

TEST_F(DispatcherTest, RunsTheHandlerOfEveryReadableSocketInRegistrationOrder) {
    // The sockets are opened in the reverse of the order in which they are registered, so the
    // expected result cannot come from the order of creation.
    const std::uint64_t second = ready_socket();
    const std::uint64_t first = ready_socket();
    WakePipe quiet;
    // Opened but never notified, so its handler must not run.
    ASSERT_EQ(quiet.open(), 0);

    ASSERT_TRUE(m_dispatcher.add(first, recording("first")));
    ASSERT_TRUE(m_dispatcher.add(quiet.drain_socket(), recording("quiet")));
    ASSERT_TRUE(m_dispatcher.add(second, recording("second")));
    EXPECT_EQ(m_dispatcher.dispatch(1000), Error::NoError);
    EXPECT_THAT(m_calls, ElementsAre(call("first", first), call("second", second)));
}

TEST_F(DispatcherTest, ADescriptorIsRegisteredOnce) {
    const std::uint64_t socket = ready_socket();
    EXPECT_TRUE(m_dispatcher.add(socket, recording("kept")));
    // A second registration is refused and the first handler stays; the dispatch below shows
    // "kept" in the list.
    EXPECT_FALSE(m_dispatcher.add(socket, recording("dropped")));
    EXPECT_EQ(m_dispatcher.size(), 1U);
    EXPECT_FALSE(m_dispatcher.remove(socket + 1));
    EXPECT_EQ(m_dispatcher.size(), 1U);

    EXPECT_EQ(m_dispatcher.dispatch(1000), Error::NoError);
    EXPECT_THAT(m_calls, ElementsAre(call("kept", socket)));

    EXPECT_TRUE(m_dispatcher.remove(socket));
    EXPECT_EQ(m_dispatcher.size(), 0U);
    m_calls.clear();
    EXPECT_EQ(m_dispatcher.dispatch(0), Error::NoError);
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(DispatcherTest, ChangesMadeByAHandlerTakeEffectWithTheNextDispatch) {
    const std::uint64_t removing = ready_socket();
    const std::uint64_t added = ready_socket();
    // The handler removes itself and adds another socket while dispatch is running. That socket is
    // already readable, yet its handler waits for the next round. The returned Error 7 does not
    // become the result of dispatch.
    ASSERT_TRUE(m_dispatcher.add(removing, [&](std::uint64_t descriptor) {
        m_calls.push_back(call("removing", descriptor));
        m_dispatcher.remove(descriptor);
        m_dispatcher.add(added, recording("added"));
        return Error(7, "the handler's own failure");
    }));

    EXPECT_EQ(m_dispatcher.dispatch(1000), Error::NoError);
    EXPECT_THAT(m_calls, ElementsAre(call("removing", removing)));

    m_calls.clear();
    EXPECT_EQ(m_dispatcher.dispatch(1000), Error::NoError);
    EXPECT_THAT(m_calls, ElementsAre(call("added", added)));
}

TEST_F(DispatcherTest, AFailedPollRunsNoHandler) {
    const std::uint64_t socket = ready_socket();
    brio::sys_socket closed = brio::invalid_socket;
    brio::sys_socket other = brio::invalid_socket;
    ASSERT_EQ(brio::sys_tcp_pipe_open(closed, other), 0);
    // Polling a closed descriptor makes the whole poll fail. The ready socket's handler is then
    // skipped too, even though it was registered first.
    brio::sys_close(closed);

    ASSERT_TRUE(m_dispatcher.add(socket, recording("ready")));
    ASSERT_TRUE(m_dispatcher.add(static_cast<std::uint64_t>(closed), recording("closed")));
    const Error error = m_dispatcher.dispatch(1000);
    EXPECT_EQ(error.error_code(), 8);
    EXPECT_THAT(error.description(), ::testing::StartsWith("Poll returned error "));
    EXPECT_TRUE(m_calls.empty());
    // Nothing else owns the remaining end of the pair, so it is closed by hand.
    brio::sys_close(other);
}

}  // namespace
}  // namespace Corvane::Ravimore
