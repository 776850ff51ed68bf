#include "sip/siptransport/SIPTCPConnection.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/AsyncSocket.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransport/SIPTransport.h"
#include "sip/siptransport/SIPTransportReceiver.h"

#include <sys/socket.h>

#include <string>

SIPTCPConnection::SIPTCPConnection(SIPTransport* transport, AsyncSocket* socket, unsigned long address,
                                   unsigned short port)
    : transport_(transport), socket_(socket), address_(address), port_(port),
      framer_(SIPTransport::kMaxTCPMessage), connected_(true), lastActive_(os_clock()) {
    SetTexts();
    SIPStackServices::Trace(1, "SIPTCPConnection::SIPTCPConnection %p ConnectAck to socket on addr %s port %d\n",
                            static_cast<void*>(this), addressText_.c_str(), port_);
    socket_->Bind(this);
    socket_->ConnectAck();
}

SIPTCPConnection::SIPTCPConnection(SIPTransport* transport, unsigned long address, unsigned short port,
                                   unsigned long local)
    : transport_(transport), socket_(new AsyncSocket()), address_(address), port_(port),
      framer_(SIPTransport::kMaxTCPMessage), lastActive_(os_clock()) {
    SetTexts();
    socket_->Bind(this);
    if (socket_->Create(SOCK_STREAM, 0, local, false) != 0 || address == 0 || port == 0) {
        SIPStackServices::Trace(
            0, "SIPTCPConnection::SIPTCPConnection %p Failed to connect to socket on addr %s port %d\n",
            static_cast<void*>(this), addressText_.c_str(), port_);
        closed_ = true;
        return;
    }
    socket_->Connect(address, port);
    SIPStackServices::Trace(1, "SIPTCPConnection::SIPTCPConnection %p Connected to socket on addr %s port %d\n",
                            static_cast<void*>(this), addressText_.c_str(), port_);
}

SIPTCPConnection::~SIPTCPConnection() {
    socket_->UnBind();
    AsyncSocket::Free(socket_);
}

void SIPTCPConnection::SetTexts() {
    SockAddr a(address_, port_);
    addressText_ = a.AddressStr();
    portText_ = SIPData(static_cast<int>(port_));
}

int SIPTCPConnection::Send(OSBuf* buf, SIPTransportReceiver* transaction) {
    if (closed_) {
        buf->Free();
        return SIPTransport::kConnectFailed;
    }
    lastActive_ = os_clock();
    if (socket_->DataIndication(buf) != AsyncSocket::kSent)
        return connected_ ? SIPTransport::kFailed : SIPTransport::kConnectFailed;
    // Queued until the connection is up: a failing connect is told later.
    if (!connected_ && transaction != nullptr)
        waiting_.push_back(transaction);
    return SIPTransport::kSent;
}

void SIPTCPConnection::Close() {
    if (closed_)
        return;
    closed_ = true;
    socket_->Close();
    transport_->ConnectionClosed(this);
}

void SIPTCPConnection::DropPartial() {
    SIPStackServices::Trace(0, "SIPTCPConnection::DropPartial %p incomplete message from %s port %d dropped\n",
                            static_cast<void*>(this), addressText_.c_str(), port_);
    framer_.Clear();
}

int SIPTCPConnection::ConnectIndication(OSIOAddress*) {
    connected_ = true;
    waiting_.clear();
    return 0;
}

int SIPTCPConnection::DisconnectIndication(OSIOReason reason, int) {
    os_print("SIPTCPConnection::DisconnectIndication %p for socket on addr %s port %d", static_cast<void*>(this),
             addressText_.c_str(), port_);
    if (!connected_ || reason == ReasonConnectFailed) {
        std::vector<SIPTransportReceiver*> waiting;
        waiting.swap(waiting_);
        for (SIPTransportReceiver* t : waiting)
            t->ErrorFromTransport(SIPTransport::kConnectFailed);
    }
    closed_ = true;
    transport_->ConnectionClosed(this);
    return 0;
}

int SIPTCPConnection::DataIndication(OSBuf* buf) {
    Receive(buf, true);
    return 0;
}

int SIPTCPConnection::DataExpeditedIndication(OSBuf* buf) {
    Receive(buf, false);
    return 0;
}

void SIPTCPConnection::Receive(OSBuf* buf, bool keepAlive) {
    if (buf == nullptr)
        return;
    if (closed_) {
        buf->Free();
        return;
    }
    lastActive_ = os_clock();
    SIPStackServices::Trace(
        1, "SIPTCPConnection::DataIndication TRUNK %s INPUT FROM %p (transport/addr/port) TCP/%s/%s buflen %d\n%.*s",
        transport_->TrunkName(addressText_).c_str(), static_cast<void*>(this), addressText_.c_str(), portText_.c_str(),
        buf->length, static_cast<int>(buf->length), reinterpret_cast<const char*>(buf->data));
    // A ping on an idle stream: answered with one line end.
    if (keepAlive && framer_.Empty() && buf->length == 4 && std::string(reinterpret_cast<char*>(buf->data), 4) == "\r\n\r\n") {
        buf->length = 2;
        socket_->DataIndication(buf);
        return;
    }
    const bool hadPartial = framer_.HasPartial();
    std::vector<std::string> messages;
    SIPStreamFramer::Result result =
        framer_.Feed(reinterpret_cast<const char*>(buf->data), buf->length, messages);
    buf->Free();
    if (framer_.HasPartial() && (!hadPartial || !messages.empty()))
        partialSince_ = os_clock();
    for (const std::string& text : messages) {
        if (closed_)
            return;
        transport_->StreamMessage(address_, port_, SIPData(text));
    }
    if (result == SIPStreamFramer::kBadLength) {
        SIPStackServices::Trace(0, "SIPTCPConnection::DataIndication bad Content-Length from %s port %d, closing\n",
                                addressText_.c_str(), port_);
        transport_->StreamMessage(address_, port_, SIPData(framer_.BadHead()));
        Close();
    } else if (result == SIPStreamFramer::kOversized) {
        SIPStackServices::Trace(0, "SIPTCPConnection::DataIndication themessage stream size %d (too big). Discarding\n",
                                static_cast<int>(SIPTransport::kMaxTCPMessage));
        Close();
    }
}
