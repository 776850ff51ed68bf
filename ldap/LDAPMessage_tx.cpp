/*
 * Builds LDAP messages as trees of BER nodes and passes their encoding to a socket. Constructors
 * allocate the nodes and add them in protocol order, and each parent takes over what is added to
 * it. A caller creates an LDAPMessage_tx with the id, adds one operation, and then calls Encode or
 * Send. Both measure the tree with Length before BerEncode writes it, so the two must agree to the
 * byte.
 */
#include "ldap/LDAPMessage_tx.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPFilter_tx.h"
#include "ldap/LDAPMod.h"
#include "network/Socket.h"

#include <cstring>
#include <memory>

namespace {

// The SET of values of one record: texts, or {length, data} pairs when the
// record is marked binary.
ASN1Set* ValueSet(const LDAPMod& mod) {
    auto* set = new ASN1Set();
    const bool binary = (mod.operation & LDAPMod::Binary) != 0;
    // A null array and an array that starts with null both give an empty SET, which in a delete
    // modification removes the whole attribute.
    for (char** v = mod.values; v != nullptr && *v != nullptr; ++v) {
        if (binary) {
            // With the flag set the array really holds LDAPBinaryValue pointers cast to char*, so
            // flag and array contents must match.
            const auto* bin = reinterpret_cast<const LDAPBinaryValue*>(*v);
            set->Add2Seq(new ASN1String(bin->data, bin->length));
        } else {
            set->Add2Seq(new ASN1String(*v, 0));
        }
    }
    return set;
}

// SEQUENCE {name, SET of values}.
ASN1Sequence* Attribute(const LDAPMod& mod) {
    auto* attribute = new ASN1Sequence();
    attribute->Add2Seq(new ASN1String(mod.Name(), 0));
    attribute->Add2Seq(ValueSet(mod));
    return attribute;
}

}  // namespace

// ---- LDAPMessage_tx -------------------------------------------------------------

LDAPMessage_tx::LDAPMessage_tx(int id) : messageId(id) { Add2Seq(new ASN1Integer(id)); }

int LDAPMessage_tx::PieceSize() { return static_cast<int>(KERNELCFG->bufSize[3]) - 100; }

unsigned long LDAPMessage_tx::Encode(unsigned char* out, unsigned long size) {
    // BerEncode is given no limit, so the size is checked before a byte is written.
    if (Length() != size)
        return 0;
    unsigned char* cursor = out;
    BerEncode(cursor);
    return static_cast<unsigned long>(cursor - out);
}

int LDAPMessage_tx::Send(Socket* socket, int queue) {
    const unsigned long size = Length();
    const auto piece = static_cast<unsigned long>(PieceSize());
    auto hand = [socket, queue](OSBuf* buf) { return queue != 0 ? socket->Queue(buf) : socket->DataIndication(buf); };
    // A message that fits is encoded straight into its buffer; one of exactly the piece size takes
    // the path below and still goes out as one piece.
    if (size < piece) {
        OSBuf* buf = OSBuf::Alloc(static_cast<int>(size));
        // The message is placed at the end of the area, leaving the free room in front: 200 bytes
        // in an area of 1740 start at offset 1540.
        buf->data = buf->area + (buf->size - static_cast<int>(size));
        unsigned char* cursor = buf->data;
        BerEncode(cursor);
        const long written = cursor - buf->data;
        if (written != static_cast<long>(size))
            os_fatal("LDAPMessage_tx::Send() - Buffer overlow %ld", written - static_cast<long>(size));
        buf->length = static_cast<unsigned short>(size);
        return hand(buf);
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[size + 10]);
    if (Encode(block.get(), size) != size)
        os_fatal("LDAPMessage_tx::Send() - Buffer overlow %lu", size);
    // Cuts fall at any byte, regardless of BER boundaries: 4000 bytes in pieces of 1640 go out as
    // 1640, 1640 and 720.
    for (unsigned long offset = 0; offset < size; offset += piece) {
        const unsigned long n = size - offset < piece ? size - offset : piece;
        const int result = hand(OSBuf::Alloc(block.get() + offset, static_cast<int>(n)));
        // The pieces before this one have already been handed over, so a non-zero result can mean
        // a partly sent message.
        if (result != 0)
            return result;
    }
    return 0;
}

// ---- Requests ---------------------------------------------------------------------

LDAPBindReq_tx::LDAPBindReq_tx(const char* name, const char* credentials, int kind) : ASN1Sequence(0x60) {
    Add2Seq(new ASN1Integer(2));
    Add2Seq(new ASN1String(name, 0));
    auto* auth = new ASN1String(credentials, 0);
    // Kinds 0, 1 and 2 give tags 0x80, 0x81 and 0x82; another kind falls back to 0x80.
    auth->tag = static_cast<unsigned char>(0x80 + (kind >= 0 && kind <= 2 ? kind : 0));
    Add2Seq(auth);
}

LDAPSearchReq_tx::LDAPSearchReq_tx(const char* base, int scope, int derefAliases, int sizeLimit, int timeLimit,
                                   int typesOnly, const char* filter, char** attributes)
    : ASN1Sequence(0x63) {
    Add2Seq(new ASN1String(base, 0));
    Add2Seq(new ASN1Enumerated(scope));
    Add2Seq(new ASN1Enumerated(derefAliases));
    Add2Seq(new ASN1Integer(sizeLimit));
    Add2Seq(new ASN1Integer(timeLimit));
    Add2Seq(new ASN1Boolean(typesOnly));
    auto* parsed = new LDAPFilter_tx(filter);
    // The filter's state is copied to the request, where the caller can test it. A filter that
    // failed is still added, so that the request owns it.
    valid = parsed->IsValid();
    Add2Seq(parsed);
    auto* list = new ASN1Sequence();
    for (char** a = attributes; a != nullptr && *a != nullptr; ++a)
        list->Add2Seq(new ASN1String(*a, 0));
    Add2Seq(list);
}

LDAPModifyReq_tx::LDAPModifyReq_tx(const char* object, const LDAPMod* mods) : ASN1Sequence(0x66) {
    Add2Seq(new ASN1String(object, 0));
    auto* list = new ASN1Sequence();
    for (const LDAPMod* mod = mods; mod != nullptr && mod->Name() != nullptr; ++mod) {
        auto* change = new ASN1Sequence();
        // The Binary bit only tells ValueSet how to read the values, so it is masked out of the
        // operation sent.
        change->Add2Seq(new ASN1Enumerated(mod->operation & ~LDAPMod::Binary));
        change->Add2Seq(Attribute(*mod));
        list->Add2Seq(change);
    }
    Add2Seq(list);
}

LDAPAddReq_tx::LDAPAddReq_tx(const char* entry, const LDAPMod* attributes) : ASN1Sequence(0x68) {
    Add2Seq(new ASN1String(entry, 0));
    auto* list = new ASN1Sequence();
    // The operation is left out, but its Binary bit still decides how ValueSet reads the values.
    for (const LDAPMod* mod = attributes; mod != nullptr && mod->Name() != nullptr; ++mod)
        list->Add2Seq(Attribute(*mod));
    Add2Seq(list);
}

LDAPModRDNReq_tx::LDAPModRDNReq_tx(const char* entry, const char* newRdn) : ASN1Sequence(0x6C) {
    Add2Seq(new ASN1String(entry, 0));
    Add2Seq(new ASN1String(newRdn, 0));
    Add2Seq(new ASN1Boolean(0));
}

// ---- Responses ----------------------------------------------------------------------

LDAPResult_tx::LDAPResult_tx(unsigned char responseTag, int code, const char* matchedDN, const char* message)
    : ASN1Sequence(responseTag) {
    // The order code, matched name, message is the one in which LDAPResult_rx reads them back.
    Add2Seq(new ASN1Enumerated(code));
    Add2Seq(new ASN1String(matchedDN, 0));
    Add2Seq(new ASN1String(message, 0));
}

LDAPSearchResp_tx::LDAPSearchResp_tx(const char* objectName, ASN1Sequence* attributes) : ASN1Sequence(0x64) {
    Add2Seq(new ASN1String(objectName, 0));
    // Without attributes an empty SEQUENCE is still sent, because LDAPSearchRes_rx refuses an
    // entry that has no list header.
    Add2Seq(attributes != nullptr ? attributes : new ASN1Sequence());
}
