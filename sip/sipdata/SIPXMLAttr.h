#pragma once
// SIPXMLAttr: one attribute of a dialog-info XML element, its name and
// value numbered by the dialog package's tables where they are listed and
// kept as text otherwise, or a number. Owned by its element. Also the XML
// text escapes that element and attribute texts go through.
// Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"

enum SIPXMLAttrName : int {
    XA_XMLNS = 0, XA_VERSION, XA_STATE, XA_ENTITY, XA_ID, XA_CALL_ID, XA_LOCAL_TAG, XA_REMOTE_TAG,
    XA_DIRECTION, XA_EVENT, XA_CODE, XA_DISPLAY, XA_DISPLAY_NAME, XA_URI, XA_PNAME, XA_PVAL, XA_TYPE,
    XA_OTHER = 17,  // a name not in the table; as a selector, every attribute
};

enum SIPXMLAttrValue : int {
    XAV_CANCELLED = 0, XAV_REJECTED, XAV_REPLACED, XAV_LOCAL_BYE, XAV_REMOTE_BYE, XAV_ERROR, XAV_TIMEOUT,
    XAV_FULL, XAV_PARTIAL, XAV_INITIATOR, XAV_RECIPIENT,
    XAV_NONE = 11,
};

class SIPXMLAttr : public OSListObj {
public:
    explicit SIPXMLAttr(SIPXMLAttrName name);
    // The text, its value id looked up.
    SIPXMLAttr(SIPXMLAttrName name, const char* text);
    // The text as it stands; no value id.
    SIPXMLAttr(SIPXMLAttrName name, const SIPData& text);
    SIPXMLAttr(SIPXMLAttrName name, int number);
    SIPXMLAttr(SIPXMLAttrName name, SIPXMLAttrValue value);
    // Both texts kept, both ids looked up.
    SIPXMLAttr(const SIPData& name, const SIPData& value);

    void SetValue(const char* text);
    void SetValue(const SIPData& text);
    void SetValue(int n);
    void SetValue(SIPXMLAttrValue value);
    void GetValue(SIPXMLAttrValue& value) const { value = valueId; }
    void GetValue(SIPData& text) const { text = valueText; }
    void GetValue(int& n) const { n = number; }

    // Appends a blank and name="value", the value escaped; false, nothing
    // written, for a name not in the table or an empty value.
    bool Render(SIPData& out) const;
    // The number when there is one, else the text, else the table text.
    SIPData RenderedValue() const;

    static const char* GetAttrNameStr(SIPXMLAttrName id);
    static SIPXMLAttrName GetAttrNameId(const SIPData& text);
    static const char* GetAttrValueStr(SIPXMLAttrValue id);
    static SIPXMLAttrValue GetAttrValueId(const SIPData& text);

    SIPXMLAttrName nameId;
    SIPData nameText;
    SIPXMLAttrValue valueId = XAV_NONE;
    SIPData valueText;
    int32_t number = -1;
};

// The five predefined entities: written for & < > " ' and read back.
SIPData SIPXMLEscape(const SIPData& text);
// Other references are left as they stand.
SIPData SIPXMLUnescape(const SIPData& text);

// The name tables of the dialog package: the row of text (count when it is
// not in the table; names compare exactly), and the text of a row ("" past
// the table).
int SIPXMLTableRow(const char* const* table, int count, const SIPData& text);
const char* SIPXMLTableText(const char* const* table, int count, int row);
// The value as an element or attribute renders it: the number when there
// is one, else the text, else the table text.
SIPData SIPXMLRenderedValue(int32_t number, const SIPData& text, const char* tableText);
