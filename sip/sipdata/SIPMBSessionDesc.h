#pragma once
// SIPMBSessionDesc: one parsed session description (SDP): the session lines
// before the time descriptions, the time descriptions, the session lines
// after them and the media descriptions, each in text order, kept to the
// line order that SDP prescribes. The SIP call reads the far end's address,
// ports and formats from it and rewrites the address and port of what it
// sends. Owned by its message body; owns everything below it.
// Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPMBMediaDesc.h"

#include <cstdint>

class SIPMBParameter;

// The sections of a session description, in text order, each admitting
// the line types of its letters (SIPMBSectionLetters).
enum SIPMBSection : int {
    mbpretime = 0,  // session lines before the first time line
    mbtime,         // time description lines
    mbpremedia,     // session lines after the time descriptions
    mbmedia,        // media description lines
};
extern const char* const SIPMBSectionLetters[4];

class SIPMBSessionDesc : public OSListObj, public SIPArenaObject {
public:
    // Distributes the lines, taken out of lines in order, into the four
    // sections. A line out of order is deleted and ends the reading; the
    // lines after it stay in lines. False when that happens before any time
    // or media description is begun.
    // tokenised: the caller has just tokenised every line from its current
    // value (a body being read), so the lines are not cut again.
    bool Parse(OSIndirectList* lines, bool tokenised = false);
    // Every line of every section, each with CR LF, appended.
    void Render(SIPData& out) const;

    // True with *pos the index of c in set; else false and -1.
    static bool WithinArray(const char* set, char c, int* pos);
    // The first line of type letter type in the section: mbtime reads the
    // first time description, mbmedia the first media description of proto
    // (of any protocol for TP_NONE). Null when there is none.
    SIPMBParameter* GetMBParameter(SIPMBSection section, char type, SIPMBMediaDesc::TransProto proto) const;
    // The first media description of proto whose media is exactly media
    // ("audio", "video", "image"), or null.
    SIPMBMediaDesc* GetMBMediaDesc(SIPMBMediaDesc::TransProto proto, const char* media) const;
    // The connection address of the first media description of proto, else
    // of the session, in host byte order; its text into *text when given.
    // 0 when there is no connection line or its address is no plain IPv4
    // unicast address (a multicast address with a TTL, a host name, IPv6).
    uint32_t GetRemAddr(SIPMBMediaDesc::TransProto proto, SIPData* text) const;
    // Rewrites the address of the first media description's connection line,
    // else of the session's; nothing without one.
    void SetRemAddr(const SIPData& addr);
    uint16_t GetMediaPort(SIPMBMediaDesc::TransProto proto) const;
    uint16_t GetControlPort(SIPMBMediaDesc::TransProto proto) const;
    // Rewrites the port of the first "m=" line of proto, keeping every
    // format; the media description's own port and payloads stay.
    void SetMediaPort(uint16_t port, SIPMBMediaDesc::TransProto proto);
    // Copies the payload numbers of GetMBMediaDesc(proto, media) into out
    // (kPayloads entries) and returns it; null, out untouched, when none.
    SIPMBMediaDesc* GetCaps(uint16_t* out, SIPMBMediaDesc::TransProto proto, const char* media) const;

    // Reads a connection line's address as GetRemAddr does; 0 for null.
    static uint32_t ReadAddress(const SIPMBParameter* connection, SIPData* text);

    OSIndirectList preTimeLines{1};
    OSIndirectList timeDescs{1};
    OSIndirectList preMediaLines{1};
    OSIndirectList mediaDescs{1};

private:
    void SetRemoteAddresses();
    // The first media description of proto (any for TP_NONE), or null.
    SIPMBMediaDesc* FirstMediaDesc(SIPMBMediaDesc::TransProto proto) const;
};
