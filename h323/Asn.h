#pragma once
// Asn: one ASN.1 value of the H.323 stack (a Q.931 message, an H.225.0 or
// H.245 message, an H.450 or maker's argument, a V.150.1 capability), typed
// by a static module table (AsnModule) and walked by the PER codec
// (PERStream). A value is addressed by the 0-based index of a component
// inside its type, which is the child's tag; a component that is absent
// reads as the one shared null value AsnSentinel, on which every operation
// is harmless, so that deep paths can be walked without checks:
//     if (msg[0][5][2]) ...    // alternative 5, component 2, when present
//
// Values have no locks: each belongs to the thread of the call that built or
// received it (the call-control thread). A value owns its content and its
// children; Remove hands a child back to the caller, Free releases a value
// with everything below it. AsnSentinel is never changed: every operation on
// it builds, stores and removes nothing.
//
// Values made with new come from the blocks of AsnPool, and so do contents
// too long for the node itself; a short content (most integers' octets,
// identifiers, short texts) is kept inside the node.
//
// C++ cannot overload Add(int index) and an index-less Add(int value), so
// the index-less forms that append an element of a SEQUENCE OF or SET OF
// (tag 0) are named Append.

#include "h323/AsnModule.h"
#include "h323/AsnPool.h"
#include "kernel/OSLink.h"

#include <cstddef>
#include <cstdint>

class OSBuf;
class PERStream;

class Asn : public OSLinkListObj {
public:
    // A free-standing value of that kind, with no module and no type.
    explicit Asn(AsnType kind) : kind(kind) {}
    // A root value of a type of the module; type 0 (or a number outside the
    // table) gives an untyped open-type value.
    Asn(const AsnModule& module, int typeIndex)
        : module(&module), type(module.Type(typeIndex)), kind(type != nullptr ? type->kind : ASN_OPEN_TYPE) {}
    // A value typed by an inline component record.
    Asn(const AsnModule& module, const AsnField* field)
        : module(&module), field(field),
          kind(field != nullptr && field->kind != ASN_TYPE_REF ? field->kind : ASN_OPEN_TYPE) {}
    // A deep copy of module, type, kind, tag, content and children.
    Asn(const Asn& other);
    Asn& operator=(const Asn&) = delete;
    ~Asn() override;

    // Nodes (and the classes built on Asn) come from AsnPool.
    static void* operator new(std::size_t size) { return AsnPool::Take(size); }
    static void operator delete(void* node, std::size_t size) { AsnPool::Give(node, size); }

    static Asn* Alloc(AsnType kind);
    static Asn* Alloc(const AsnModule& module, int typeIndex);
    static Asn* Alloc(const Asn& other);
    Asn* Clone() const;
    // Deletes the value and its children; does nothing on the null value.
    void Free() override;
    // One line with the indentation and the type's name, then the fields.
    virtual void Print(int indent);

    // ---- building: each returns the child made or touched, or the null value

    // A new child for component index of this value's type, tagged index.
    Asn& Add(int index);
    Asn& Add(int index, bool flag);
    Asn& Add(int index, int number);
    Asn& Add(int index, unsigned int number);
    Asn& Add(int index, unsigned short number);
    Asn& Add(int index, const char* text);
    Asn& Add(int index, const wchar_t* text);
    Asn& Add(int index, const unsigned char* bytes, int length);
    Asn& Add(int index, OSBuf* buffer);
    // Appends an element (tag 0) of a SEQUENCE OF or SET OF.
    Asn& Append();
    Asn& Append(bool flag);
    Asn& Append(int number);
    Asn& Append(unsigned int number);
    Asn& Append(unsigned short number);
    Asn& Append(const char* text);
    Asn& Append(const wchar_t* text);
    Asn& Append(const unsigned char* bytes, int length);
    Asn& Append(OSBuf* buffer);
    // Attaches value under tag index: the value itself (ownership passes) or,
    // with copy, a deep copy. Nothing is attached, and ownership stays with
    // the caller, when either side is the null value or the value already
    // hangs elsewhere; the null value comes back then.
    Asn& Add(int index, Asn& value, bool copy);
    // The same, keeping the value's own tag.
    Asn& Add(Asn& value, bool copy);

    // Each Set replaces (and frees) the previous content, and returns false
    // and changes nothing on a kind it does not apply to or on the null value.
    bool Set(bool flag);                                  // BOOLEAN
    bool Set(int number);                                 // INTEGER, ENUMERATED
    bool Set(unsigned int number);                        // INTEGER, ENUMERATED
    bool Set(unsigned short number);                      // INTEGER, ENUMERATED
    // OCTET STRING and open type: the text's bytes; OBJECT IDENTIFIER and the
    // restricted strings: the text; BMPString: each byte widened.
    bool Set(const char* text);
    bool Set(const wchar_t* text);                        // BMPString
    bool Set(const unsigned char* bytes, int length);     // OCTET STRING, open type
    bool Set(OSBuf* buffer);                              // its payload, as the bytes above

    // ---- reading

    // Presence: false only for the null value. Explicit, so that a value
    // passed where a number is expected does not turn into its presence.
    explicit operator bool() const { return !IsNull(); }
    explicit operator int() const { return !IsNull(); }
    bool IsNull() const;
    bool Contains(int index) const;
    // The first child tagged index.
    Asn& Get(int index) const;
    Asn& operator[](int index) const { return Get(index); }
    // The n-th (0-based) child tagged index, for a repeated component.
    Asn& Get(int index, int n) const;
    // The n-th child by position, for the elements of a SEQUENCE OF.
    Asn& Get(unsigned n) const;
    Asn& operator[](unsigned n) const { return Get(n); }
    // Unlinks the first child tagged index, or the n-th child; the child
    // passes to the caller (the null value when there is none).
    Asn& Remove(int index);
    Asn& Remove(unsigned n);
    // The tag; -1 for the null value.
    int Tag() const { return IsNull() ? -1 : tag; }
    // The tag of the first child (the alternative chosen), -1 when none.
    // An alternative of an extensible CHOICE that the table does not know
    // reads as none too: a decoder keeps it (its index as the tag, its
    // encoding as the bytes of an untyped open type) only so that the value
    // is sent on as it came.
    int Choice() const;
    // Children, in order.
    int Count() const;

    // The content, read directly; each gives 0 or null on another kind.
    AsnType Kind() const { return kind; }
    const AsnModule* Module() const { return module; }
    const AsnRef* TypeRecord() const { return type; }
    // The component record the value was made for, null for a root value.
    const AsnField* FieldRecord() const { return field; }
    bool Flag() const { return kind == ASN_BOOLEAN && value.flag; }
    int Number() const { return IsNumber() ? value.number : 0; }
    unsigned int Unsigned() const { return static_cast<unsigned int>(Number()); }
    // OCTET STRING, open type, BIT STRING: the bytes (OCTET STRING and open
    // type keep one NUL byte after them).
    const unsigned char* Bytes() const { return IsBytes() || kind == ASN_BIT_STRING ? value.bytes : nullptr; }
    // Bytes of an OCTET STRING or open type, bits of a BIT STRING, characters of a text.
    int Length() const { return length; }
    // OBJECT IDENTIFIER (dotted) and the restricted strings.
    const char* Text() const { return IsText() ? value.text : nullptr; }
    // BMPString.
    const wchar_t* WideText() const { return kind == ASN_BMP_STRING ? value.wide : nullptr; }
    // The name of the type (or component record, or kind) for traces.
    const char* TypeName() const;

    // ---- tracing

    // The fields, one line each, at the indentation.
    void PrintField(int indent);
    // The value text (" (12)", " (\"abc\")"); cut to the buffer's size.
    void GetString(char* buffer, std::size_t size) const;

private:
    friend class PERStream;

    bool IsNumber() const { return kind == ASN_INTEGER || kind == ASN_ENUMERATED; }
    bool IsBytes() const { return kind == ASN_OCTET_STRING || kind == ASN_OPEN_TYPE; }
    bool IsText() const {
        return kind == ASN_OBJECT_IDENTIFIER || (kind >= ASN_NUMERIC_STRING && kind <= ASN_GENERAL_STRING);
    }
    // The component record of index in this value's type, null when none.
    const AsnField* ComponentRecord(int index) const;
    Asn& AddChild(int index);
    // The same with the component record of index at hand (the decoder's).
    Asn& AddChild(int index, const AsnField* record);
    // AddChild, then the Set that matches the content.
    template <class T>
    Asn& AddSet(int index, T content) {
        Asn& child = AddChild(index);
        child.Set(content);
        return child;
    }
    Asn& Attach(Asn* child);
    // Links a child that is in no list behind the last child.
    void LinkChild(Asn* child);
    void ClearContent();
    void FreeChildren();
    // Frees a plain value (of class Asn itself) whose children the caller
    // has taken over, without running its destructor.
    static void ReleasePlain(Asn* value);
    void CopyContent(const Asn& other);
    // Replaces the content by room for count elements and a terminating 0
    // (set), inside the node when it fits; the caller fills it. ReserveBytes
    // gives length as the content's length (bits for a BIT STRING).
    unsigned char* ReserveBytes(int count, int length);
    char* ReserveText(int count);
    wchar_t* ReserveWide(int count);
    void* Reserve(std::size_t bytes);
    void PrintChildren(int indent);

    const AsnModule* module = nullptr;
    const AsnRef* type = nullptr;
    const AsnField* field = nullptr;
    AsnType kind;
    int tag = 0;
    union {
        unsigned char* bytes;
        char* text;
        wchar_t* wide;
        int32_t number;
        bool flag;
    } value{};
    int length = 0;
    // The size of the content's pooled block; 0 when the content is in store or there is none.
    uint32_t capacity = 0;
    OSLinkList children;
    // Holds a short content, a 16-byte identifier and its 0 included.
    static constexpr std::size_t kInlineSize = 24;
    alignas(8) unsigned char store[kInlineSize];
};

// Spaces for a trace line's indentation, at most 80.
const char* AsnIndent(int indent);

// The shared null value: what every absent component reads as.
extern Asn AsnSentinel;

inline bool Asn::IsNull() const { return this == &AsnSentinel; }
