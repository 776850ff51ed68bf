/*
 * Builds, encodes and decodes H.225 RAS messages, the requests and answers exchanged between an
 * endpoint and its gatekeeper. A message is a tree of Asn nodes whose root is a choice: each
 * builder goes through Start, which discards the previous alternative and writes the sequence
 * number, then adds its fields and returns the body so that the caller can add more. SysToNet then
 * turns the tree into packed bytes in an OSBuf, and NetToSys fills the tree from received bytes,
 * after which SequenceNumber and the Read and First helpers pick values out. Fields that H.225
 * makes optional are mostly left out when the caller has no value, while mandatory ones are
 * written with an empty or zero value.
 */
#include "h323/RasMessage.h"

#include "h323/H323Call.h"
#include "h323/H323Message.h"
#include "h323/MakerIdentity.h"
#include "h323/PERStream.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "kernel/WideString.h"
#include "network/SockAddr.h"

#include <string>

namespace {

using T = H225::RasMessage;

// Indexed directly by the number of the chosen alternative, so the order must follow the choice: 0
// is gatekeeperRequest, 3 is registrationRequest. An entry put in the wrong place would mislabel
// all those after it.
constexpr const char* kNames[RasMessage::kAlternatives] = {
    "gatekeeperRequest",   "gatekeeperConfirm",          "gatekeeperReject",          "registrationRequest",
    "registrationConfirm", "registrationReject",         "unregistrationRequest",     "unregistrationConfirm",
    "unregistrationReject", "admissionRequest",          "admissionConfirm",          "admissionReject",
    "bandwidthRequest",    "bandwidthConfirm",           "bandwidthReject",           "disengageRequest",
    "disengageConfirm",    "disengageReject",            "locationRequest",           "locationConfirm",
    "locationReject",      "infoRequest",                "infoRequestResponse",       "nonStandardMessage",
    "unknownMessageResponse", "requestInProgress",       "resourcesAvailableIndicate", "resourcesAvailableConfirm",
    "infoRequestAck",      "infoRequestNak",             "serviceControlIndication",  "serviceControlResponse",
    "admissionConfirmSequence",
};

// Null and the empty text count alike as "no value"; the builders use this to drop an optional
// identifier or to put an empty one in a mandatory field.
bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == 0; }

// The requestSeqNum comes first in every message but the IRR.
int SequenceTag(int alternative) {
    // Start writes and SequenceNumber reads through this one function, so both sides agree on
    // where the number sits.
    return alternative == T::infoRequestResponse ? H225::InfoRequestResponse::requestSeqNum : 0;
}

// The field is written even without a call: a null guid becomes kGuidSize zero bytes, because the
// identifier fields that use this must not be missing from the message.
void AddGuid(Asn& parent, int index, const unsigned char* guid) {
    static const unsigned char zero[RasMessage::kGuidSize] = {};
    parent.Add(index, guid != nullptr ? guid : zero, RasMessage::kGuidSize);
}

// A CallIdentifier is a sequence around the guid, not the bare octets, hence the extra level
// compared with a conferenceID.
void AddCallIdentifier(Asn& parent, int index, const unsigned char* guid) {
    AddGuid(parent.Add(index), H225::CallIdentifier::guid, guid);
}

}  // namespace

// The object is both the root of the tree, typed by the H.225 module table, and a CallMessage
// marked as RAS. It starts with no alternative chosen, so Choice() is negative until Start or a
// decode sets one.
RasMessage::RasMessage() : Asn(H225_module, H225_RasMessage), CallMessage(KindRas) {}

RasMessage::~RasMessage() = default;

RasMessage* RasMessage::Alloc() { return new RasMessage(); }

// Deletes the object itself, so it must have come from new, as Alloc does, and must not be touched
// afterwards.
void RasMessage::Free() { delete this; }

// Encodes the tree into the buffer and returns the number of bytes, or a negative error that is
// also kept in lastError.
int RasMessage::SysToNet(OSBuf* buf) {
    // The encoder below is given kScratchSize as its limit, not the buffer's own size, so a
    // smaller buffer has to be refused here or the encoding could run past its end.
    if (buf == nullptr || buf->area == nullptr || buf->size < kScratchSize) {
        lastError = -1;
        return -1;
    }
    // Writing begins at the start of the area, whatever data pointed to before. The length stays 0
    // until the encoding has succeeded, so a failed message leaves an empty buffer and not a
    // partial one.
    buf->data = buf->area;
    buf->length = 0;
    PERStream stream(buf->data, kScratchSize);
    int n = stream.Result(stream.Encode(*this));
    // An encoding of no bytes is a failure too: 0 becomes -1, while a negative result keeps its
    // own code.
    if (n < 1) {
        lastError = n < 0 ? n : -1;
        return lastError;
    }
    buf->length = static_cast<unsigned short>(n);
    lastError = 0;
    return n;
}

// Decodes buf->length bytes from buf->data into this tree. A negative result is an error and is
// stored in lastError; any other result is returned as it is and lastError is cleared.
int RasMessage::NetToSys(OSBuf* buf) {
    if (buf == nullptr || buf->data == nullptr || buf->length == 0) {
        lastError = -1;
        return -1;
    }
    PERStream stream(buf->data, buf->length);
    int n = stream.Result(stream.Decode(*this));
    lastError = n < 0 ? n : 0;
    return n;
}

// Takes any number, including the -1 that Choice() may give for an empty message, and answers
// "unknown" outside the table.
const char* RasMessage::Name(int alternative) {
    return alternative >= 0 && alternative < kAlternatives ? kNames[alternative] : "unknown";
}

// Gives -1 both when no alternative is chosen and when the number is absent, so a caller has one
// value to test before matching an answer to its request.
int RasMessage::SequenceNumber() const {
    int choice = Choice();
    if (choice < 0)
        return -1;
    Asn& number = Body()[SequenceTag(choice)];
    return number ? number.Number() : -1;
}

// Makes the message ready for a new alternative, which lets one object be built several times. The
// old body is taken out of the tree before it is freed, so a reference returned by an earlier
// builder is dead after this call.
Asn& RasMessage::Start(int alternative, int seq) {
    if (Choice() >= 0)
        Remove(Choice()).Free();
    Asn& body = Add(alternative);
    body.Add(SequenceTag(alternative), seq);
    return body;
}

// ---- shared pieces ---------------------------------------------------------------

void RasMessage::AddAddress(Asn& transportAddress, const SockAddr& address) {
    H323Message::AddIPAddr(transportAddress, address.Address(), address.Port());
}

// Accepts only the IPv4 alternative with exactly four octets and a port. On any other content it
// returns false and leaves out as it was.
bool RasMessage::ReadAddress(const Asn& transportAddress, SockAddr& out) {
    if (transportAddress.Choice() != H225::TransportAddress::ipAddress)
        return false;
    Asn& ip = transportAddress[H225::TransportAddress::ipAddress];
    Asn& octets = ip[H225::TransportAddress_ipAddress::ip];
    Asn& port = ip[H225::TransportAddress_ipAddress::port];
    if (octets.Length() != 4 || octets.Bytes() == nullptr || !port)
        return false;
    const unsigned char* b = octets.Bytes();
    // Octets arrive in network order and are joined into a host-order number: 1, 2, 3, 4 gives
    // 0x01020304. The casts come before the shifts because a byte of 128 or more shifted by 24
    // would not fit a signed int.
    unsigned long address = (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
                            (static_cast<unsigned long>(b[2]) << 8) | b[3];
    out.Set(address, static_cast<unsigned short>(port.Number()));
    return true;
}

// Only the first entry is tried: if it is not an IPv4 address the result is false, even when a
// later one would be readable.
bool RasMessage::ReadFirstAddress(const Asn& list, SockAddr& out) {
    return list.Count() > 0 && ReadAddress(list[0u], out);
}

// Aliases of other kinds are skipped, and null means that no H.323 identifier was found. The text
// is not copied here, so use it before changing or freeing the message.
const wchar_t* RasMessage::FirstH323Id(const Asn& aliases) {
    for (int i = 0; i < aliases.Count(); ++i) {
        // List elements are reached with an unsigned index in this code, while fields of a
        // sequence are reached by their int or enumerator tag; the cast keeps the two apart.
        Asn& alias = aliases[static_cast<unsigned>(i)];
        if (alias.Choice() == H225::AliasAddress::h323_ID)
            return alias[H225::AliasAddress::h323_ID].WideText();
    }
    return nullptr;
}

// The counterpart of FirstH323Id for dialled numbers, which are narrow text; null when the list
// has none.
const char* RasMessage::FirstDigits(const Asn& aliases) {
    for (int i = 0; i < aliases.Count(); ++i) {
        Asn& alias = aliases[static_cast<unsigned>(i)];
        if (alias.Choice() == H225::AliasAddress::dialedDigits)
            return alias[H225::AliasAddress::dialedDigits].Text();
    }
    return nullptr;
}

std::wstring RasMessage::MaskedAlias(const wchar_t* alias) {
    std::wstring text = alias != nullptr ? alias : L"";
    const std::size_t at = text.find(L'@');
    if (at == std::wstring::npos)
        return text;
    // The password may hold "/" itself: all after the first one is masked.
    const std::size_t slash = text.find(L'/', at);
    if (slash == std::wstring::npos)
        return text;
    // One star replaces each character, so the text keeps its length; when the slash is the last
    // character the loop does nothing.
    for (std::size_t i = slash + 1; i < text.size(); ++i)
        text[i] = L'*';
    return text;
}

// Registration requests carry the terminal aliases, where a password may stand, so they are
// printed from a masked copy; other kinds are printed directly.
void RasMessage::PrintMasked(int indent) {
    if (Choice() != T::registrationRequest) {
        Print(indent);
        return;
    }
    // The masking is done on a clone because this message may still have to be sent with the real
    // alias. The clone belongs to this function and is freed after printing.
    Asn* copy = Clone();
    Asn& aliases = copy->Get(Choice())[H225::RegistrationRequest::terminalAlias];
    for (int i = 0; i < aliases.Count(); ++i) {
        Asn& alias = aliases[static_cast<unsigned>(i)];
        if (alias.Choice() != H225::AliasAddress::h323_ID)
            continue;
        // Only H.323 identifiers can hold the masked form; one without text is left alone, since
        // there is nothing to replace.
        Asn& id = alias[H225::AliasAddress::h323_ID];
        if (id.WideText() != nullptr)
            id.Set(MaskedAlias(id.WideText()).c_str());
    }
    copy->Print(indent);
    copy->Free();
}

// Cuts the identifier to kMaxH323IdLength characters, the limit the alias type sets, and adds it
// at the end of the list. The id must not be null; BuildLRQ passes an empty text instead.
void RasMessage::AppendH323Id(Asn& aliases, const wchar_t* id) {
    std::size_t n = tyx::wcslen(id);
    std::wstring cut(id, n < H323Message::kMaxH323IdLength ? n : H323Message::kMaxH323IdLength);
    aliases.Append().Add(H225::AliasAddress::h323_ID, cut.c_str());
}

// Wraps a separately encoded structure in a non-standard parameter: the extension becomes an octet
// string, labelled with the maker's H.221 codes by which ReadMakerExtension recognises it.
bool RasMessage::AddMakerExtension(Asn& nonStandardData, const Asn& extension) {
    unsigned char area[kExtensionSize];
    PERStream stream(area, kExtensionSize);
    int n = stream.Result(stream.Encode(extension));
    // The encoding is done before anything is added, so when it fails or exceeds kExtensionSize
    // the parameter is left untouched and the caller gets false.
    if (n < 1)
        return false;
    Asn& identifier = nonStandardData.Add(H225::NonStandardParameter::nonStandardIdentifier);
    Asn& h221 = identifier.Add(H225::NonStandardIdentifier::h221NonStandard);
    h221.Add(H225::H221NonStandard::t35CountryCode, MakerIdentity::kT35CountryCode);
    h221.Add(H225::H221NonStandard::t35Extension, MakerIdentity::kT35Extension);
    h221.Add(H225::H221NonStandard::manufacturerCode, static_cast<int>(MakerIdentity::ManufacturerCode()));
    nonStandardData.Add(H225::NonStandardParameter::data, area, n);
    return true;
}

// The reverse of AddMakerExtension. The caller supplies extension already typed, because the
// octets do not say which structure they hold.
bool RasMessage::ReadMakerExtension(const Asn& nonStandardData, Asn& extension) {
    Asn& identifier = nonStandardData[H225::NonStandardParameter::nonStandardIdentifier];
    if (identifier.Choice() != H225::NonStandardIdentifier::h221NonStandard)
        return false;
    Asn& h221 = identifier[H225::NonStandardIdentifier::h221NonStandard];
    // All three codes must match before the data is decoded: another maker's octets could decode
    // without error into meaningless values.
    if (h221[H225::H221NonStandard::t35CountryCode].Number() != MakerIdentity::kT35CountryCode ||
        h221[H225::H221NonStandard::t35Extension].Number() != MakerIdentity::kT35Extension ||
        h221[H225::H221NonStandard::manufacturerCode].Number() != MakerIdentity::ManufacturerCode())
        return false;
    Asn& data = nonStandardData[H225::NonStandardParameter::data];
    if (data.Bytes() == nullptr || data.Length() <= 0)
        return false;
    // PERStream takes a writable pointer, as the same constructor serves encoding; hence the cast
    // on bytes that are only to be decoded.
    PERStream stream(const_cast<unsigned char*>(data.Bytes()), data.Length());
    return stream.Result(stream.Decode(extension)) >= 0;
}

// ---- builders ----------------------------------------------------------------------

Asn& RasMessage::BuildGRQ(int seq, const SockAddr& ras) {
    using F = H225::GatekeeperRequest;
    // A discovery request names no gatekeeper here; a caller who wants a particular one adds the
    // identifier to the returned body.
    Asn& grq = Start(T::gatekeeperRequest, seq);
    grq.Add(F::protocolIdentifier, kProtocolIdentifier);
    AddAddress(grq.Add(F::rasAddress), ras);
    grq.Add(F::endpointType, *H323Message::BuildEndpointType(), false);
    grq.Add(F::supportsAssignedGK, false);
    return grq;
}

Asn& RasMessage::BuildGCF(int seq, const SockAddr& ras, const wchar_t* gkId) {
    using F = H225::GatekeeperConfirm;
    Asn& gcf = Start(T::gatekeeperConfirm, seq);
    gcf.Add(F::protocolIdentifier, kProtocolIdentifier);
    if (!IsEmpty(gkId))
        gcf.Add(F::gatekeeperIdentifier, gkId);
    AddAddress(gcf.Add(F::rasAddress), ras);
    return gcf;
}

Asn& RasMessage::BuildGRJ(int seq, int reason, const wchar_t* gkId) {
    using F = H225::GatekeeperReject;
    Asn& grj = Start(T::gatekeeperReject, seq);
    grj.Add(F::protocolIdentifier, kProtocolIdentifier);
    if (!IsEmpty(gkId))
        grj.Add(F::gatekeeperIdentifier, gkId);
    // Reasons are choices: the number passed in is the alternative to select, and it carries no
    // value of its own. The other reject builders work the same way.
    grj.Add(F::rejectReason).Add(reason);
    return grj;
}

// The full registration, with a call signalling address. Terminal aliases are not written here;
// the caller adds them to the returned body.
Asn& RasMessage::BuildRRQ(int seq, const SockAddr& callSignal, const SockAddr& ras, const wchar_t* gkId, int ttl) {
    return StartRRQ(seq, &callSignal, ras, gkId, ttl);
}

// Common part of the full and the lightweight registration. A null callSignal marks the
// lightweight form.
Asn& RasMessage::StartRRQ(int seq, const SockAddr* callSignal, const SockAddr& ras, const wchar_t* gkId, int ttl) {
    using F = H225::RegistrationRequest;
    Asn& rrq = Start(T::registrationRequest, seq);
    rrq.Add(F::protocolIdentifier, kProtocolIdentifier);
    rrq.Add(F::discoveryComplete, true);
    // The list is mandatory in the standard's RRQ, so it is added even when it stays empty.
    Asn& signal = rrq.Add(F::callSignalAddress);
    if (callSignal != nullptr)
        AddAddress(signal.Append(), *callSignal);
    AddAddress(rrq.Add(F::rasAddress).Append(), ras);
    rrq.Add(F::terminalType, *H323Message::BuildEndpointType(), false);
    if (!IsEmpty(gkId))
        rrq.Add(F::gatekeeperIdentifier, gkId);
    rrq.Add(F::endpointVendor, *H323Message::BuildVendorIdentifier(), false);
    // A time to live of 0 means "not stated" and leaves the optional field out, so the gatekeeper
    // sees no request for a given period.
    if (ttl != 0)
        rrq.Add(F::timeToLive, ttl);
    // Written false here for a full registration; BuildLightweightRRQ turns it to true afterwards.
    rrq.Add(F::keepAlive, false);
    rrq.Add(F::willSupplyUUIEs, false);
    rrq.Add(F::maintainConnection, false);
    rrq.Add(F::supportsAssignedGK, false);
    return rrq;
}

// The keep-alive form: it refreshes an existing registration, which the gatekeeper recognises by
// the endpoint identifier it gave out in its RCF.
Asn& RasMessage::BuildLightweightRRQ(int seq, const SockAddr& ras, const wchar_t* gkId, const wchar_t* endpointId,
                                     int ttl) {
    using F = H225::RegistrationRequest;
    Asn& rrq = StartRRQ(seq, nullptr, ras, gkId, ttl);
    // StartRRQ has already added the field, so its value is changed with Set instead of being
    // added a second time.
    rrq[F::keepAlive].Set(true);
    if (!IsEmpty(endpointId))
        rrq.Add(F::endpointIdentifier, endpointId);
    return rrq;
}

Asn& RasMessage::BuildRCF(int seq, const SockAddr&, const wchar_t* gkId, const wchar_t* endpointId, int ttl) {
    using F = H225::RegistrationConfirm;
    Asn& rcf = Start(T::registrationConfirm, seq);
    rcf.Add(F::protocolIdentifier, kProtocolIdentifier);
    rcf.Add(F::callSignalAddress);
    if (!IsEmpty(gkId))
        rcf.Add(F::gatekeeperIdentifier, gkId);
    if (!IsEmpty(endpointId))
        rcf.Add(F::endpointIdentifier, endpointId);
    // As in the request, 0 leaves the field out, and the registration is then confirmed without a
    // time limit.
    if (ttl != 0)
        rcf.Add(F::timeToLive, ttl);
    rcf.Add(F::willRespondToIRR, false);
    rcf.Add(F::maintainConnection, false);
    return rcf;
}

Asn& RasMessage::BuildRRJ(int seq, int reason, const wchar_t* gkId) {
    using F = H225::RegistrationReject;
    Asn& rrj = Start(T::registrationReject, seq);
    rrj.Add(F::protocolIdentifier, kProtocolIdentifier);
    rrj.Add(F::rejectReason).Add(reason);
    if (!IsEmpty(gkId))
        rrj.Add(F::gatekeeperIdentifier, gkId);
    return rrj;
}

Asn& RasMessage::BuildURQ(int seq, const SockAddr& callSignal, const wchar_t* endpointId, int reason) {
    using F = H225::UnregistrationRequest;
    Asn& urq = Start(T::unregistrationRequest, seq);
    AddAddress(urq.Add(F::callSignalAddress).Append(), callSignal);
    if (!IsEmpty(endpointId))
        urq.Add(F::endpointIdentifier, endpointId);
    // A negative reason leaves the field out. The test is not against 0, unlike the time to live,
    // because 0 is the first alternative and a valid reason.
    if (reason >= 0)
        urq.Add(F::reason).Add(reason);
    return urq;
}

// The confirmation needs nothing beyond the sequence number, by which the other side finds its
// request.
Asn& RasMessage::BuildUCF(int seq) { return Start(T::unregistrationConfirm, seq); }

Asn& RasMessage::BuildURJ(int seq, int reason) {
    Asn& urj = Start(T::unregistrationReject, seq);
    urj.Add(H225::UnregistrationReject::rejectReason).Add(reason);
    return urj;
}

// Asks admission for a call. A null call gives reference 0 and zero identifiers, so the message
// can still be encoded.
Asn& RasMessage::BuildARQ(int seq, const H323Call* call, const wchar_t* endpointId, bool answerCall, int bandwidth) {
    using F = H225::AdmissionRequest;
    Asn& arq = Start(T::admissionRequest, seq);
    arq.Add(F::callType).Add(H225::CallType::pointToPoint);
    // The endpoint identifier is mandatory in an admission request, so a missing one is sent as
    // empty text, where BuildURQ would leave it out.
    arq.Add(F::endpointIdentifier, IsEmpty(endpointId) ? L"" : endpointId);
    // Added empty because the standard requires the list; the caller appends the source aliases to
    // it, and the destination is the caller's to add as well.
    arq.Add(F::srcInfo);
    // H.225 counts bandwidth in units of 100 bit/s, so 1280 asks for 128 kbit/s.
    arq.Add(F::bandWidth, bandwidth);
    arq.Add(F::callReferenceValue, call != nullptr ? static_cast<int>(call->callRef) : 0);
    AddGuid(arq, F::conferenceID, call != nullptr ? call->conferenceId : nullptr);
    arq.Add(F::activeMC, false);
    arq.Add(F::answerCall, answerCall);
    arq.Add(F::canMapAlias, true);
    AddCallIdentifier(arq, F::callIdentifier, call != nullptr ? call->callId : nullptr);
    arq.Add(F::willSupplyUUIEs, false);
    arq.Add(F::canMapSrcAlias, true);
    return arq;
}

Asn& RasMessage::BuildACF(int seq, const SockAddr& callSignal, int bandwidth, int callModel) {
    using F = H225::AdmissionConfirm;
    using U = H225::UUIEsRequested;
    Asn& acf = Start(T::admissionConfirm, seq);
    acf.Add(F::bandWidth, bandwidth);
    // The call model is a choice too: the number selects direct or gatekeeper-routed signalling.
    acf.Add(F::callModel).Add(callModel);
    AddAddress(acf.Add(F::destCallSignalAddress), callSignal);
    acf.Add(F::willRespondToIRR, false);
    Asn& uuies = acf.Add(F::uuiesRequested);
    // Each flag would ask the endpoint to report copies of that kind of signalling message. They
    // are written out as false, so none is requested, and a flag left out of this list would be
    // missing from the sequence.
    for (int flag : {U::setup, U::callProceeding, U::connect, U::alerting, U::information, U::releaseComplete,
                     U::facility, U::progress, U::empty, U::status, U::statusInquiry, U::setupAcknowledge, U::notify})
        uuies.Add(flag, false);
    return acf;
}

Asn& RasMessage::BuildARJ(int seq, int reason) {
    Asn& arj = Start(T::admissionReject, seq);
    arj.Add(H225::AdmissionReject::rejectReason).Add(reason);
    return arj;
}

// Asks to change the bandwidth of a running call; the call is identified as in BuildARQ, with
// zeros when it is null.
Asn& RasMessage::BuildBRQ(int seq, const H323Call* call, const wchar_t* endpointId, bool answeredCall, int bandwidth) {
    using F = H225::BandwidthRequest;
    Asn& brq = Start(T::bandwidthRequest, seq);
    brq.Add(F::endpointIdentifier, IsEmpty(endpointId) ? L"" : endpointId);
    AddGuid(brq, F::conferenceID, call != nullptr ? call->conferenceId : nullptr);
    brq.Add(F::callReferenceValue, call != nullptr ? static_cast<int>(call->callRef) : 0);
    brq.Add(F::bandWidth, bandwidth);
    AddCallIdentifier(brq, F::callIdentifier, call != nullptr ? call->callId : nullptr);
    brq.Add(F::answeredCall, answeredCall);
    return brq;
}

Asn& RasMessage::BuildBCF(int seq, int bandwidth) {
    Asn& bcf = Start(T::bandwidthConfirm, seq);
    bcf.Add(H225::BandwidthConfirm::bandWidth, bandwidth);
    return bcf;
}

Asn& RasMessage::BuildBRJ(int seq, int reason, int allowedBandwidth) {
    Asn& brj = Start(T::bandwidthReject, seq);
    brj.Add(H225::BandwidthReject::rejectReason).Add(reason);
    // The refusal also says how much would be granted, in the same units as the request, so the
    // other side can ask again with a lower figure.
    brj.Add(H225::BandwidthReject::allowedBandWidth, allowedBandwidth);
    return brj;
}

Asn& RasMessage::BuildDRQ(int seq, const H323Call* call, const wchar_t* endpointId, bool answeredCall, int reason) {
    using F = H225::DisengageRequest;
    Asn& drq = Start(T::disengageRequest, seq);
    drq.Add(F::endpointIdentifier, IsEmpty(endpointId) ? L"" : endpointId);
    AddGuid(drq, F::conferenceID, call != nullptr ? call->conferenceId : nullptr);
    drq.Add(F::callReferenceValue, call != nullptr ? static_cast<int>(call->callRef) : 0);
    // Unlike in BuildURQ, the reason is mandatory and is not tested, so the caller must pass a
    // valid alternative.
    drq.Add(F::disengageReason).Add(reason);
    AddCallIdentifier(drq, F::callIdentifier, call != nullptr ? call->callId : nullptr);
    drq.Add(F::answeredCall, answeredCall);
    return drq;
}

Asn& RasMessage::BuildDCF(int seq) { return Start(T::disengageConfirm, seq); }

Asn& RasMessage::BuildDRJ(int seq, int reason) {
    Asn& drj = Start(T::disengageReject, seq);
    drj.Add(H225::DisengageReject::rejectReason).Add(reason);
    return drj;
}

Asn& RasMessage::BuildLRQ(int seq, const wchar_t* endpointId, const SockAddr& replyAddress,
                          const wchar_t* destination) {
    using F = H225::LocationRequest;
    Asn& lrq = Start(T::locationRequest, seq);
    if (!IsEmpty(endpointId))
        lrq.Add(F::endpointIdentifier, endpointId);
    // The destination is sent as an H.323 identifier; null becomes an empty one, since
    // AppendH323Id needs a real text, and a long one is cut there.
    AppendH323Id(lrq.Add(F::destinationInfo), IsEmpty(destination) ? L"" : destination);
    AddAddress(lrq.Add(F::replyAddress), replyAddress);
    lrq.Add(F::canMapAlias, true);
    return lrq;
}

Asn& RasMessage::BuildLCF(int seq, const SockAddr& callSignal, const SockAddr& ras) {
    Asn& lcf = Start(T::locationConfirm, seq);
    AddAddress(lcf.Add(H225::LocationConfirm::callSignalAddress), callSignal);
    AddAddress(lcf.Add(H225::LocationConfirm::rasAddress), ras);
    return lcf;
}

Asn& RasMessage::BuildLRJ(int seq, int reason) {
    Asn& lrj = Start(T::locationReject, seq);
    lrj.Add(H225::LocationReject::rejectReason).Add(reason);
    return lrj;
}

Asn& RasMessage::BuildIRQ(int seq, const H323Call* call) {
    Asn& irq = Start(T::infoRequest, seq);
    // Without a call the reference is 0, which H.225 takes as a question about all the calls of
    // the endpoint.
    irq.Add(H225::InfoRequest::callReferenceValue, call != nullptr ? static_cast<int>(call->callRef) : 0);
    AddCallIdentifier(irq, H225::InfoRequest::callIdentifier, call != nullptr ? call->callId : nullptr);
    return irq;
}

Asn& RasMessage::BuildIRR(int seq, const wchar_t* endpointId, const SockAddr& ras, const SockAddr& callSignal) {
    using F = H225::InfoRequestResponse;
    // The one message whose sequence number is not the first field; Start places it through
    // SequenceTag, so nothing special is needed here.
    Asn& irr = Start(T::infoRequestResponse, seq);
    irr.Add(F::endpointType, *H323Message::BuildEndpointType(), false);
    irr.Add(F::endpointIdentifier, IsEmpty(endpointId) ? L"" : endpointId);
    AddAddress(irr.Add(F::rasAddress), ras);
    AddAddress(irr.Add(F::callSignalAddress).Append(), callSignal);
    irr.Add(F::needResponse, false);
    // Marks the report as an answer to an IRQ, so seq should be the number of that request.
    irr.Add(F::unsolicited, false);
    return irr;
}

Asn& RasMessage::BuildIACK(int seq) { return Start(T::infoRequestAck, seq); }

Asn& RasMessage::BuildINAK(int seq, int reason) {
    Asn& inak = Start(T::infoRequestNak, seq);
    inak.Add(H225::InfoRequestNak::nakReason).Add(reason);
    return inak;
}

Asn& RasMessage::BuildNonStandardMessage(int seq, int country, int extension, int manufacturer,
                                         const unsigned char* data, int length) {
    Asn& nsm = Start(T::nonStandardMessage, seq);
    nsm.Add(H225::NonStandardMessage::nonStandardData,
            *H323Message::BuildNonStandardParameter(country, extension, manufacturer, data, length), false);
    return nsm;
}

Asn& RasMessage::BuildXRS(int seq, const unsigned char* data, int length) {
    Asn& xrs = Start(T::unknownMessageResponse, seq);
    // Returns the bytes that were not understood. Null data or a length of 0 or less, such as -1,
    // gives an empty octet string, so the mandatory field is present in each case.
    xrs.Add(H225::UnknownMessageResponse::messageNotUnderstood, data, data != nullptr && length > 0 ? length : 0);
    return xrs;
}

Asn& RasMessage::BuildRIP(int seq, int delay) {
    Asn& rip = Start(T::requestInProgress, seq);
    // The delay is in milliseconds, and the standard allows 1 to 65535; the value is passed on
    // without a check.
    rip.Add(H225::RequestInProgress::delay, delay);
    return rip;
}

Asn& RasMessage::BuildRAI(int seq, const char* endpointId) {
    using F = H225::ResourcesAvailableIndicate;
    Asn& rai = Start(T::resourcesAvailableIndicate, seq);
    rai.Add(F::protocolIdentifier, kProtocolIdentifier);
    std::wstring id;
    // Widens the narrow identifier one byte at a time, null giving an empty one. Going through
    // unsigned char keeps a byte such as 0xE9 at 0x00E9 where char is signed, instead of extending
    // its sign.
    for (const char* p = endpointId; p != nullptr && *p != 0; ++p)
        id.push_back(static_cast<unsigned char>(*p));
    rai.Add(F::endpointIdentifier, id.c_str());
    // The list of protocols is mandatory and starts empty; the caller fills it in through the
    // returned body.
    rai.Add(F::protocols);
    rai.Add(F::almostOutOfResources, false);
    return rai;
}

Asn& RasMessage::BuildRAC(int seq) {
    Asn& rac = Start(T::resourcesAvailableConfirm, seq);
    rac.Add(H225::ResourcesAvailableConfirm::protocolIdentifier, kProtocolIdentifier);
    return rac;
}

Asn& RasMessage::BuildSCI(int seq, const SockAddr*, const unsigned char*) {
    Asn& sci = Start(T::serviceControlIndication, seq);
    sci.Add(H225::ServiceControlIndication::serviceControl);
    return sci;
}

Asn& RasMessage::BuildSCR(int seq) { return Start(T::serviceControlResponse, seq); }
