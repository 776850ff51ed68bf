#pragma once
// The LDAP messages this client sends, one encoder class per protocol
// operation (LDAP version 2 binding, RFC 1777 and RFC 2251 forms), and the
// two response encoders a server side would send. A message is an
// LDAPMessage_tx carrying the identifier, with its operation added by
// Add2Seq; it owns the operation. Built and sent on the thread of the
// client that uses it.

#include "ldap/ASN1Type.h"

class LDAPMod;
class Socket;

class LDAPMessage_tx : public ASN1Sequence {
public:
    explicit LDAPMessage_tx(int messageId);
    // Encodes the whole message into out, which holds size bytes; the number
    // of bytes written, or 0 when size is not the message's Length().
    unsigned long Encode(unsigned char* out, unsigned long size);
    // Encodes and hands the message to the socket (queued with queue set)
    // in pieces of at most PieceSize() bytes, each in a message buffer of
    // its own. 0 when all was handed over, else the first non-zero result
    // of the socket.
    int Send(Socket* socket, int queue);
    // The largest buffer's data size less 100 bytes: 1640 as configured.
    static int PieceSize();

    int messageId;
};

// [APPLICATION 0] BindRequest: version 2, the name, and the credentials
// tagged by their kind (0 simple, 1 and 2 the SASL forms of version 2).
class LDAPBindReq_tx : public ASN1Sequence {
public:
    LDAPBindReq_tx(const char* name, const char* credentials, int kind);
};

// [APPLICATION 2] UnbindRequest.
class LDAPUnbindReq_tx : public ASN1Null {
public:
    LDAPUnbindReq_tx() { tag = 0x42; }
};

// [APPLICATION 3] SearchRequest. Invalid when the filter does not parse;
// such a request must not be sent. attributes is null-terminated; null
// sends an empty list (every user attribute).
class LDAPSearchReq_tx : public ASN1Sequence {
public:
    LDAPSearchReq_tx(const char* base, int scope, int derefAliases, int sizeLimit, int timeLimit, int typesOnly,
                     const char* filter, char** attributes);
};

// [APPLICATION 6] ModifyRequest from an array of LDAPMod ended by a record
// without name.
class LDAPModifyReq_tx : public ASN1Sequence {
public:
    LDAPModifyReq_tx(const char* object, const LDAPMod* mods);
};

// [APPLICATION 8] AddRequest; the operations of the records are not sent.
class LDAPAddReq_tx : public ASN1Sequence {
public:
    LDAPAddReq_tx(const char* entry, const LDAPMod* attributes);
};

// [APPLICATION 10] DelRequest: the entry's name is the content itself.
class LDAPDelReq_tx : public ASN1String {
public:
    explicit LDAPDelReq_tx(const char* entry) : ASN1String(entry, 0) { tag = 0x4A; }
};

// [APPLICATION 12] ModifyRDNRequest; the old RDN is always kept.
class LDAPModRDNReq_tx : public ASN1Sequence {
public:
    LDAPModRDNReq_tx(const char* entry, const char* newRdn);
};

// An LDAPResult under the given response tag.
class LDAPResult_tx : public ASN1Sequence {
public:
    LDAPResult_tx(unsigned char tag, int code, const char* matchedDN, const char* message);
};

// [APPLICATION 4] SearchResultEntry; takes ownership of attributes, a
// SEQUENCE of SEQUENCE {name, SET of values}.
class LDAPSearchResp_tx : public ASN1Sequence {
public:
    LDAPSearchResp_tx(const char* objectName, ASN1Sequence* attributes);
};
