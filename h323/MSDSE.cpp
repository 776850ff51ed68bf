/*
 * Runs the H.245 exchange that settles which end is master, in one of two modes chosen by ownType.
 * With a type set, Determine sends a number and waits; an incoming determination that can be
 * decided is acknowledged at once, and the peer's own acknowledgement then confirms the result or
 * starts a retry. With type 0 the Passthru states record which messages have gone each way, while
 * the client hears them and sends the answers. Status uses the same numbers as the
 * acknowledgement's decision, so the two are compared and assigned directly. Settled results reach
 * the session through Update.
 */
#include "h323/MSDSE.h"

#include "h323/Asn.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/tables/H245_module.h"
#include "platform/SystemRandom.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

using Decision = H245::MasterSlaveDeterminationAck_decision;

const char* RoleName(int decision) { return decision == Decision::slave ? "slave" : "master"; }

H323Client* ClientOf(H245Session* session) { return session->call != nullptr ? session->call->client : nullptr; }

}  // namespace

MSDSE::MSDSE(H245Session* owner) : session(owner) {}

const char* MSDSE::StateName(int value) {
    switch (value) {
    case Idle: return "Idle";
    case OutgoingWait: return "OutgoingWait";
    case IncomingWait: return "IncomingWait";
    case PassthruIn: return "PassthruIn";
    case PassthruInAck: return "PassthruInAck";
    case PassthruOut: return "PassthruOut";
    case PassthruOutAck: return "PassthruOutAck";
    default: return "<unknown>";
    }
}

// From the system's random source: two stations started in the same
// millisecond on one host seed the C library's generator alike, and equal
// numbers on both sides leave every retry of the determination undecided.
unsigned MSDSE::RandomNumber() { return platform::SystemRandom32() & kNumberMask; }

void MSDSE::Trace(const char* format, ...) {
    if (!H245Session::Tracing())
        return;
    va_list args;
    va_start(args, format);
    session->TracePrefixed("H245: MSDSE - ", format, args);
    va_end(args);
}

void MSDSE::SetState(int newState) {
    Trace("changing state from %s to %s", StateName(state), StateName(newState));
    state = newState;
}

void MSDSE::Reset() {
    SetState(Idle);
    status = Indeterminate;
}

void MSDSE::Determine(unsigned type, unsigned number) {
    ownType = type;
    ownNumber = number & kNumberMask;
    Trace("Determine %u %u", ownType, ownNumber);
    // Otherwise the values are only stored: a running exchange is not restarted, and after a
    // settled one Reset makes a new start possible.
    if (state == Idle && status == Indeterminate) {
        retries = 1;
        SendMasterSlaveDetermination(ownType, ownNumber);
        SetState(OutgoingWait);
    }
}

int MSDSE::DetermineStatus(unsigned theirType, unsigned theirNumber) {
    Trace("Determine Status %u,%u - %u,%u", ownType, ownNumber, theirType, theirNumber);
    if (ownType != theirType)
        return ownType > theirType ? Master : Slave;
    // Unsigned subtraction and the mask give the distance modulo 2^24, so wrapping works: own
    // 0xFFFFFE against 3 gives 5, hence Master. The far end computes 0xFFFFFB and gets Slave, the
    // opposite as required. Distances 0 and 0x800000 look the same from both ends and so decide
    // nothing.
    unsigned d = (theirNumber - ownNumber) & kNumberMask;
    if (d == 0 || d == 0x800000)
        return Indeterminate;
    return d > 0x800000 ? Slave : Master;
}

void MSDSE::SendMasterSlaveDetermination(unsigned type, unsigned number) {
    Trace("Sending MSD %u %u", type, number);
    H245Message message;
    message.BuildMasterSlaveDetermination(type, number);
    session->Send(message);
    if (ownType == 0 && (state == Idle || state == PassthruIn || state == PassthruInAck || state == PassthruOutAck))
        SetState(PassthruOut);
}

void MSDSE::SendMasterSlaveDeterminationAck(int decision) {
    if (ownType == 0 && state == Idle) {
        Trace("Blocking MSDAck %s as we are in the Idle state", RoleName(decision));
        return;
    }
    Trace("Sending MSDAck %s", RoleName(decision));
    H245Message message;
    message.BuildMasterSlaveDeterminationAck(decision);
    session->Send(message);
    if (ownType != 0)
        return;
    // A passthrough exchange needs an acknowledgement each way. Sent first, ours waits in
    // PassthruOutAck for the peer's; sent after the peer's, it completes the exchange here.
    if (state == PassthruIn || state == PassthruOut) {
        SetState(PassthruOutAck);
    } else if (state == PassthruInAck) {
        // Decision 1 tells the far end it is slave.
        status = decision == Decision::slave ? Master : Slave;
        SetState(Idle);
        session->Update();
    }
}

void MSDSE::SendMasterSlaveDeterminationReject(int cause) {
    Trace("Sending MSDRej");
    H245Message message;
    message.BuildMasterSlaveDeterminationReject(cause);
    session->Send(message);
}

void MSDSE::SendMasterSlaveDeterminationRelease() {
    H245Message message;
    message.BuildIndication(H245::IndicationMessage::masterSlaveDeterminationRelease);
    session->Send(message);
}

void MSDSE::SendNewNumber() {
    ownNumber = RandomNumber();
    Trace("sdnum = %u", ownNumber);
    ++retries;
    SendMasterSlaveDetermination(ownType, ownNumber);
    SetState(OutgoingWait);
}

void MSDSE::ReceiveDetermination(Asn& msd) {
    peerType = msd.Get(H245::MasterSlaveDetermination::terminalType).Unsigned();
    peerNumber = msd.Get(H245::MasterSlaveDetermination::statusDeterminationNumber).Unsigned();
    Trace("Received MSD %u %u", peerType, peerNumber);
    H323Client* client = ClientOf(session);
    if (ownType == 0) {
        if (state == Idle || state == PassthruInAck || state == PassthruOutAck)
            SetState(PassthruIn);
        // The state is changed before the client hears of the determination, so an acknowledgement
        // sent from inside OnMSD is not blocked as Idle.
        if (client != nullptr)
            client->OnMSD(peerType, peerNumber);
        return;
    }
    if (client != nullptr)
        client->OnMSD(peerType, peerNumber);
    // The passthrough states have the highest values, so this covers all four: an exchange begun
    // without a type is not answered here even if a type has been set since.
    if (state >= PassthruIn)
        return;
    if (state == IncomingWait)
        Trace("Received MSG in Incoming WAIT !!!");
    status = DetermineStatus(peerType, peerNumber);
    if (status != Indeterminate) {
        SendMasterSlaveDeterminationAck(status == Master ? Decision::slave : Decision::master);
        Trace("We are %s", status == Master ? "Master" : "Slave");
        SetState(IncomingWait);
    } else if (retries >= n236) {
        // After Determine the count is 1, so with a limit of 3 two new numbers are tried and the
        // third undecided result stops here. Status is still Indeterminate, which lets Determine
        // start afresh.
        SetState(Idle);
    } else {
        SendNewNumber();
    }
}

void MSDSE::ReceiveAck(Asn& ack) {
    int decision = ack.Get(H245::MasterSlaveDeterminationAck::decision).Choice();
    // An unknown choice must not get further, as it would be stored as the status in OutgoingWait.
    if (decision != Decision::master && decision != Decision::slave) {
        Trace("Received MSDAck without a decision, dropped");
        return;
    }
    Trace("Received MSDAck %s", RoleName(decision));
    bool update = false;
    if (ownType != 0 && state == IncomingWait) {
        if (decision == status) {
            Trace("Peer agrees that we are %s", RoleName(decision));
            SetState(Idle);
            update = true;
        } else {
            Trace("Peer disagrees that we are %s", RoleName(status));
            SetState(Idle);
            session->MSDFailed();
            ++retries;
            // The number is unchanged here, unlike in SendNewNumber, so the peer is asked to
            // repeat the same comparison.
            SendMasterSlaveDetermination(ownType, ownNumber);
            SetState(OutgoingWait);
        }
    } else if (ownType != 0 && state == OutgoingWait) {
        // The peer compared first, so its decision is taken over without a comparison here, and
        // the reply gives it the opposite role.
        status = decision;
        SendMasterSlaveDeterminationAck(decision == Decision::master ? Decision::slave : Decision::master);
        Trace("Peer says we are %s", RoleName(decision));
        SetState(Idle);
        update = true;
    } else if (ownType == 0 && state == PassthruOutAck) {
        status = decision;
        SetState(Idle);
        update = true;
    } else if (ownType == 0 && state == PassthruOut) {
        SetState(PassthruInAck);
        update = true;
    }
    // The client is told after the state change, so an answer it sends from inside the call finds
    // PassthruInAck, and before the session's Update.
    if (H323Client* client = ClientOf(session))
        client->OnMSDAck(static_cast<unsigned>(decision));
    if (update)
        session->Update();
}

void MSDSE::ReceiveReject(Asn& reject) {
    int cause = reject.Get(H245::MasterSlaveDeterminationReject::cause).Choice();
    Trace("Received MSDRej %s in state %s",
          cause == H245::MasterSlaveDeterminationReject_cause::identicalNumbers ? "identicalNumbers" : "<unknown>",
          StateName(state));
    if (H323Client* client = ClientOf(session))
        client->OnMSDRej(static_cast<unsigned>(cause));
    if (ownType == 0)
        return;
    if (state == IncomingWait) {
        SetState(Idle);
        session->MSDFailed();
    } else if (state == OutgoingWait) {
        // Counting from 1 after Determine, 99 rejections in a row each bring a new number and the
        // hundredth fails. The count is shared with undecided and disputed results.
        if (retries < kMaxRejects) {
            SendNewNumber();
        } else {
            SetState(Idle);
            session->MSDFailed();
        }
    }
}

void MSDSE::ReceiveRelease(Asn&) {
    Trace("Received MSDRelease");
    if (H323Client* client = ClientOf(session))
        client->OnMSDRel();
    // A release that arrives in Idle leaves a settled status as it is.
    if (ownType != 0 && (state == OutgoingWait || state == IncomingWait)) {
        SetState(Idle);
        session->MSDFailed();
    }
}
