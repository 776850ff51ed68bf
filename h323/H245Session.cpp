#include "h323/H245Session.h"

#include "h323/H245Message.h"
#include "h323/H323Call.h"
#include "h323/H323Session.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

std::atomic<int> H245Session::msgTrace{0};

H245Session::H245Session(H323Call* owner) : call(owner) {}

H245Session::~H245Session() = default;

int H245Session::ConnectIndication(OSIOAddress*) {
    linkState = kConnected;
    return 0;
}

void H245Session::CloseConnection() { linkState = kIdle; }

int H245Session::Receive(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    H245Message message;
    int n = message.NetToSys(buf);
    buf->Free();
    if (n < 1) {
        os_print("H245Session::Receive - undecodable message dropped (%d)", n);
        return n;
    }
    if (msgTrace.load() >= 2) {
        os_print("H245Session::Receive");
        message.Print(4);
    }
    if (!message[H245::MultimediaSystemControlMessage::command][H245::CommandMessage::endSessionCommand].IsNull()) {
        if (call != nullptr)
            call->OnEndSessionCommand();
        return n;
    }
    if (msgTrace.load() > 0)
        os_print("H245Session::Receive - message %d.%d not handled", message.Choice(), message.Get(0u).Choice());
    return n;
}

bool H245Session::Send(H245Message& message) {
    if (call == nullptr || linkState != kConnected || !call->tunnellingOn) {
        os_print("H245Session::Send - no H.245 channel, message %d.%d not sent", message.Choice(),
                 message.Get(0u).Choice());
        return false;
    }
    OSBuf* buf = H323Session::AllocFrameBuffer(H245Message::kScratchSize);
    if (buf == nullptr) {
        os_print("H245Session::Send - no buffer, message not sent");
        return false;
    }
    int n = message.SysToNet(buf);
    if (n < 1) {
        os_print("H245Session::Send - encode failed! %d", n);
        buf->Free();
        return false;
    }
    if (msgTrace.load() >= 2) {
        os_print("H245Session::Send");
        message.Print(4);
    }
    call->SendH245Message(buf);
    return true;
}

bool H245Session::SendEndSession() {
    H245Message message;
    message.BuildCommand(H245::CommandMessage::endSessionCommand).Add(H245::EndSessionCommand::disconnect);
    return Send(message);
}

bool H245Session::SendUserInput(const char* digits, bool extended) {
    H245Message message;
    Asn& input = message.BuildIndication(H245::IndicationMessage::userInput);
    if (extended)
        input.Add(H245::UserInputIndication::extendedAlphanumeric).Add(H245::UserInputIndication_extendedAlphanumeric::alphanumeric, digits != nullptr ? digits : "");
    else
        input.Add(H245::UserInputIndication::alphanumeric, digits != nullptr ? digits : "");
    return Send(message);
}
