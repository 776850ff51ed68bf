// Multicast runs only in a network namespace each test makes for itself,
// whose one interface is its loopback: nothing can reach a real network.

#include "network/AsyncSocket.h"

#include "kernel/OSBuf.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace {

// The gatekeeper discovery group and port.
const SockAddr kGroup(0xE0000129ul, 1718);

using MulticastSocketTest = SocketFixture;

int Unread(AsyncSocket* s) {
    int bytes = 0;
    ioctl(s->descriptor.load(), FIONREAD, &bytes);
    return bytes;
}

// Receivers of the group port, served by the monitor thread or by a thread
// of their own, all get what a sender sends to the group; a send-only socket
// is not bound, joins nothing and never receives, not even what a socket
// that sends and receives puts on the group.
TEST_F(MulticastSocketTest, EveryReceiverOfTheGroupPortGetsWhatIsSentToTheGroup) {
    if (!RunInNewNetNamespace())
        return;
    const ProgramResult links = RunProgram({"ip", "-o", "link", "show"});
    ASSERT_EQ(links.status, 0);
    EXPECT_EQ(links.out.find('\n'), links.out.size() - 1) << "one interface only:\n" << links.out;
    EXPECT_NE(links.out.find(": lo:"), std::string::npos) << links.out;

    SockAddr group = kGroup;
    Recorder& first = NewLayer();
    Recorder& second = NewLayer();
    Recorder& own = NewLayer();
    Recorder& both = NewLayer();
    AsyncSocket* sender = nullptr;
    AsyncSocket* sendReceive = nullptr;
    owner.Run([&] {
        auto receive = [&](AsyncSocket* s) { return s->CreateMulticast(group, AsyncSocket::MulticastReceive, nullptr); };
        EXPECT_EQ(receive(Adopt(new AsyncSocket(true), &first)), 0);
        EXPECT_EQ(receive(Adopt(new AsyncSocket(true), &second)), 0) << "a second receiver shares the port";
        EXPECT_EQ(receive(Adopt(new AsyncSocket(false), &own)), 0) << "one with a thread of its own";
        sender = Adopt(new AsyncSocket(true), &NewLayer());
        EXPECT_EQ(sender->CreateMulticast(group, AsyncSocket::MulticastSend, nullptr), 0);
        sendReceive = Adopt(new AsyncSocket(true), &both);
        EXPECT_EQ(sendReceive->CreateMulticast(group, AsyncSocket::MulticastSendReceive, nullptr), 0);
    });
    EXPECT_TRUE(sender->Connected());
    EXPECT_EQ(sender->LocalPort(), 0) << "a sender is not bound before it sends";
    EXPECT_EQ(sender->DataIndication(Buffer("discover 1")), 0);
    EXPECT_EQ(sender->DataIndication(Buffer("discover 2")), 0);
    EXPECT_EQ(sendReceive->DataIndication(Buffer("from both")), 0);

    for (Recorder* layer : {&first, &second, &own, &both}) {
        ASSERT_TRUE(WaitUntil([&] { return layer->Datagrams().size() == 3; })) << layer->Datagrams().size();
        const auto got = layer->Datagrams();
        EXPECT_EQ(got[0].bytes, "discover 1");
        EXPECT_EQ(got[1].bytes, "discover 2");
        EXPECT_EQ(got[2].bytes, "from both");
        EXPECT_EQ(got[0].from.Address(), kLoopback) << "sent from the primary address";
        EXPECT_EQ(got[2].from.Port(), kGroup.Port());
    }
    EXPECT_NE(sender->LocalPort(), 0);
    EXPECT_EQ(Unread(sender), 0) << "a sender never receives";
}

// The real-time form joins the group and leaves reading to the owner.
TEST_F(MulticastSocketTest, ARealTimeReceiverJoinsAndLeavesReadingToItsOwner) {
    if (!RunInNewNetNamespace())
        return;
    SockAddr group = kGroup;
    Recorder& layer = NewLayer();
    AsyncSocket* receiver = nullptr;
    AsyncSocket* sender = nullptr;
    owner.Run([&] {
        receiver = Adopt(new AsyncSocket(true), &layer);
        EXPECT_EQ(receiver->CreateMulticastRealTime(group, AsyncSocket::MulticastReceive, nullptr), 0);
        sender = Adopt(new AsyncSocket(true), &NewLayer());
        EXPECT_EQ(sender->CreateMulticastRealTime(group, AsyncSocket::MulticastSend, nullptr), 0);
    });
    EXPECT_FALSE(receiver->Connected()) << "its state is left alone";
    EXPECT_EQ(sender->DataIndication(Buffer("media")), 0);
    pollfd p{receiver->descriptor.load(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    char bytes[16] = {};
    EXPECT_EQ(recv(p.fd, bytes, sizeof bytes, 0), 5);
    EXPECT_STREQ(bytes, "media");
    EXPECT_TRUE(layer.Datagrams().empty()) << "nothing is served";
}

// A join that fails returns the system's error and leaves the socket open.
TEST_F(MulticastSocketTest, AJoinOnAnInterfaceTheHostDoesNotHaveFails) {
    if (!RunInNewNetNamespace())
        return;
    SockAddr group = kGroup;
    SockAddr elsewhere(0x0A090909ul, 0);  // 10.9.9.9, on no interface here
    owner.Run([&] {
        AsyncSocket* s = Adopt(new AsyncSocket(true), &NewLayer());
        const int result = s->CreateMulticast(group, AsyncSocket::MulticastReceive, &elsewhere);
        EXPECT_TRUE(result == ENODEV || result == EADDRNOTAVAIL) << result;
        EXPECT_GE(s->descriptor.load(), 0);
        EXPECT_TRUE(TestConsole().Contains("AsyncSocket::CreateMulticast ADD_MEMBERSHIP failed with " +
                                           std::to_string(result)));
    });
}

}  // namespace
