#pragma once
// The LDAP messages this layer reads: the replies a client receives and,
// for a server side, the requests the client sends. GetMsg reads one whole
// message from a blocking socket and returns its decoded operation, which
// the caller owns. Decoding never reads past the received bytes: a length
// that runs past its enclosing value is a format error. Used on the thread
// of the client that reads; decoded strings are copies.

#include "ldap/ASN1Type.h"

#include <string>
#include <vector>

class Socket;

class LDAPMessage_rx : public ASN1Type {
public:
    static constexpr int kFormatError = -5;
    static constexpr int kNoReply = -60;
    // The longest message read: its size must fit in 16 bits.
    static constexpr unsigned long kMaxMessage = 65535;
    // Bytes read first: a SEQUENCE tag and up to five length octets.
    static constexpr int kHeaderBytes = 6;

    // Reads one whole message and returns its operation, or null. error,
    // when given, is set to 0, kFormatError (not a SEQUENCE, longer than
    // kMaxMessage, or malformed) or kNoReply (nothing, or not all, could be
    // read). A null result with error 0 is an operation this layer does not
    // handle. After either error the stream is out of step: close it.
    static LDAPMessage_rx* GetMsg(Socket* socket, int* error);

    // Decodes one whole message of size bytes and returns its operation, or
    // null. error, when given, is set to 0 or kFormatError (not a SEQUENCE,
    // longer than kMaxMessage, or malformed); a null result with error 0 is
    // an operation this layer does not handle. from names the peer in logs.
    static LDAPMessage_rx* Decode(const unsigned char* data, unsigned long size, int* error, const char* from);

    // Decoded values are not encoded again.
    void BerEncode(unsigned char*&) override {}

    int messageId;
    unsigned char opTag;

protected:
    LDAPMessage_rx(int id, unsigned char op) : ASN1Type(op), messageId(id), opTag(op) {}
    // Reads the operation's own header at the cursor; false (and invalid)
    // when it does not fit before end.
    bool OpHeader(const unsigned char*& cursor, const unsigned char* end, Header& op);
    // Reads one string at the cursor; false (and invalid) when it does not fit.
    bool String(const unsigned char*& cursor, const unsigned char* end, std::string& out);
    // Reads SEQUENCE {name, SET OF value}; false (and invalid) when a part
    // does not fit. setMismatch is logged when the SET does not end where the
    // SEQUENCE does.
    bool Attribute(const unsigned char*& cursor, const unsigned char* end, std::string& name,
                   std::vector<std::string>& values, const char* setMismatch);
    void Warn(const char* text);
};

// Every response but a search entry: BindResponse, SearchResultDone,
// ModifyResponse, AddResponse, DelResponse, ModifyRDNResponse,
// CompareResponse.
class LDAPResult_rx : public LDAPMessage_rx {
public:
    LDAPResult_rx(int id, const unsigned char*& cursor, const unsigned char* end);

    int resultCode = 0;
    std::string matchedDN;
    std::string errorMessage;
};

// SearchResultEntry: the entry's name and one (name, value) pair per value.
class LDAPSearchRes_rx : public LDAPMessage_rx {
public:
    LDAPSearchRes_rx(int id, const unsigned char*& cursor, const unsigned char* end);
    // Step through the pairs: 1 for a pair, 0 at the end. The texts live
    // as long as the entry.
    int FirstAttribute(char*& name, char*& value);
    int NextAttribute(char*& name, char*& value);

    struct Pair {
        std::string name;
        std::string value;
    };
    std::string objectName;
    std::vector<Pair> pairs;

private:
    size_t next = 0;
};

class LDAPBindReq_rx : public LDAPMessage_rx {
public:
    LDAPBindReq_rx(int id, const unsigned char*& cursor, const unsigned char* end);

    int version = 0;
    std::string name;
    std::string credentials;
    int kind = 0;           // 0 for 0x80, 1 for 0x81, 2 for 0x82
    bool complete = false;  // name and credentials lie inside the operation
};

class LDAPUnbindReq_rx : public LDAPMessage_rx {
public:
    LDAPUnbindReq_rx(int id, const unsigned char*& cursor, const unsigned char* end);
};

struct LDAPModification_rx {
    int operation = 0;
    std::string name;
    std::vector<std::string> values;
};

class LDAPModifyReq_rx : public LDAPMessage_rx {
public:
    LDAPModifyReq_rx(int id, const unsigned char*& cursor, const unsigned char* end);

    std::string object;
    std::vector<LDAPModification_rx> modifications;
};

struct LDAPAddAttr_rx {
    std::string name;
    std::vector<std::string> values;
};

class LDAPAddReq_rx : public LDAPMessage_rx {
public:
    LDAPAddReq_rx(int id, const unsigned char*& cursor, const unsigned char* end);

    std::string entry;
    std::vector<LDAPAddAttr_rx> attributes;
};

class LDAPDelReq_rx : public LDAPMessage_rx {
public:
    LDAPDelReq_rx(int id, const unsigned char*& cursor, const unsigned char* end);

    std::string entry;
};

class LDAPModRDNReq_rx : public LDAPMessage_rx {
public:
    LDAPModRDNReq_rx(int id, const unsigned char*& cursor, const unsigned char* end);

    std::string entry;
    std::string newRdn;
    int deleteOldRdn = 0;
};
