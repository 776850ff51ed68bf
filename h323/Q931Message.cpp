/*
 * Converts Q.931 messages between octets in an OSBuf and a list of elements held through the Asn
 * base, and builds, reads and checks that list. A builder sets call reference and type through
 * StartBuild and then adds elements; SysToNet later writes them back to front into the room before
 * the buffer's data. NetToSys goes the other way through Decode and DecodeIE, which store each
 * element under a tag of codeset and identifier. deviceType shapes the call reference, channel and
 * date layouts. The checks may change the list: they can give a clearing message a default cause.
 * Coding failures leave a text in lastError.
 */
#include "h323/Q931Message.h"

#include "h323/BearerCapability.h"
#include "h323/CodeName.h"
#include "h323/tables/Q931_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Valid accepts a type when it has a row here, so adding or dropping a row changes more than the
// printed name. Type 0 has a row and counts as known.
const CodeName kTypeNames[] = {
    {0, "Escape"},        {1, "Alerting"},     {2, "CallProceeding"}, {3, "Progress"},       {7, "Connect"},
    {15, "ConnectAck"},   {5, "Setup"},        {13, "SetupAck"},      {69, "Disconnect"},    {77, "Release"},
    {90, "ReleaseComp"},  {70, "Restart"},     {78, "RestartAck"},    {96, "Segment"},       {98, "Facility"},
    {110, "Notify"},      {123, "Information"}, {125, "Status"},      {117, "StatusEnquiry"}, {121, "Congenstion"},
    {36, "Hold"},         {40, "HoldAck"},     {48, "HoldRej"},       {49, "Retrieve"},      {51, "RetrieveAck"},
    {55, "RetrieveRej"},  {37, "Suspend"},     {45, "SuspendAck"},    {33, "SuspendRej"},    {38, "Resume"},
    {46, "ResumeAck"},    {34, "ResumeRej"},   {32, "UserInformation"},
};

// Keys are codeset 0 tags as DecodeIE stores them, so a single-octet element outside the 0xA0
// group stands with its low four bits clear, such as 0xB0. A missing row matters beyond printing:
// an unlisted tag such as 0x05 makes UnknownElementComprehensionRequired answer true.
const CodeName kElementNames[] = {
    {0x90, "Shift"},
    {0xA0, "MoreData"},
    {0xA1, "SendingComplete"},
    {0xB0, "CongestionLevel"},
    {0x00, "SegmentedMessage"},
    {0x04, "BearerCapability"},
    {0x08, "Cause"},
    {0x10, "CallIdentity"},
    {0x14, "CallState"},
    {0x18, "ChannelIdentification"},
    {0x1C, "Facility"},
    {0x1E, "ProgressIndicator"},
    {0x20, "NetworkSpecificFacilities"},
    {0x27, "NotificationIndicator"},
    {0x28, "Display"},
    {0x29, "DateTime"},
    {0x2C, "KeypadFacility"},
    {0x34, "Signal"},
    {0x40, "InformationRate"},
    {0x42, "EndToEndTransitDelay"},
    {0x43, "TransitDelaySelectionAndIndication"},
    {0x44, "PacketLayerBinaryParameters"},
    {0x45, "PacketLayerWindowSize"},
    {0x46, "PacketLayerSize"},
    {0x4C, "ConnectedNumber"},
    {0x4D, "ConnectedSubAddr"},
    {0x6C, "CallingPartyNumber"},
    {0x6D, "CallingPartySubAddress"},
    {0x70, "CalledPartyNumber"},
    {0x71, "CalledPartySubAddress"},
    {0x74, "RedirectingNumber"},
    {0x78, "TransitNetwordSelection"},
    {0x79, "RestartIndicator"},
    {0x7C, "LowLayerCompatibility"},
    {0x7D, "HighLayerCompatibility"},
    {0x7E, "UserToUserInformation"},
    {0x7F, "EscapeForExtension"},
};

constexpr int kMaxContents = 255;  // one length octet
// Bit 7 set marks the last octet of a group; clear, it says that the group goes on in the next
// octet.
constexpr unsigned char kExtension = 0x80;
constexpr unsigned char kDefaultCause[] = {0x80, 0x9F};  // user, normal unspecified

// The single-octet identifiers: the shift group (not stored), the 0xA0
// group (stored without contents) and the rest (stored by their top four
// bits, with the low four as their one octet).
bool IsSingleOctet(int identifier) { return (identifier & 0x80) != 0; }
bool IsShift(int identifier) { return (identifier & 0xF0) == 0x90; }
bool IsNoContentGroup(int identifier) { return (identifier & 0xF0) == 0xA0; }

// Counts no further than limit, so AddNumber cuts a longer text to the digits its array has room
// for. Null counts as empty.
int TextLength(const char* text, int limit) {
    if (text == nullptr)
        return 0;
    int n = 0;
    while (n < limit && text[n] != 0)
        ++n;
    return n;
}

// Accepts 2 to 32 octets in one of two layouts. With bit 7 set in the first octet the cause value
// follows at once, as in 0x80 0x90; with it clear an extra octet stands between, as in 0x00 0x80
// 0x90. 0x00 0x90 fails, since the value octet is absent.
bool WellFormedCause(const Asn& cause) {
    const unsigned char* p = cause.Bytes();
    int n = p != nullptr ? cause.Length() : 0;
    if (n < 2 || n > 32)
        return false;
    if ((p[0] & kExtension) != 0)
        return (p[1] & kExtension) != 0;
    return n >= 3 && (p[1] & kExtension) != 0 && (p[2] & kExtension) != 0;
}

}  // namespace

// ---- construction and release ---------------------------------------------

Q931Message::Q931Message(Type type, DeviceType deviceType)
    : Asn(Q931_module, Q931_Q931_Message), CallMessage(KindQ931), type(type), deviceType(deviceType) {}

Q931Message::~Q931Message() = default;

// The type stays NoType until StartBuild or Decode sets it.
Q931Message* Q931Message::Alloc(DeviceType deviceType) { return new Q931Message(NoType, deviceType); }

void Q931Message::Free() { Asn::Free(); }

// Formats into a fixed array, so a text longer than 255 characters is cut rather than refused.
void Q931Message::SetLastError(const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    lastError = text;
}

// The unsigned 0 asks for removal by position, where Remove(CauseIE) goes by tag. Each element is
// taken out of the list first and then freed, until the count reaches zero.
void Q931Message::RemoveElements() {
    while (Count() > 0)
        Remove(0u).Free();
}

// ---- pushes in front of a buffer ----------------------------------------------

bool Q931Message::PushFront(OSBuf* buf, const unsigned char* bytes, int count) {
    // The buffer's length is an unsigned short, so a push that would take it past 0xFFFF is
    // refused before the cast below could lose bits. A count of 0 passes, which EncodeIE needs for
    // elements without contents.
    if (buf == nullptr || count < 0 || buf->data == nullptr || buf->length + count > 0xFFFF)
        return false;
    // The distance from area to data is the free room in front: with data 10 octets past area, a
    // push of 11 is refused.
    if (buf->area != nullptr && buf->data - buf->area < count)
        return false;
    buf->PushData(bytes, static_cast<unsigned short>(count));
    return true;
}

// ---- coding -------------------------------------------------------------------

bool Q931Message::EncodeIE(Asn& ie, OSBuf* buf) {
    // SysToNet passes on tags from 0 to 0xFF, so the mask loses no codeset for them.
    int tag = ie.Tag();
    int identifier = tag & 0xFF;
    const unsigned char* contents = ie.Bytes();
    int length = contents != nullptr ? ie.Length() : 0;
    if (IsSingleOctet(identifier)) {
        unsigned char octet = static_cast<unsigned char>(identifier);
        // The value shares the octet with the identifier: tag 0xB0 with contents 7 goes out as
        // 0xB7, which DecodeIE splits again. In the 0xA0 group all eight bits are identifier, so
        // contents are ignored.
        if (!IsNoContentGroup(identifier) && length > 0)
            octet = static_cast<unsigned char>(identifier | (contents[0] & 0x0F));
        if (PushFront(buf, &octet, 1))
            return true;
        SetLastError("Q931: no room for element 0x%02x", identifier);
        return false;
    }
    // The length has to fit its single octet. One element refused here makes the whole SysToNet
    // call fail, not just that element.
    if (length > kMaxContents) {
        SetLastError("Q931: element 0x%02x of %d octets is too long", identifier, length);
        return false;
    }
    // Contents are pushed before the header because each push lands in front of the one before.
    // The result reads identifier, length, contents.
    unsigned char header[2] = {static_cast<unsigned char>(identifier), static_cast<unsigned char>(length)};
    // A partial push is undone by SysToNet, which restores the buffer.
    if (!PushFront(buf, contents, length) || !PushFront(buf, header, 2)) {
        SetLastError("Q931: no room for element 0x%02x", identifier);
        return false;
    }
    return true;
}

bool Q931Message::EncodeCallRef(OSBuf* buf) {
    // The dummy reference needs a value of its own because 0 is already the global reference. On
    // the wire it is a zero length octet with nothing after it.
    if (callRef == kDummyCallRef) {
        unsigned char none = 0;
        return PushFront(buf, &none, 1);
    }
    if (deviceType == BasicRate) {
        // The flag moves to bit 7 and seven bits of the reference remain: reference 5 with the
        // flag set gives 0x01 0x85. A reference above 127 does not fit this form.
        unsigned char ref[2] = {1, static_cast<unsigned char>(((callRef & kCallRefFlag) != 0 ? 0x80 : 0) |
                                                              (callRef & 0x7F))};
        return PushFront(buf, ref, 2);
    }
    // Length octet, then the high and the low octet: 0x0105 gives 0x02 0x01 0x05.
    unsigned char ref[3] = {2, static_cast<unsigned char>((callRef >> 8) & 0xFF), static_cast<unsigned char>(callRef & 0xFF)};
    return PushFront(buf, ref, 3);
}

int Q931Message::SysToNet(OSBuf* buf) {
    lastError.clear();
    if (buf == nullptr) {
        SetLastError("Q931: no buffer");
        return -1;
    }
    // Single-octet elements of codeset 0 in ascending order, the first of
    // each; then the variable-length ones ascending, repeated ones in the
    // reverse of the order they were added. Other codesets are not sent.
    struct Entry {
        Asn* ie;
        int tag;
        int order;
    };
    std::vector<Entry> out;
    int count = Count();
    for (int i = 0; i < count; ++i) {
        Asn& ie = Get(static_cast<unsigned>(i));
        int tag = ie.Tag();
        // Codesets other than 0 sit in the bits above the low eight, so the comparison with 0xFF
        // is what filters them out.
        if (tag < 0 || tag > 0xFF || IsShift(tag))
            continue;
        // Compares addresses: a single-octet element is kept if the lookup by its tag finds this
        // very object as the first one. Later repeats are skipped.
        if (IsSingleOctet(tag) && &Get(tag, 0) != &ie)
            continue;
        out.push_back({&ie, tag, i});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        bool aSingle = IsSingleOctet(a.tag), bSingle = IsSingleOctet(b.tag);
        if (aSingle != bSingle)
            return aSingle;
        if (a.tag != b.tag)
            return a.tag < b.tag;
        // The position settles ties, which std::sort would otherwise leave in unspecified order.
        // Of two equal tags at positions 2 and 5, the one at 5 comes first on the wire.
        return a.order > b.order;
    });

    // Saved before the first push so that fail can undo any number of them by putting data and
    // length back. The octets already written stay in the room in front but no longer belong to
    // the buffer.
    unsigned char* startData = buf->data;
    unsigned short startLength = buf->length;
    auto fail = [&]() {
        buf->data = startData;
        buf->length = startLength;
        return -1;
    };
    // Walks the sorted list from its end, since the element pushed last ends up first on the wire.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (!EncodeIE(*it->ie, buf))
            return fail();
    }
    // The header goes in front of all elements, again in reverse: type, call reference, then
    // discriminator, so that the discriminator becomes the first octet. The chain stops at the
    // first push that finds no room.
    unsigned char messageType = static_cast<unsigned char>(type);
    if (!PushFront(buf, &messageType, 1) || !EncodeCallRef(buf) || !PushFront(buf, &kDiscriminator, 1)) {
        SetLastError("Q931: no room for the message header");
        return fail();
    }
    // Counts the whole buffer, including octets it held before this call.
    return buf->length;
}

int Q931Message::DecodeIE(const unsigned char* p, int length) {
    // A result of 0 means failure. An accepted element uses at least one octet, which keeps the
    // loop in Decode moving forward.
    if (p == nullptr || length < 1)
        return 0;
    int identifier = p[0];
    if (IsShift(identifier)) {
        // The low three bits name the codeset and bit 0x08 tells how long it holds. 0x95 switches
        // to codeset 5 for what follows; 0x9D does so for the next element alone.
        activeCodeset = identifier & 0x07;
        if ((identifier & 0x08) == 0)
            lockedCodeset = activeCodeset;
        return 1;
    }
    // The codeset for this element is read before the active one falls back to the locked one.
    // Swapping the two lines would make a one-element shift have no effect.
    int codeset = activeCodeset;
    activeCodeset = lockedCodeset;
    if (IsSingleOctet(identifier)) {
        if (IsNoContentGroup(identifier)) {
            Add(codeset << 8 | identifier);
        } else {
            unsigned char value = static_cast<unsigned char>(identifier & 0x0F);
            Add(codeset << 8 | (identifier & 0xF0), &value, 1);
        }
        return 1;
    }
    // Two octets are identifier and length, so length - 2 is what can be left for contents. A
    // stated length of 5 with 4 octets remaining is refused before anything is read past the end.
    if (length < 2 || p[1] > length - 2)
        return 0;
    // The codeset goes above the identifier: 0x28 in codeset 5 is stored as 0x528 and cannot be
    // mistaken for the Display element of codeset 0.
    Add(codeset << 8 | identifier, p + 2, p[1]);
    return p[1] + 2;
}

int Q931Message::Decode(const unsigned char* bytes, int length) {
    // Results of an earlier decode go first, codeset state included, so a locking shift in one
    // message does not reach into the next. When a check below fails, the list is empty while type
    // and callRef keep their former values.
    lastError.clear();
    RemoveElements();
    lockedCodeset = activeCodeset = 0;
    if (bytes == nullptr || length < 3 || bytes[0] != kDiscriminator) {
        SetLastError("Q931: not a Q.931 message");
        return -1;
    }
    int refLength = bytes[1];
    // The 3 covers discriminator, reference length and message type, which have to be there
    // besides the reference itself.
    if (refLength > kMaxCallRefLength || length < refLength + 3) {
        SetLastError("Q931: bad call reference length %d", refLength);
        return -1;
    }
    const unsigned char* ref = bytes + 2;
    if (refLength == 0) {
        callRef = kDummyCallRef;
    } else if (refLength == 1) {
        // Bit 7 moves to kCallRefFlag, so 0x85 becomes reference 5 with the flag set, the form
        // EncodeCallRef expects. A width that does not suit the device type is reported on the
        // console, and decoding goes on.
        callRef = (ref[0] & 0x7F) | ((ref[0] & 0x80) != 0 ? kCallRefFlag : 0);
        if (deviceType != BasicRate && Console != nullptr)
            Console->Print("Q931: Call Reference size is incorrect! Was %d should be %d", 1, 2);
    } else {
        uint32_t value = 0;
        for (int i = 0; i < refLength; ++i)
            value = value << 8 | ref[i];
        callRef = static_cast<int32_t>(value);
        if (deviceType == BasicRate && Console != nullptr)
            Console->Print("Q931: Call Reference size is incorrect! Was %d should be %d", refLength, 1);
    }
    // With a two-octet reference the type is at index 4 and the elements start at index 5.
    type = bytes[refLength + 2];
    int offset = refLength + 3;
    for (int decoded = 0; offset < length;) {
        int used = DecodeIE(bytes + offset, length - offset);
        // A cut-off element ends the loop but not the call: Decode still returns 0 and keeps the
        // elements read so far. A needed element lost this way shows up in
        // MandatoryElementMissing.
        if (used <= 0) {
            if (Console != nullptr)
                Console->Print("Q931: Q931Message::Decode - element 0x%02x cut short at offset %d of %d",
                               bytes[offset], offset, length);
            break;
        }
        offset += used;
        // Shift octets count towards the limit too, as each takes one pass. Octets beyond it are
        // ignored and the call still succeeds.
        if (++decoded == kMaxElements) {
            if (Console != nullptr)
                Console->Print("Q931: Q931Message::Decode - Very big buffer %d!!!", length);
            break;
        }
    }
    return 0;
}

int Q931Message::NetToSys(OSBuf* buf) {
    // Clears the same things Decode would, so a null buffer does not leave the elements of the
    // previous message behind.
    if (buf == nullptr) {
        lastError.clear();
        RemoveElements();
        SetLastError("Q931: no buffer");
        return -1;
    }
    return Decode(buf->data, buf->length);
}

// ---- element builders ---------------------------------------------------------

void Q931Message::AddCause(const Q931Cause& cause) {
    // Cause 0 means that there is none, so no element is added and the message goes on without it.
    if (cause.GetCause() == 0) {
        if (Console != nullptr)
            Console->Print("Q931Message::AddCause - no cause");
        return;
    }
    // Both octets end their group, hence bit 7 in each: location User with cause 16 gives 0x80
    // 0x90, which GetCause reads back.
    unsigned char octets[2] = {static_cast<unsigned char>(cause.GetLocation() | kExtension),
                               static_cast<unsigned char>(cause.GetCause() | kExtension)};
    Add(CauseIE, octets, 2);
}

void Q931Message::AddProgressIndicator(int location, int description) {
    unsigned char octets[2] = {static_cast<unsigned char>(location | kExtension),
                               static_cast<unsigned char>(description | kExtension)};
    Add(ProgressIndicatorIE, octets, 2);
}

void Q931Message::AddDateTime(const _SYSTEMTIME* time) {
    if (time == nullptr)
        return;
    // The fields stay binary, and the year keeps its last two digits: 2024 is stored as 24.
    unsigned char octets[6] = {static_cast<unsigned char>(time->wYear % 100), static_cast<unsigned char>(time->wMonth),
                               static_cast<unsigned char>(time->wDay),        static_cast<unsigned char>(time->wHour),
                               static_cast<unsigned char>(time->wMinute),     static_cast<unsigned char>(time->wSecond)};
    // Seconds are sent for H225 alone; for other device types the element ends with the minute.
    Add(DateTimeIE, octets, deviceType == H225 ? 6 : 5);
}

void Q931Message::AddFacility(const unsigned char* octets, int length) { Add(FacilityIE, octets, length); }

void Q931Message::AddChannelIdentification(int channel, bool exclusive) {
    if (deviceType == PrimaryRate) {
        // The exclusive choice is the 0x08 bit that sets 0xA9 apart from 0xA1. Channel 5,
        // exclusive, gives 0xA9 0x83 0x85.
        unsigned char octets[3] = {static_cast<unsigned char>(exclusive ? 0xA9 : 0xA1), 0x83,
                                   static_cast<unsigned char>(channel | kExtension)};
        Add(ChannelIdentificationIE, octets, 3);
        return;
    }
    if (deviceType == BasicRate) {
        // Everything fits into one octet: channel 2, exclusive, gives 0x8A. The channel is added,
        // not masked, so it has to stay below the 0x08 bit.
        unsigned char octet = static_cast<unsigned char>(0x80 + (exclusive ? 0x08 : 0) + channel);
        Add(ChannelIdentificationIE, &octet, 1);
        return;
    }
    if (Console != nullptr)
        Console->Print("Q931: Q931Message::AddChannelIdentification - unknown dev %d", deviceType);
}

void Q931Message::AddChannelIdentification(int count, const unsigned char* channels, bool exclusive) {
    if (deviceType == PrimaryRate) {
        // The two octets in front count towards the 255 of an element, which leaves 253 for
        // channels.
        if (count < 1 || channels == nullptr || count > kMaxContents - 2)
            return;
        std::vector<unsigned char> octets;
        octets.push_back(exclusive ? 0xA9 : 0xA1);
        octets.push_back(0x83);
        octets.insert(octets.end(), channels, channels + count);
        // Just the last channel closes the group: 1, 2, 3 become 0x01 0x02 0x83. The entries
        // before it are copied as given, so the caller passes them with bit 7 clear.
        octets.back() |= kExtension;
        Add(ChannelIdentificationIE, octets.data(), static_cast<int>(octets.size()));
        return;
    }
    if (deviceType == BasicRate) {
        if (count != 1 || channels == nullptr) {
            if (Console != nullptr)
                Console->Print("Q931: Q931Message::AddChannelIdentification(multiple) - unsupported device");
            return;
        }
        unsigned char octet = static_cast<unsigned char>(exclusive ? channels[0] + 0x88 : channels[0] | kExtension);
        Add(ChannelIdentificationIE, &octet, 1);
        return;
    }
    if (Console != nullptr)
        Console->Print("Q931: Q931Message::AddChannelIdentification(multiple) - unknown dev %d", deviceType);
}

// ---- message builders -----------------------------------------------------------

void Q931Message::StartBuild(int32_t ref, Type messageType) {
    // Elements already in the list stay, so whatever a builder adds joins them. A message to be
    // reused needs them removed beforehand.
    callRef = ref;
    type = messageType;
}

void Q931Message::AddDisplay(const char* display) {
    if (display == nullptr || display[0] == 0)
        return;
    Add(DisplayIE, reinterpret_cast<const unsigned char*>(display), static_cast<int>(std::strlen(display)));
}

void Q931Message::AddChannel(int channel) {
    // Channel 0 means that none is named. Builders using this helper ask for the channel
    // exclusively; BuildRestartAck calls AddChannelIdentification itself because it lets the
    // caller choose.
    if (channel != 0)
        AddChannelIdentification(channel, true);
}

void Q931Message::AddNumber(int tag, int numberType, int presentation, bool withPresentation, const char* digits,
                            int maxDigits) {
    // Two octets for type and presentation plus the longest digit text. maxDigits must not exceed
    // kMaxInformationDigits, or the copy below would run past the array.
    unsigned char octets[2 + kMaxInformationDigits];
    int n = 0;
    if (withPresentation) {
        // Bit 7 stays clear here because the presentation octet continues the group. Type 2 with
        // presentation 1 gives 0x20 0xA0; without presentation the type octet closes the group
        // itself and is 0xA0.
        octets[n++] = static_cast<unsigned char>(numberType << 4);
        octets[n++] = static_cast<unsigned char>(presentation * 32 + 0x80);
    } else {
        octets[n++] = static_cast<unsigned char>(0x80 | numberType << 4);
    }
    int count = TextLength(digits, maxDigits);
    if (count > 0)
        std::memcpy(octets + n, digits, static_cast<std::size_t>(count));
    Add(tag, octets, n + count);
}

void Q931Message::BuildAlerting(int32_t ref, const char* display, int channel) {
    StartBuild(ref, Alerting);
    // The order of these adds does not shape the wire: SysToNet sorts by identifier, so the
    // channel (0x18) goes ahead of the display (0x28) in any case.
    AddChannel(channel);
    AddDisplay(display);
}

void Q931Message::BuildCallProceeding(int32_t ref, const char* display, int channel) {
    StartBuild(ref, CallProceeding);
    AddChannel(channel);
    AddDisplay(display);
}

void Q931Message::BuildProgress(int32_t ref, const char* display) {
    StartBuild(ref, Progress);
    AddDisplay(display);
}

void Q931Message::BuildSetup(int32_t ref, const BearerCapability* bearer, int callingType, const char* callingNumber,
                             int presentation, int calledType, const char* calledNumber, const char* display,
                             int channel) {
    StartBuild(ref, Setup);
    if (bearer != nullptr)
        Add(BearerCapabilityIE, *bearer->NewElement(), false);
    AddChannel(channel);
    AddDisplay(display);
    bool hasCalling = callingNumber != nullptr && callingNumber[0] != 0;
    // A non-zero presentation is worth sending without a number. The element then holds its two
    // leading octets and no digits.
    if (hasCalling || presentation != 0)
        AddNumber(CallingPartyNumberIE, callingType, presentation, presentation != 0, callingNumber, kMaxPartyDigits);
    if (calledNumber != nullptr && calledNumber[0] != 0)
        AddNumber(CalledPartyNumberIE, calledType, 0, false, calledNumber, kMaxPartyDigits);
}

void Q931Message::BuildConnect(int32_t ref, const char* display, int channel) {
    StartBuild(ref, Connect);
    AddChannel(channel);
    AddDisplay(display);
}

void Q931Message::BuildSetupAck(int32_t ref, const char* display, int channel) {
    StartBuild(ref, SetupAck);
    AddChannel(channel);
    AddDisplay(display);
}

void Q931Message::BuildConnectAck(int32_t ref, const char* display, int channel) {
    StartBuild(ref, ConnectAck);
    AddChannel(channel);
    AddDisplay(display);
}

void Q931Message::BuildDisconnect(int32_t ref, const Q931Cause& cause) {
    StartBuild(ref, Disconnect);
    AddCause(cause);
}

void Q931Message::BuildRestart(int restartClass, int channel, const char* display) {
    // Restart uses the global call reference, 0 with the flag clear, since it concerns no single
    // call.
    StartBuild(0, Restart);
    // A channel is named for class 0 alone; for other classes the argument is ignored.
    if (restartClass == 0)
        AddChannel(channel);
    unsigned char indicator = static_cast<unsigned char>(restartClass | kExtension);
    Add(RestartIndicatorIE, &indicator, 1);
    AddDisplay(display);
}

void Q931Message::BuildRelease(int32_t ref) { StartBuild(ref, Release); }

void Q931Message::BuildRelease(int32_t ref, const Q931Cause& cause) {
    StartBuild(ref, Release);
    AddCause(cause);
}

void Q931Message::BuildRestartAck(int restartClass, int channel, bool exclusive, const char* display) {
    // The answer to a restart carries the global reference too, with the flag set to mark the
    // other side. Print shows the two as orig:global and dest:global.
    StartBuild(kCallRefFlag, RestartAck);
    if (channel != 0)
        AddChannelIdentification(channel, exclusive);
    unsigned char indicator = static_cast<unsigned char>(restartClass | kExtension);
    Add(RestartIndicatorIE, &indicator, 1);
    AddDisplay(display);
}

void Q931Message::BuildReleaseComp(int32_t ref) { StartBuild(ref, ReleaseComp); }

void Q931Message::BuildReleaseComp(int32_t ref, const Q931Cause& cause) {
    StartBuild(ref, ReleaseComp);
    AddCause(cause);
}

void Q931Message::BuildFacility(int32_t ref, const unsigned char* octets, int length) {
    StartBuild(ref, Facility);
    if (octets != nullptr && length >= 1)
        AddFacility(octets, length);
}

void Q931Message::BuildStatusEnquiry(int32_t ref, const char* display) {
    StartBuild(ref, StatusEnquiry);
    AddDisplay(display);
}

void Q931Message::BuildInformation(int32_t ref, const char* digits) {
    StartBuild(ref, Information);
    // Added even when digits is null or empty; the element then consists of the single type octet
    // 0x80.
    AddNumber(CalledPartyNumberIE, 0, 0, false, digits, kMaxInformationDigits);
}

void Q931Message::BuildStatus(int32_t ref, const Q931Cause& cause, int callState, const char* display) {
    StartBuild(ref, Status);
    // With cause 0 nothing is added here, and MandatoryElementMissing would report such a Status
    // message.
    AddCause(cause);
    unsigned char state = static_cast<unsigned char>(callState);
    Add(CallStateIE, &state, 1);
    AddDisplay(display);
}

// ---- readers ----------------------------------------------------------------------

Q931Cause Q931Message::GetCause(int n) const {
    const Asn& ie = Get(CauseIE, n);
    const unsigned char* p = ie.Bytes();
    int length = p != nullptr ? ie.Length() : 0;
    // An absent or empty element reads as NoCause at location User, so callers need not look for
    // the element first.
    if (length < 1)
        return Q931Cause(Q931Cause::NoCause, Q931Cause::User);
    Q931Cause cause(Q931Cause::NoCause, static_cast<Q931Cause::Location>(p[0] & 0x0F));
    int i = (p[0] & kExtension) != 0 ? 1 : 2;  // octet 3a, when present, is skipped
    // A peer's long run of octets without bit 7 must not overflow the value.
    uint32_t value = 0;
    // Takes seven bits from each octet until one has bit 7 set. For 0x80 0x90 the loop starts at
    // index 1 and yields 0x10, cause 16; for 0x00 0x80 0x90 it starts at index 2 with the same
    // result.
    for (; i < length; ++i) {
        value = (value << 7 | (p[i] & 0x7Fu)) & 0x7FFFFFFu;
        if ((p[i] & kExtension) != 0)
            break;
    }
    cause.SetCause(static_cast<int>(value));
    return cause;
}

const char* Q931Message::GetTypeStr(int messageType) {
    // Gives a printable text for unknown types as well, unlike GetElementStr, whose null tells
    // Print and the comprehension check that a tag is not listed.
    const char* name = LookupCodeName(kTypeNames, messageType);
    return name != nullptr ? name : "???";
}

const char* Q931Message::GetTypeStr() const { return GetTypeStr(type); }

const char* Q931Message::GetElementStr(int tag) { return LookupCodeName(kElementNames, tag); }

bool Q931Message::Valid() const { return LookupCodeName(kTypeNames, type) != nullptr; }

void Q931Message::Print(int indent) {
    if (Console == nullptr)
        return;
    char ref[32];
    // The flag tells the sides apart and is left out of the printed number, so reference 5 shows
    // as orig:5 or dest:5.
    const char* side = (callRef & kCallRefFlag) != 0 ? "dest" : "orig";
    if (callRef == kDummyCallRef)
        std::snprintf(ref, sizeof ref, "dummy");
    else if ((callRef & 0x7FFF) == 0)
        std::snprintf(ref, sizeof ref, "%s:global", side);
    else
        std::snprintf(ref, sizeof ref, "%s:%u", side, static_cast<unsigned>(callRef & 0x7FFF));
    const char* name = LookupCodeName(kTypeNames, type);
    if (name != nullptr)
        Console->Print("%sQ931-Message %s %s", AsnIndent(indent), ref, name);
    else
        Console->Print("%sQ931-Message %s 0x%02x", AsnIndent(indent), ref, static_cast<unsigned>(type) & 0xFF);
    const char* pad = AsnIndent(indent + 2);
    char text[1024];
    int count = Count();
    for (int i = 0; i < count; ++i) {
        Asn& ie = Get(static_cast<unsigned>(i));
        int tag = ie.Tag();
        // The User-user element carries what the layer above may keep
        // secret (an H.225.0 message with its service PDUs): its size only.
        if (tag == UserUserIE)
            std::snprintf(text, sizeof text, " (%d octets)", ie.Length());
        else
            ie.GetString(text, sizeof text);
        // Elements without a name are printed by number, those of other codesets with the codeset
        // in front: tag 0x528 shows as 05-28.
        const char* element = GetElementStr(tag);
        if (element != nullptr)
            Console->Print("%s%s %s", pad, element, text);
        else if (tag < 0x100)
            Console->Print("%s%02x %s", pad, tag, text);
        else
            Console->Print("%s%02x-%02x %s", pad, tag >> 8, tag & 0xFF, text);
    }
}

// ---- checks of a received message -------------------------------------------------

void Q931Message::SetDefaultCause() {
    // Takes the present element out before adding, so that GetCause does not find a malformed one
    // ahead of the default.
    Remove(CauseIE).Free();
    Add(CauseIE, kDefaultCause, sizeof kDefaultCause);
}

bool Q931Message::MandatoryElementMissing() {
    // True means that an element this type cannot do without is absent. Types not listed pass
    // unchecked.
    switch (type) {
    case Progress: return !Contains(ProgressIndicatorIE);
    case Setup: return !Contains(BearerCapabilityIE);
    case UserInformation: return !Contains(UserUserIE);
    case SuspendRej:
    case ResumeRej: return !Contains(CauseIE);
    case ResumeAck: return !Contains(ChannelIdentificationIE);
    case Restart:
    case RestartAck: return !Contains(RestartIndicatorIE);
    case Notify: return !Contains(NotificationIndicatorIE);
    case Congestion: return !Contains(CongestionLevelIE);
    case Status: return !Contains(CauseIE) || !Contains(CallStateIE);
    case Disconnect:
    case ReleaseComp:
        // A call has to be cleared even if the peer gave no cause, so the gap is filled and the
        // message accepted. This changes the message, and a later GetCause returns 31.
        if (!Contains(CauseIE))
            SetDefaultCause();
        return false;
    default: return false;
    }
}

bool Q931Message::MandatoryElementError() {
    auto length = [this](int tag) { return Get(tag).Length(); };
    switch (type) {
    case Progress: {
        const Asn& ie = Get(ProgressIndicatorIE);
        // Both octets must be there with bit 7 set, the form AddProgressIndicator writes.
        const unsigned char* p = ie.Bytes();
        return ie.Length() != 2 || p == nullptr || (p[0] & kExtension) == 0 || (p[1] & kExtension) == 0;
    }
    case Setup: return length(BearerCapabilityIE) < 2 || length(BearerCapabilityIE) > 12;
    case UserInformation: return length(UserUserIE) < 1 || length(UserUserIE) > 131;
    case ResumeAck: return length(ChannelIdentificationIE) != 2;
    case Restart:
    case RestartAck: {
        const Asn& ie = Get(RestartIndicatorIE);
        // The upper five bits must be 10000, so 0x80 to 0x87 pass: bit 7 set and a class from 0 to
        // 7, as BuildRestart writes it for such a class.
        return ie.Length() != 1 || ie.Bytes() == nullptr || (ie.Bytes()[0] & 0xF8) != 0x80;
    }
    case Notify: return !Contains(NotificationIndicatorIE);
    case Congestion: return length(CongestionLevelIE) != 1;
    case SuspendRej:
    case ResumeRej:
    case Status: return !WellFormedCause(Get(CauseIE));
    case Disconnect:
    case ReleaseComp:
        // As with a missing cause, a malformed one is replaced instead of reported, so that
        // clearing goes on.
        if (!WellFormedCause(Get(CauseIE)))
            SetDefaultCause();
        return false;
    default: return false;
    }
}

bool Q931Message::UnknownElementComprehensionRequired() const {
    int count = Count();
    for (int i = 0; i < count; ++i) {
        int tag = Get(static_cast<unsigned>(i)).Tag();
        // An unlisted element whose identifier has its upper four bits clear may not be skipped:
        // 0x05 counts, while an unlisted 0x15 can be ignored.
        if (GetElementStr(tag) == nullptr && (tag & 0xF0) == 0)
            return true;
    }
    return false;
}
