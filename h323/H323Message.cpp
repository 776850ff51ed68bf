/*
 * Builds, encodes, decodes and traces H.225.0 call-signalling messages: a Q.931 message with an
 * ASN.1 tree, ui, that travels in its User-user element. The builders fill the Q.931 part, then
 * make the tree through BuildMessage and return its body for the caller to extend. SysToNet puts
 * the queued H.450 services into the tree, the tree into a User-user element and then encodes the
 * whole message; NetToSys takes the same path backwards. body points into ui, so the two are set
 * and dropped together.
 */
#include "h323/H323Message.h"

#include "h323/BearerCapability.h"
#include "h323/H323Call.h"
#include "h323/H323Session.h"
#include "h323/H450Service.h"
#include "h323/MakerIdentity.h"
#include "h323/PERStream.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H4501_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "kernel/WideString.h"
#include "network/AsyncSocket.h"
#include "network/TPKTSocket.h"

#include <cstring>
#include <string>
#include <vector>

H323Message::EndpointInfo H323Message::endpointInfo;

namespace {

// The H.225.0 types the messages are made of.
using UserInformation = H225::H323_UserInformation;
using PDU = H225::H323_UU_PDU;
using Setup = H225::Setup_UUIE;
using AliasAddress = H225::AliasAddress;
using PublicPartyNumber = H225::PublicPartyNumber;
using EndpointType = H225::EndpointType;
using VendorIdentifier = H225::VendorIdentifier;
using H221NonStandard = H225::H221NonStandard;
using NonStandardParameter = H225::NonStandardParameter;

// Where the components that several bodies carry stand in each body
// alternative; -1 where the body has none (or none that is set here).
struct BodyFields {
    int callIdentifier;
    int destinationInfo;
    int multipleCalls;
    int maintainConnection;
    int fastStart;
};

// The fields of one body type.
template <typename UUIE>
constexpr BodyFields Fields() {
    // The numbers come from the UUIE type itself, so a body that lacks one of the five components
    // does not compile here and needs a row written out by hand, as Setup and Facility have.
    return {UUIE::callIdentifier, UUIE::destinationInfo, UUIE::multipleCalls, UUIE::maintainConnection,
            UUIE::fastStart};
}

// The fields of a body that only the call identifier is set in.
template <typename UUIE>
constexpr BodyFields CallIdentifierOnly() {
    return {UUIE::callIdentifier, -1, -1, -1, -1};
}

// By alternative of h323-message-body.
constexpr BodyFields kBodies[] = {
    {Setup::callIdentifier, -1, Setup::multipleCalls, Setup::maintainConnection, Setup::fastStart},
    Fields<H225::CallProceeding_UUIE>(),
    Fields<H225::Connect_UUIE>(),
    Fields<H225::Alerting_UUIE>(),
    CallIdentifierOnly<H225::Information_UUIE>(),
    CallIdentifierOnly<H225::ReleaseComplete_UUIE>(),
    {H225::Facility_UUIE::callIdentifier, -1, H225::Facility_UUIE::multipleCalls,
     H225::Facility_UUIE::maintainConnection, -1},
    Fields<H225::Progress_UUIE>(),
    {-1, -1, -1, -1, -1},  // empty
    CallIdentifierOnly<H225::Status_UUIE>(),
    CallIdentifierOnly<H225::StatusInquiry_UUIE>(),
    CallIdentifierOnly<H225::SetupAcknowledge_UUIE>(),
    CallIdentifierOnly<H225::Notify_UUIE>(),
};

constexpr int kBodyCount = sizeof kBodies / sizeof kBodies[0];
// This catches a missing or an extra row, but not two rows that changed places: a row's position
// is the number of its body.
static_assert(kBodyCount == H225::H323_UU_PDU_h323_message_body::notify + 1, "one entry for every body alternative");

// Null for a number outside the table, such as a negative tag, so callers test the pointer before
// they read a field.
const BodyFields* FieldsOf(int bodyChoice) {
    return bodyChoice >= 0 && bodyChoice < kBodyCount ? &kBodies[bodyChoice] : nullptr;
}

using ReleaseCompleteReason = H225::ReleaseCompleteReason;
// The last ReleaseCompleteReason alternative a reason knows.
constexpr int kLastReasonTag = H323Reason::kLastReleaseReason - H323Reason::kFirstReleaseReason;

const unsigned char kZeroGuid[H323Message::kGuidSize] = {};

// Lets Setup and Connect carry a conferenceID of full length even when the caller has none.
const unsigned char* GuidOrZero(const unsigned char* guid) { return guid != nullptr ? guid : kZeroGuid; }

bool IsEmpty(const char* text) { return text == nullptr || text[0] == 0; }
bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == 0; }

// The text narrowed to bytes the way the stack narrows everywhere (the low
// eight bits of each character), cut to what a Display element holds.
std::string Narrowed(const wchar_t* text) {
    // One character more than the limit, because the count that wcstostr returns is used as the
    // index of the terminator. Narrowing can change a letter: U+0141 keeps only 0x41 and becomes
    // "A".
    char out[H323Message::kMaxDisplayLength + 1];
    unsigned long n = tyx::wcstostr(out, text, H323Message::kMaxDisplayLength);
    out[n] = 0;
    return out;
}

std::string CutDisplay(const char* text) {
    if (text == nullptr)
        return std::string();
    // strnlen stops at the limit, so a long text is not read to its end just to be cut.
    std::size_t n = strnlen(text, H323Message::kMaxDisplayLength);
    return std::string(text, n);
}

// Digits that a string of the alphabet and size fits.
bool Fits(const char* digits, int charset, int32_t lowerBound, uint32_t upperBound) {
    const char* alphabet = H225_module.Charset(charset);
    std::size_t n = std::strlen(digits);
    // An unknown alphabet refuses the digits, as nothing could be checked against it.
    if (alphabet == nullptr || n < static_cast<std::size_t>(lowerBound) || n > upperBound)
        return false;
    // strspn counts the leading characters that the alphabet holds, so a count equal to the length
    // means that none lies outside it. With an alphabet of digits, "12a4" gives 2 of 4 and is
    // refused.
    return std::strspn(digits, alphabet) == n;
}

// Whether a number can become the alias it is sent as: "+" and the digits
// a partyNumber's NumberDigits, any other text a dialedDigits alias.
bool FitsAlias(const char* digits) {
    // A missing number is no obstacle: AddAliases simply makes no alias for it.
    if (IsEmpty(digits))
        return true;
    if (digits[0] == '+') {
        const AsnRef* type = H225_module.Type(H225_NumberDigits);
        // The plus sign is not sent, so only what follows it is checked. A lone "+" is measured as
        // an empty string against the lower bound.
        return Fits(digits + 1, type->charset, type->lowerBound, type->upperBound);
    }
    const AsnRef* alias = H225_module.Type(H225_AliasAddress);
    // The alternatives of AliasAddress stand in a row from firstField, so the number of an
    // alternative is its offset. The bounds thus come from the same table that describes the alias
    // to the coder.
    const AsnField* field = H225_module.Field(alias->firstField + AliasAddress::dialedDigits);
    return Fits(digits, field->charset, field->lowerBound, field->upperBound);
}

void AddH323Id(Asn& alias, const wchar_t* id) {
    std::size_t n = tyx::wcslen(id);
    // A name that is too long is cut, while FitsAlias refuses a number that does not fit: a
    // shortened number could reach somebody else.
    std::wstring cut(id, n < H323Message::kMaxH323IdLength ? n : H323Message::kMaxH323IdLength);
    alias.Add(AliasAddress::h323_ID, cut.c_str());
}

// The aliases of one party, when it has a name or a number: an h323-ID with
// the name, then the number as partyNumber (a leading "+", international)
// or as dialedDigits.
void AddAliases(Asn& uuie, int index, const wchar_t* id, const char* digits) {
    // Returning before the list is added keeps the component absent for a party without name and
    // number, where an empty list would otherwise be sent.
    if (IsEmpty(id) && IsEmpty(digits))
        return;
    Asn& list = uuie.Add(index);
    if (!IsEmpty(id))
        AddH323Id(list.Append(), id);
    if (IsEmpty(digits))
        return;
    Asn& alias = list.Append();
    if (digits[0] != '+') {
        alias.Add(AliasAddress::dialedDigits, digits);
        return;
    }
    // The plus sign turns into the type of number: "+4412" goes out as internationalNumber with
    // the digits 4412, while "4412" has left above as dialedDigits.
    Asn& e164 = alias.Add(AliasAddress::partyNumber).Add(H225::PartyNumber::e164Number);
    e164.Add(PublicPartyNumber::publicTypeOfNumber).Add(H225::PublicTypeOfNumber::internationalNumber);
    e164.Add(PublicPartyNumber::publicNumberDigits, digits + 1);
}

// What productId and versionId hold.
constexpr std::size_t kMaxDescriptionLength = 256;

// An octet string of the endpoint's description, cut to what it holds;
// left out when empty.
void AddDescription(Asn& vendor, int index, const std::string& text) {
    if (text.empty())
        return;
    int n = static_cast<int>(text.size() < kMaxDescriptionLength ? text.size() : kMaxDescriptionLength);
    vendor.Add(index, reinterpret_cast<const unsigned char*>(text.data()), n);
}

// The list under index, made when absent.
Asn& ListAt(Asn& parent, int index) { return parent.Contains(index) ? parent.Get(index) : parent.Add(index); }

}  // namespace

// ---- construction and release -------------------------------------------------

H323Message::H323Message(Type type) : Q931Message(type, H225) { CallMessage::kind = KindH225; }

H323Message::~H323Message() { DropUI(); }

H323Message* H323Message::Alloc(Type type) { return new H323Message(type); }

void H323Message::Free() { delete this; }

// Frees the tree and forgets body with it, since body would otherwise point into freed memory.
// Clearing both also makes a second call do nothing, so the destructor, BuildMessage and NetToSys
// can call it at any time.
void H323Message::DropUI() {
    if (ui != nullptr)
        ui->Free();
    ui = nullptr;
    body = nullptr;
}

// Starts a fresh tree with the chosen body alternative. An earlier tree is freed first, so
// references that an earlier builder returned, and anything added through them, are gone after
// this call.
Asn& H323Message::BuildMessage(int bodyChoice, bool h245Tunneling) {
    DropUI();
    ui = Asn::Alloc(H225_module, H225_H323_UserInformation);
    Asn& pdu = ui->Add(UserInformation::h323_uu_pdu);
    pdu.Add(PDU::h245Tunneling, h245Tunneling);
    Asn& chosen = pdu.Add(PDU::h323_message_body).Add(bodyChoice);
    // NetToSys applies the same test, so body means the same in a built and in a received message.
    body = chosen.IsNull() ? nullptr : &chosen;
    return Body();
}

// ---- coding ----------------------------------------------------------------------

bool H323Message::EncodeIE(Asn& ie, OSBuf* buf) {
    if (ie.Tag() != UserUserIE)
        return Q931Message::EncodeIE(ie, buf);
    // Contents that are absent are written as an element of length 0.
    const unsigned char* contents = ie.Bytes();
    int length = contents != nullptr ? ie.Length() : 0;
    // The length is split into high and low octet: 300 octets give 1 and 44, as 1 * 256 + 44 =
    // 300.
    unsigned char header[3] = {UserUserIE, static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length & 0xFF)};
    // The buffer grows towards its front, so the contents go in before the header that precedes
    // them on the wire. The size test stands first: a longer length has already lost its upper
    // bits in the header, and nothing may be pushed then.
    if (length > 0xFFFF || !PushFront(buf, contents, length) || !PushFront(buf, header, sizeof header)) {
        SetLastError("H323: no room for the User-user element of %d octets", length);
        return false;
    }
    return true;
}

int H323Message::DecodeIE(const unsigned char* p, int length) {
    // Only codeset 0's User-user element has the two-octet length.
    if (p == nullptr || length < 1 || p[0] != UserUserIE || activeCodeset != 0)
        return Q931Message::DecodeIE(p, length);
    // A non-locking shift holds for one element only, so the codeset returns to the locked one as
    // soon as this element is taken.
    activeCodeset = lockedCodeset;
    if (length < 3)
        return 0;
    // High octet first: 1 and 44 make 300, and the element then takes 303 octets with its header.
    int count = p[1] << 8 | p[2];
    // The count comes from the peer and is checked before Add reads that many octets, so that it
    // cannot reach past the end of the data.
    if (count > length - 3)
        return 0;
    Add(UserUserIE, p + 3, count);
    return count + 3;
}

// Called by SysToNet once ui is known to be set. It builds the component anew from the queue each
// time, so encoding a message twice does not send its services twice. An empty queue leaves the
// tree as it is.
void H323Message::EncodeServices() {
    if (services.count == 0)
        return;
    Asn& pdu = ui->Get(UserInformation::h323_uu_pdu);
    pdu.Remove(PDU::h4501SupplementaryService).Free();
    Asn& list = pdu.Add(PDU::h4501SupplementaryService);
    std::vector<unsigned char> scratch(kServiceSize);
    OSListIterator it(&services);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        int n = static_cast<H450Service*>(obj)->SysToNet(scratch.data(), kServiceSize);
        // One service that cannot be encoded is logged and left out; the others still go with the
        // message.
        if (n < 1) {
            os_print("H323Message::SysToNet - H450SupplementaryService encode failed %d", n);
            continue;
        }
        list.Append(scratch.data(), n);
    }
    // When each service was skipped, the empty list is taken out again and the message goes as if
    // it had no services.
    if (list.Count() == 0)
        pdu.Remove(PDU::h4501SupplementaryService).Free();
}

int H323Message::EncodeUserInformation() {
    std::vector<unsigned char> scratch(kUserUserSize);
    scratch[0] = kUserUserDiscriminator;
    // The first octet is taken by the protocol discriminator, so the PER stream starts at the
    // second and has one octet less room.
    PERStream stream(scratch.data() + 1, kUserUserSize - 1);
    int n = stream.Result(stream.Encode(*ui));
    if (n < 0) {
        // Without its user information the message would mean something
        // else to the peer; it is not sent at all.
        SetLastError("PER Error %s", stream.Error() != nullptr ? stream.Error() : "");
        return n;
    }
    // n counts the PER octets alone, and the discriminator adds one: 120 encoded octets make an
    // element of 121.
    Add(UserUserIE, scratch.data(), n + 1);
    return n;
}

int H323Message::SysToNet(OSBuf* buf) {
    // An element left from an earlier encoding or from reception is removed, so the tree replaces
    // it instead of adding a second one. Without a tree the message goes out with no User-user
    // element.
    while (Contains(UserUserIE))
        Remove(UserUserIE).Free();
    if (ui != nullptr) {
        EncodeServices();
        // A failure returns before the Q.931 part is encoded, so nothing has been written to buf
        // by then.
        int n = EncodeUserInformation();
        if (n < 0)
            return n;
    }
    return Q931Message::SysToNet(buf);
}

void H323Message::DecodeServices() {
    const Asn& list = ui->Get(UserInformation::h323_uu_pdu).Get(PDU::h4501SupplementaryService);
    // Reading past the last element gives a null Asn, which ends the loop. A message without the
    // component ends it at once in the same way.
    for (unsigned i = 0; !list.Get(i).IsNull(); ++i) {
        const Asn& element = list.Get(i);
        H450Service* service = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
        int n = service->NetToSys(element.Bytes(), element.Length());
        // A service that cannot be decoded is freed here, as no list holds it yet, and the loop
        // goes on with the next one. A bad service thus does not cost the call its message.
        if (n < 1) {
            os_print("H323Message::NetToSys - H450SupplementaryService decode failed %d", n);
            service->Free();
            continue;
        }
        services.Append(service);
    }
}

int H323Message::NetToSys(OSBuf* buf) {
    // The object may have been used before, so its old tree and services go before the new message
    // is read. Otherwise services of two messages would mix in one list.
    DropUI();
    services.Flush();
    int result = Q931Message::NetToSys(buf);
    if (result < 0)
        return result;
    const Asn& element = Get(UserUserIE);
    const unsigned char* p = element.Bytes();
    int length = p != nullptr ? element.Length() : 0;
    // A message without user information, or with another protocol's, is still a valid Q.931
    // message: ui and body stay null and the Q.931 result is returned.
    if (length < 1 || p[0] != kUserUserDiscriminator)
        return result;
    // Decoding works on a tree of its own, which becomes ui only when it succeeds. After a failure
    // ui and body are therefore null, not half filled.
    Asn* decoded = Asn::Alloc(H225_module, H225_H323_UserInformation);
    // The stream only reads when it decodes.
    PERStream stream(const_cast<unsigned char*>(p + 1), length - 1);
    int n = stream.Result(stream.Decode(*decoded));
    if (n < 0) {
        // What was decoded is not traced: it may hold a service PDU's login code.
        const char* error = stream.Error() != nullptr ? stream.Error() : "";
        os_print("H323Message::NetToSys - Decode Failed (%s) at offset %d", error, stream.ErrorAt());
        os_print("H323Message::NetToSys - length %u", static_cast<unsigned>(length - 1));
        SetLastError("PER Error %s", error);
        decoded->Free();
        return n;
    }
    ui = decoded;
    // The chosen alternative is the body's only child, so it is fetched by position 0, whatever
    // its tag is.
    Asn& chosen = ui->Get(UserInformation::h323_uu_pdu).Get(PDU::h323_message_body).Get(0u);
    body = chosen.IsNull() ? nullptr : &chosen;
    // Needs ui, so it comes after the tree has been taken over.
    DecodeServices();
    return result;
}

// ---- tracing ---------------------------------------------------------------------

void H323Message::PrintServices(int indent) const {
    // The tree holds each service only as octets, so they are decoded again here into a temporary
    // tree for printing. Print calls this only when ui is set.
    const Asn& list = ui->Get(UserInformation::h323_uu_pdu).Get(PDU::h4501SupplementaryService);
    for (unsigned i = 0; !list.Get(i).IsNull(); ++i) {
        const Asn& element = list.Get(i);
        Asn pdu(H4501_module, H4501_H4501SupplementaryService);
        PERStream stream(const_cast<unsigned char*>(element.Bytes()), element.Length());
        // For a PDU that cannot be decoded only its position and length are shown, not its octets.
        if (stream.Result(stream.Decode(pdu)) < 0) {
            Console->Print("%sh4501SupplementaryService [%u] undecodable, %d octets", AsnIndent(indent), i,
                           element.Length());
            continue;
        }
        Console->Print("%sh4501SupplementaryService [%u]", AsnIndent(indent), i);
        H450Service::PrintPdu(pdu, indent + 2);
    }
}

// Prints the Q.931 part, then the tree, then the services. The service octets are emptied in a
// copy of the tree, so that tracing leaves the message as it was and PrintServices can still read
// them from ui.
void H323Message::Print(int indent) {
    Q931Message::Print(indent);
    if (ui == nullptr || Console == nullptr)
        return;
    // The service PDUs are shown decoded, without their login arguments;
    // their bytes would show the arguments as they are.
    Asn shown(*ui);
    Asn& list = shown.Get(UserInformation::h323_uu_pdu).Get(PDU::h4501SupplementaryService);
    for (unsigned i = 0; !list.Get(i).IsNull(); ++i)
        list.Get(i).Set(nullptr, 0);
    shown.Print(indent);
    PrintServices(indent + 2);
}

// ---- message builders ------------------------------------------------------------

Asn& H323Message::StartBody(int bodyChoice, bool h245Tunneling, const unsigned char* callId) {
    Asn& uuie = BuildMessage(bodyChoice, h245Tunneling);
    // Setup's number for protocolIdentifier serves for each body started here, which works because
    // H.225.0 puts this component first in all of them. A body without it, such as the empty one,
    // has to go through BuildMessage directly.
    uuie.Add(Setup::protocolIdentifier, kProtocolIdentifier);
    const BodyFields* fields = FieldsOf(bodyChoice);
    // A null callId leaves the identifier out instead of sending zeros, unlike a missing
    // conferenceID.
    if (callId != nullptr && fields != nullptr && fields->callIdentifier >= 0)
        uuie.Add(fields->callIdentifier).Add(H225::CallIdentifier::guid, callId, kGuidSize);
    return uuie;
}

// Sets the components that several bodies have in common, as far as the table gives them a number.
// For Facility, destinationInfo is -1, so only multipleCalls and maintainConnection are set, both
// to false. fastStart is left to AddFastStart.
void H323Message::AddCallFields(Asn& uuie, int bodyChoice) {
    const BodyFields* fields = FieldsOf(bodyChoice);
    if (fields == nullptr)
        return;
    if (fields->destinationInfo >= 0)
        uuie.Add(fields->destinationInfo, *BuildEndpointType(), false);
    if (fields->multipleCalls >= 0)
        uuie.Add(fields->multipleCalls, false);
    if (fields->maintainConnection >= 0)
        uuie.Add(fields->maintainConnection, false);
}

Asn& H323Message::BuildSetup(bool h245Tunneling, int32_t ref, const BearerCapability& bearer, unsigned long remoteIp,
                             unsigned short remotePort, unsigned long localIp, unsigned short localPort,
                             const unsigned char* conferenceId, ConferenceGoal goal, const unsigned char* callId,
                             const wchar_t* callingH323Id, const char* callingDigits, int presentation,
                             const wchar_t* calledH323Id, const char* calledDigits, const wchar_t* remoteExtension) {
    // Both numbers are checked before anything is built. A number outside the alphabet or size
    // would only show up when the message is encoded; here the caller gets AsnSentinel at once and
    // the message keeps its former contents.
    for (const char* digits : {callingDigits, calledDigits}) {
        if (!FitsAlias(digits)) {
            SetLastError("H323: \"%s\" cannot be sent as an alias", digits);
            return AsnSentinel;
        }
    }
    // Kept in a variable because the Q.931 builder below reads the text through c_str().
    std::string display = Narrowed(callingH323Id);
    Q931Message::BuildSetup(ref, &bearer, UnknownNumber, callingDigits, presentation, UnknownNumber, calledDigits,
                            display.c_str(), 0);
    Asn& setup = StartBody(setupBody, h245Tunneling, callId);
    AddAliases(setup, Setup::sourceAddress, callingH323Id, callingDigits);
    // Setup names its sender here, in place of the destinationInfo that the answering bodies
    // carry; this is why its row in the table has -1 there.
    setup.Add(Setup::sourceInfo, *BuildEndpointType(), false);
    AddAliases(setup, Setup::destinationAddress, calledH323Id, calledDigits);
    AddIPAddr(setup.Add(Setup::destCallSignalAddress), remoteIp, remotePort);
    setup.Add(Setup::activeMC, false);
    setup.Add(Setup::conferenceID, GuidOrZero(conferenceId), kGuidSize);
    setup.Add(Setup::conferenceGoal).Add(goal);
    setup.Add(Setup::callType).Add(H225::CallType::pointToPoint);
    AddIPAddr(setup.Add(Setup::sourceCallSignalAddress), localIp, localPort);
    if (!IsEmpty(remoteExtension))
        AddH323Id(setup.Add(Setup::remoteExtensionAddress), remoteExtension);
    setup.Add(Setup::mediaWaitForConnect, false);
    setup.Add(Setup::canOverlapSend, true);
    AddCallFields(setup, setupBody);
    // The value also serves as the number of the alternative, so one outside this range is left
    // out of the body. The Q.931 part has been given it unchanged above.
    if (presentation >= presentationAllowed && presentation <= addressNotAvailable)
        setup.Add(Setup::presentationIndicator).Add(presentation);
    return setup;
}

Asn& H323Message::BuildSetup(H323Call* call, const wchar_t* callingH323Id, const char* callingDigits,
                             int presentation, const wchar_t* calledH323Id, const char* calledDigits,
                             const wchar_t* remoteExtension) {
    if (call == nullptr)
        return AsnSentinel;
    // A call without a session or socket gets a default address, so the message can still be
    // built.
    SockAddr remote = call->session != nullptr && call->session->socket != nullptr ? call->session->socket->Remote()
                                                                                   : SockAddr();
    // The local address is looked up from the remote one, since a station with several interfaces
    // can have a different address towards each peer.
    unsigned long localIp = AsyncSocket::LookupIface(remote.Address());
    unsigned short localPort = call->GetLocalPort();
    // Behind NAT the peer cannot reach the interface's own address, so the public address and port
    // replace both values together.
    if (call->natMode == DbSystem::NATPublicAddress) {
        localIp = call->natAddress;
        localPort = call->natPort;
    }
    return BuildSetup(call->h245TunnelingOffered, call->callRef, call->bearer, remote.Address(), remote.Port(),
                      localIp, localPort, call->conferenceId, static_cast<ConferenceGoal>(call->conferenceGoal),
                      call->callId, callingH323Id, callingDigits, presentation, calledH323Id, calledDigits,
                      remoteExtension);
}

// Works like the builders below: Q.931 part first, then the body. AddCallFields is not called,
// because the table has nothing but the call identifier for this body.
Asn& H323Message::BuildSetupAck(bool h245Tunneling, int32_t ref, const unsigned char* callId) {
    Q931Message::BuildSetupAck(ref, nullptr, 0);
    return StartBody(setupAcknowledgeBody, h245Tunneling, callId);
}

Asn& H323Message::BuildCallProceeding(bool h245Tunneling, int32_t ref, const unsigned char* callId) {
    Q931Message::BuildCallProceeding(ref, nullptr, 0);
    Asn& proceeding = StartBody(callProceedingBody, h245Tunneling, callId);
    AddCallFields(proceeding, callProceedingBody);
    return proceeding;
}

Asn& H323Message::BuildAlerting(bool h245Tunneling, int32_t ref, const unsigned char* callId) {
    Q931Message::BuildAlerting(ref, nullptr, 0);
    Asn& alerting = StartBody(alertingBody, h245Tunneling, callId);
    AddCallFields(alerting, alertingBody);
    return alerting;
}

Asn& H323Message::BuildConnect(bool h245Tunneling, int32_t ref, const unsigned char* callId,
                               const unsigned char* conferenceId, const wchar_t* display) {
    // The narrowed text is a temporary that lives to the end of this statement, long enough for
    // the builder to read it.
    Q931Message::BuildConnect(ref, Narrowed(display).c_str(), 0);
    Asn& connect = StartBody(connectBody, h245Tunneling, callId);
    AddCallFields(connect, connectBody);
    // Only Setup and Connect set a conferenceID, so it is added by hand and has no column in the
    // table.
    connect.Add(H225::Connect_UUIE::conferenceID, GuidOrZero(conferenceId), kGuidSize);
    return connect;
}

Asn& H323Message::BuildReleaseComp(bool h245Tunneling, int32_t ref, const unsigned char* callId) {
    Q931Message::BuildReleaseComp(ref);
    return StartBody(releaseCompleteBody, h245Tunneling, callId);
}

Asn& H323Message::BuildInformation(bool h245Tunneling, int32_t ref, const unsigned char* callId, const char* digits) {
    Q931Message::BuildInformation(ref, digits);
    return StartBody(informationBody, h245Tunneling, callId);
}

Asn& H323Message::BuildFacility(bool h245Tunneling, int32_t ref, const unsigned char* callId, FacilityReason reason) {
    Q931Message::BuildFacility(ref, nullptr, 0);
    // Without a call identifier the Facility is a mere carrier for what is tunnelled in the PDU.
    // Its body is the empty alternative, tunnelling is on whatever the argument says, and the
    // reason is not sent.
    if (callId == nullptr)
        return BuildMessage(emptyBody, true);
    Asn& facility = StartBody(facilityBody, h245Tunneling, callId);
    facility.Add(H225::Facility_UUIE::reason).Add(reason);
    AddCallFields(facility, facilityBody);
    return facility;
}

Asn& H323Message::BuildProgress(bool h245Tunneling, int32_t ref, const unsigned char* callId, const char* display) {
    Q931Message::BuildProgress(ref, CutDisplay(display).c_str());
    Asn& progress = StartBody(progressBody, h245Tunneling, callId);
    AddCallFields(progress, progressBody);
    return progress;
}

// ---- shared elements --------------------------------------------------------------

Asn* H323Message::BuildEndpointType() {
    // Describes this station afresh for each message from what H323Init stored. A kind of 10, bits
    // 1 and 3, adds the gateway information and sets mc, but adds neither gatekeeper nor mcu; the
    // terminal information is present for each kind.
    Asn* endpoint = Asn::Alloc(H225_module, H225_EndpointType);
    unsigned kinds = endpointInfo.kind;
    endpoint->Add(EndpointType::vendor, *BuildVendorIdentifier(), false);
    if ((kinds & EndpointInfo::kGatekeeper) != 0)
        endpoint->Add(EndpointType::gatekeeper, *BuildGatekeeperInfo(), false);
    if ((kinds & EndpointInfo::kGateway) != 0)
        endpoint->Add(EndpointType::gateway, *BuildGatewayInfo(), false);
    if ((kinds & EndpointInfo::kMCU) != 0)
        endpoint->Add(EndpointType::mcu, *BuildMcuInfo(), false);
    endpoint->Add(EndpointType::terminal, *BuildTerminalInfo(), false);
    endpoint->Add(EndpointType::mc, (kinds & EndpointInfo::kMC) != 0);
    endpoint->Add(EndpointType::undefinedNode, false);
    return endpoint;
}

Asn* H323Message::BuildVendorIdentifier() {
    Asn* vendor = Asn::Alloc(H225_module, H225_VendorIdentifier);
    Asn& h221 = vendor->Add(VendorIdentifier::vendor);
    // In H.221 the country code, extension and manufacturer code name a maker only together, so
    // the three are set as a group.
    h221.Add(H221NonStandard::t35CountryCode, MakerIdentity::kT35CountryCode);
    h221.Add(H221NonStandard::t35Extension, MakerIdentity::kT35Extension);
    h221.Add(H221NonStandard::manufacturerCode, MakerIdentity::ManufacturerCode());
    AddDescription(*vendor, VendorIdentifier::productId, endpointInfo.productId);
    AddDescription(*vendor, VendorIdentifier::versionId, endpointInfo.versionId);
    return vendor;
}

Asn* H323Message::BuildNonStandardParameter(int country, int extension, int manufacturer, const unsigned char* data,
                                            int length) {
    Asn* parameter = Asn::Alloc(H225_module, H225_NonStandardParameter);
    Asn& identifier = parameter->Add(NonStandardParameter::nonStandardIdentifier);
    Asn& h221 = identifier.Add(H225::NonStandardIdentifier::h221NonStandard);
    h221.Add(H221NonStandard::t35CountryCode, country);
    h221.Add(H221NonStandard::t35Extension, extension);
    h221.Add(H221NonStandard::manufacturerCode, manufacturer);
    // Null data or a length below 1 is sent as an empty octet string; the component itself stays,
    // because the type requires it.
    parameter->Add(NonStandardParameter::data, data, data != nullptr && length > 0 ? length : 0);
    return parameter;
}

// Left without components, as in the three functions below: its presence in the endpoint type is
// what tells the role.
Asn* H323Message::BuildGatekeeperInfo() { return Asn::Alloc(H225_module, H225_GatekeeperInfo); }

Asn* H323Message::BuildGatewayInfo() { return Asn::Alloc(H225_module, H225_GatewayInfo); }

Asn* H323Message::BuildMcuInfo() { return Asn::Alloc(H225_module, H225_McuInfo); }

Asn* H323Message::BuildTerminalInfo() { return Asn::Alloc(H225_module, H225_TerminalInfo); }

void H323Message::AddIPAddr(Asn& transportAddress, unsigned long address, unsigned short port) {
    Asn& ip = transportAddress.Add(H225::TransportAddress::ipAddress);
    // Shifting puts the most significant octet first on any host: 0x01020304 becomes 1, 2, 3, 4.
    // The address is therefore expected as a number, not as bytes in network order.
    const unsigned char octets[4] = {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
                                     static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
    ip.Add(H225::TransportAddress_ipAddress::ip, octets, 4);
    ip.Add(H225::TransportAddress_ipAddress::port, port);
}

// ---- fast start and tunnelling -----------------------------------------------------

int H323Message::FastStartTag(int bodyChoice) {
    // Gives -1 both for a number outside the table and for a body that has no fastStart here, so
    // callers need a single test.
    const BodyFields* fields = FieldsOf(bodyChoice);
    return fields != nullptr ? fields->fastStart : -1;
}

bool H323Message::AddFastStart(const unsigned char* bytes, int length) {
    int tag = FastStartTag(Body().Tag());
    if (tag < 0 || bytes == nullptr || length < 0)
        return false;
    // The first call makes the list and later ones append to it, so the proposals keep the order
    // of the calls.
    ListAt(*body, tag).Append(bytes, length);
    return true;
}

Asn& H323Message::GetFastStart() const {
    int tag = FastStartTag(Body().Tag());
    return tag < 0 ? AsnSentinel : Body().Get(tag);
}

bool H323Message::AddH245Control(const unsigned char* bytes, int length) {
    // H.245 messages belong to the PDU and not to its body, so a tree is enough and even the empty
    // Facility can carry them. A builder has to run first, since it would drop what was added
    // earlier.
    if (ui == nullptr || bytes == nullptr || length < 0)
        return false;
    ListAt(ui->Get(UserInformation::h323_uu_pdu), PDU::h245Control).Append(bytes, length);
    return true;
}

bool H323Message::AddH245Address(unsigned long address, unsigned short port) {
    // Other bodies count as success with nothing added, so a true result does not mean that the
    // address is in the message.
    if (Body().Tag() != connectBody)
        return true;
    // Removed first, so that a second call replaces the address.
    body->Remove(H225::Connect_UUIE::h245Address).Free();
    AddIPAddr(body->Add(H225::Connect_UUIE::h245Address), address, port);
    return true;
}

// The service is only queued; SysToNet encodes it later. The list holds the object itself, so it
// has to stay alive and may still change until then.
void H323Message::AddH450(H450Service& service) { services.Append(&service); }

// ---- release reason ------------------------------------------------------------------

void H323Message::AddReason(const H323Reason& reason, OSBuf* nonStandardData) {
    int tag = reason.GetTag();
    // The body's reason is set only in a Release Complete that has its own body, and only when the
    // reason has an alternative there. In other cases the Cause below is all that is sent.
    if (type == ReleaseComp && Body().Tag() == releaseCompleteBody && tag >= 0) {
        // An earlier reason is taken out first, so the last call decides, even when it ends up
        // sending the Cause alone.
        body->Remove(H225::ReleaseComplete_UUIE::reason).Free();
        if (tag == ReleaseCompleteReason::nonStandardReason) {
            // A non-standard reason without a buffer still goes out, with the maker's codes and
            // empty data.
            const unsigned char* data = nonStandardData != nullptr ? nonStandardData->data : nullptr;
            int length = nonStandardData != nullptr ? nonStandardData->length : 0;
            Asn* parameter = BuildNonStandardParameter(MakerIdentity::kT35CountryCode, MakerIdentity::kT35Extension,
                                                       MakerIdentity::ManufacturerCode(), data, length);
            body->Add(H225::ReleaseComplete_UUIE::reason).Add(tag, *parameter, false);
        } else if (tag == ReleaseCompleteReason::replaceWithConferenceInvite ||
                   tag == ReleaseCompleteReason::securityError || tag > kLastReasonTag) {
            // These carry a conference or a security error that a reason
            // does not hold (or are unknown): the Cause alone tells them.
            os_print("H323Message::AddReason - reason %d sent as cause %d only", reason.GetReason(), reason.GetCause());
        } else {
            body->Add(H225::ReleaseComplete_UUIE::reason).Add(tag);
        }
    }
    // Added in each case, so a peer that reads only the Q.931 part also learns why the call ended.
    AddCause(reason.GetQ931Cause());
    // This method takes the buffer over and frees it even when the reason did not need it; the
    // caller must not use it afterwards.
    if (nonStandardData != nullptr)
        nonStandardData->Free();
}

H323Reason H323Message::GetReason() const {
    if (type == ReleaseComp && Body().Tag() == releaseCompleteBody) {
        // The inverse of AddReason: alternative 3 becomes kFirstReleaseReason + 3. An absent
        // reason gives a negative choice.
        int alternative = Body().Get(H225::ReleaseComplete_UUIE::reason).Choice();
        if (alternative >= 0)
            return H323Reason(H323Reason::kFirstReleaseReason + alternative);
    }
    // Any other message, or a release without a reason in its body, is judged by its Q.931 Cause.
    return H323Reason(GetCause(0));
}
