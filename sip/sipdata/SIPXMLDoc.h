#pragma once
// SIPXMLDoc: a dialog-info XML document (RFC 4235): its text and its root
// element. The SIP call reads a pickup NOTIFY's dialog through GetInfo
// queries; the notifier builds park and pickup documents with AddElement
// and AddAttr and sends their Render. Owned by its message body or its
// builder; owns its roots. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPXMLElement.h"

enum SIPXMLDocName : int { XD_DIALOG_INFO = 0 };

class SIPXMLDoc {
public:
    // The text is the XML declaration; no roots.
    explicit SIPXMLDoc(SIPXMLDocName name);
    SIPXMLDoc(const SIPXMLDoc&) = delete;
    SIPXMLDoc& operator=(const SIPXMLDoc&) = delete;

    // Empty text, no roots.
    void Erase();
    SIPXMLElement* AddElement(SIPXMLElementName name);
    // Appends the roots of that name (all for XE_OTHER); out does not own them.
    void GetElements(OSIndirectList* out, SIPXMLElementName name) const;
    // text = the declaration and every root rendered; always true.
    bool Render();
    // Reads text into one root element. False without the declaration
    // <?xml version="1.0" or without a root element of a listed name.
    bool Parse();
    // Evaluates a query of up to ten comma-separated steps (element:name,
    // attr:name, pos:n, pos:all, id:text, value:) and returns the text it
    // finds, empty when it finds none; what it selects last goes to out.
    SIPData GetInfo(const SIPData& query, OSIndirectList* out);

    SIPData text;
    SIPXMLDocName docName;
    OSIndirectList roots{1};
};
