/*
 * Translates between a list of APDU objects and the PER encoding of an H.450.1 supplementary
 * service. SysToNet builds a value tree from the optional entity, the interpretation and the APDUs
 * and encodes it; NetToSys decodes such a tree and fills the same members from it. EncodeArg and
 * DecodeArg do this for a single operation's argument, held in a buffer of its own. Traces of
 * whole PDUs go through PrintPdu, which blanks login codes in a copy.
 */
#include "h323/H450Service.h"

#include "h323/Asn.h"
#include "h323/PERStream.h"
#include "h323/tables/H4501_module.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

#include <vector>

std::atomic<int> H450Service::msgTrace{0};

namespace {

using SupplementaryService = H4501::H4501SupplementaryService;
using Extension = H4501::NetworkFacilityExtension;

// An argument may take as much as a message buffer carries: the area is
// that size, so that whatever was received can be encoded again.
int ArgumentSize() { return static_cast<int>(KERNELCFG->bufSize[3]) - static_cast<int>(KERNELCFG->headerRoom) - 1; }

// Relaxed order is enough, as the level guards no other data. Console is tested too, because the
// callers use it without a check.
bool Traced() { return H450Service::msgTrace.load(std::memory_order_relaxed) > 0 && Console != nullptr; }

// The choice is tested first, so the text is read only from a code that is global; a code of
// another kind is never a login.
bool IsLoginCode(const Asn& code) { return code.Choice() == H4501::Code::global && APDU::IsLogin(code.Get(H4501::Code::global).Text()); }

// Empties the bytes that carry a login code: an invoke's argument, a
// result's result.
void HideLogin(Asn& ros) {
    Asn& invoke = ros.Get(H4501::ROS::invoke);
    if (IsLoginCode(invoke.Get(H4501::Invoke::opcode)))
        invoke.Get(H4501::Invoke::argument).Set(nullptr, 0);
    // In a result the opcode and its bytes sit together one level down, inside the optional
    // result, and not beside each other at the top as in an invoke.
    Asn& result = ros.Get(H4501::ROS::returnResult).Get(H4501::ReturnResult::result);
    if (IsLoginCode(result.Get(H4501::ReturnResult_result::opcode)))
        result.Get(H4501::ReturnResult_result::result).Set(nullptr, 0);
}

}  // namespace

H450Service::H450Service(InterpretationApdu interpretation) : interpretation(interpretation) {}

H450Service::~H450Service() = default;

H450Service* H450Service::Alloc(InterpretationApdu interpretation) { return new H450Service(interpretation); }

void H450Service::Free() { delete this; }

void H450Service::Add(APDU* apdu) { apdus.Append(apdu); }

// The entity is made on first use, and its mere existence makes SysToNet write the network
// facility extension. A service whose source and destination were never set goes out without one.
NetworkFacilityExtension& H450Service::Entity() {
    if (!entity)
        entity = std::make_unique<NetworkFacilityExtension>();
    return *entity;
}

void H450Service::SetSource(NetworkFacilityExtension::EntityType type, const char* digits) {
    // Entity() has to come first: it makes the object that the next lines reach through the
    // pointer. A null address sets the type alone and keeps the address held before.
    Entity().sourceEntity = type;
    if (digits != nullptr)
        entity->sourceAddress = digits;
}

void H450Service::SetSource(NetworkFacilityExtension::EntityType type, const wchar_t* id) {
    Entity().sourceEntity = type;
    if (id != nullptr)
        entity->sourceAddress = id;
}

void H450Service::SetDestination(NetworkFacilityExtension::EntityType type, const char* digits) {
    Entity().destinationEntity = type;
    if (digits != nullptr)
        entity->destinationAddress = digits;
}

void H450Service::SetDestination(NetworkFacilityExtension::EntityType type, const wchar_t* id) {
    Entity().destinationEntity = type;
    if (id != nullptr)
        entity->destinationAddress = id;
}

void H450Service::PrintPdu(const Asn& pdu, int indent) {
    // Login codes are blanked in a copy because SysToNet encodes the same PDU after printing it;
    // blanked in place, they would be sent empty.
    Asn copy(pdu);
    Asn& ros = copy.Get(SupplementaryService::serviceApdu).Get(H4501::ServiceApdus::rosApdus);
    // The list ends at the first index that gives a null value, so an empty list is not entered.
    for (unsigned i = 0; !ros.Get(i).IsNull(); ++i)
        HideLogin(ros.Get(i));
    copy.Print(indent);
}

int H450Service::SysToNet(unsigned char* buffer, int size) {
    Asn pdu(H4501_module, H4501_H4501SupplementaryService);
    if (entity) {
        Asn& extension = pdu.Add(SupplementaryService::networkFacilityExtension);
        extension.Add(Extension::sourceEntity).Add(entity->sourceEntity);
        extension.Add(Extension::destinationEntity).Add(entity->destinationEntity);
    }
    // This one value is left out of the encoding. NetToSys on such a PDU keeps the interpretation
    // the receiving object already had.
    if (interpretation != rejectAnyUnrecognizedInvokePdu)
        pdu.Add(SupplementaryService::interpretationApdu).Add(interpretation);
    Asn& list = pdu.Add(SupplementaryService::serviceApdu).Add(H4501::ServiceApdus::rosApdus);
    // The APDUs are written in the order Add received them.
    OSListIterator it(&apdus);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;)
        list.Add(0, *static_cast<APDU*>(obj)->NewValue(), false);
    if (Traced()) {
        Console->Print("H450Service::SysToNet - Sending Service:");
        PrintPdu(pdu, 4);
    }
    if (buffer == nullptr || size <= 0)
        return -1;
    PERStream stream(buffer, size);
    return stream.Result(stream.Encode(pdu));
}

int H450Service::NetToSys(const unsigned char* bytes, int length) {
    if (bytes == nullptr || length <= 0)
        return -1;
    Asn pdu(H4501_module, H4501_H4501SupplementaryService);
    // The stream only reads when it decodes.
    PERStream stream(const_cast<unsigned char*>(bytes), length);
    int result = stream.Result(stream.Decode(pdu));
    // A failed decode returns before any member is touched, so the entity, the interpretation and
    // the APDU list stay as they were.
    if (result < 0) {
        // A partly decoded PDU may hold a login code: only the failure is told.
        if (Traced())
            Console->Print("H450Service::NetToSys - Decode failed (%s) at offset %d", stream.Error(), stream.ErrorAt());
        return result;
    }
    if (Traced()) {
        Console->Print("H450Service::NetToSys - Received Service:");
        PrintPdu(pdu, 4);
    }
    const Asn& extension = pdu.Get(SupplementaryService::networkFacilityExtension);
    if (!extension.IsNull()) {
        Entity().sourceEntity = static_cast<NetworkFacilityExtension::EntityType>(extension.Get(Extension::sourceEntity).Choice());
        entity->destinationEntity =
            static_cast<NetworkFacilityExtension::EntityType>(extension.Get(Extension::destinationEntity).Choice());
    }
    // Read before the loop below, since each APDU takes a copy of the value. When the element is
    // absent, they get the one this object already held.
    if (pdu.Contains(SupplementaryService::interpretationApdu))
        interpretation = static_cast<InterpretationApdu>(pdu.Get(SupplementaryService::interpretationApdu).Choice());
    const Asn& list = pdu.Get(SupplementaryService::serviceApdu).Get(H4501::ServiceApdus::rosApdus);
    for (unsigned i = 0; !list.Get(i).IsNull(); ++i) {
        auto* apdu = new APDU(list.Get(i));
        apdu->interpretation = interpretation;
        // Received APDUs join those already in the list, so decoding twice into one object keeps
        // both sets.
        apdus.Append(apdu);
    }
    return result;
}

OSBuf* H450Service::EncodeArg(const Asn& value, const char** error, int* errorAt) {
    const int size = ArgumentSize();
    // A size below zero becomes an empty scratch area; converted directly to an unsigned size it
    // would ask for an enormous one.
    std::vector<unsigned char> scratch(static_cast<std::size_t>(size > 0 ? size : 0));
    PERStream stream(scratch.data(), static_cast<int>(scratch.size()));
    int n = stream.Result(stream.Encode(value));
    // Arguments are also encoded in answer to a far end's request (a park
    // REFER, a pickup): a buffer that cannot be had fails the encoding.
    if (n > 0) {
        // The argument is encoded into the scratch area first because its length is known only
        // afterwards, and the buffer is then requested for just those n bytes.
        if (OSBuf* buf = OSBuf::TryAlloc(scratch.data(), n))
            return buf;
        if (error != nullptr)
            *error = "no buffer for the encoding";
        // The encoding itself succeeded, so there is no position to report and the offset is 0.
        if (errorAt != nullptr)
            *errorAt = 0;
        return nullptr;
    }
    // An encoding of 0 bytes fails as well, although the stream may have no error text for it,
    // hence the text of our own. DecodeArg would refuse an empty buffer anyway.
    if (error != nullptr)
        *error = stream.Error() != nullptr ? stream.Error() : "empty encoding";
    if (errorAt != nullptr)
        *errorAt = stream.ErrorAt();
    return nullptr;
}

int H450Service::DecodeArg(Asn& value, OSBuf* buf, const char** error, int* errorAt) {
    // An empty buffer is refused before a stream is made, with an error text and offset 0. The
    // buffer stays with the caller on every path.
    if (buf == nullptr || buf->data == nullptr || buf->length == 0) {
        if (error != nullptr)
            *error = "empty buffer";
        if (errorAt != nullptr)
            *errorAt = 0;
        return -1;
    }
    PERStream stream(buf->data, buf->length);
    int result = stream.Result(stream.Decode(value));
    // The error and its offset are written only on failure, and either pointer may be null. A
    // caller must look at the result first, as after a success they hold whatever they held
    // before.
    if (result < 0 && error != nullptr)
        *error = stream.Error();
    if (result < 0 && errorAt != nullptr)
        *errorAt = stream.ErrorAt();
    return result;
}
