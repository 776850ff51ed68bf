/*
 * Builds, copies, searches, traces and releases trees of ASN.1 values. Adding looks up the
 * component record in the static table, makes a child typed by it, links it behind the last one
 * and then stores the content through the Set that fits. Bytes and texts pass through Reserve,
 * which drops the old content and picks the node's own store or a pool block; capacity remembers
 * which, and release depends on it. Reading searches the child ring by tag or position and falls
 * back to AsnSentinel, which IsNull knows by its address. Release flattens plain subtrees into one
 * loop instead of nesting destructors.
 */
#include "h323/Asn.h"

#include "h323/AsnPool.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <typeinfo>

// Has neither module nor type, so component lookups on it find no record. It is a static object
// and not a pool block, which is why Free must leave it alone.
Asn AsnSentinel(ASN_OPEN_TYPE);

namespace {

// The last resort of TypeName, for a value that has neither a type nor a component record to take
// a name from.
const char* KindName(AsnType kind) {
    switch (kind) {
    case ASN_BOOLEAN: return "BOOLEAN";
    case ASN_INTEGER: return "INTEGER";
    case ASN_ENUMERATED: return "ENUMERATED";
    case ASN_BIT_STRING: return "BIT STRING";
    case ASN_OCTET_STRING: return "OCTET STRING";
    case ASN_NULL: return "NULL";
    case ASN_SEQUENCE: return "SEQUENCE";
    case ASN_SEQUENCE_OF: return "SEQUENCE OF";
    case ASN_SET: return "SET";
    case ASN_SET_OF: return "SET OF";
    case ASN_CHOICE: return "CHOICE";
    case ASN_OBJECT_IDENTIFIER: return "OBJECT IDENTIFIER";
    case ASN_NUMERIC_STRING: return "NumericString";
    case ASN_PRINTABLE_STRING: return "PrintableString";
    case ASN_VISIBLE_STRING: return "VisibleString";
    case ASN_IA5_STRING: return "IA5String";
    case ASN_GENERAL_STRING: return "GeneralString";
    case ASN_BMP_STRING: return "BMPString";
    case ASN_TYPE_REF: return "reference";
    case ASN_OPEN_TYPE: return "open type";
    }
    return "unknown";
}

template <class T>
void CopyInto(T* to, const T* from, int count) {
    // With a count of 0 the source may be null, and memcpy must not be given a null pointer even
    // for no bytes.
    if (count > 0)
        std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof(T));
}

}  // namespace

// Returns a pointer into the tail of one constant string, so nothing is allocated and several
// results can be used in one call. An indent of 4 gives the address 4 characters before the
// terminating 0; values outside 0..kMax are clamped first, which keeps the pointer inside the
// string.
const char* AsnIndent(int indent) {
    static const char spaces[] =
        "                                                                                ";
    constexpr int kMax = sizeof spaces - 1;
    if (indent < 0)
        indent = 0;
    if (indent > kMax)
        indent = kMax;
    return spaces + kMax - indent;
}

namespace {

// Appends printf-style text to out, never beyond size.
void AppendText(char* out, std::size_t size, std::size_t& used, const char* fmt, ...) OS_PRINTF(4, 5);
void AppendText(char* out, std::size_t size, std::size_t& used, const char* fmt, ...) {
    // One place is kept for the terminating 0: once used reaches size - 1 the buffer is full and
    // further pieces are dropped.
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(out + used, size - used, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text would have had, not what it wrote. With size 10,
    // used 6 and a text of 7 characters, 3 are written and used becomes 13; the clamp below sets
    // it to 9, the place of the terminating 0, so that size - used cannot wrap in a later call.
    used += static_cast<std::size_t>(n);
    if (used >= size)
        used = size - 1;
}

constexpr std::size_t kTextSize = 1024;

}  // namespace

// ---- construction and release -------------------------------------------

Asn::Asn(const Asn& other)
    : OSLinkListObj(), module(other.module), type(other.type), field(other.field), kind(other.kind), tag(other.tag) {
    // CopyContent switches on this value's own kind, so it has to run after the initializers
    // above. The new node is in no list, whatever list the source hangs in.
    CopyContent(other);
    OSListIterator it(const_cast<OSLinkList*>(&other.children));
    // Each child is copied by this same constructor, so the recursion goes as deep as the tree.
    // The copies are of class Asn itself, even where a child is of a derived class.
    for (OSListObj* obj; (obj = it.Next()) != nullptr;)
        LinkChild(new Asn(*static_cast<Asn*>(obj)));
}

Asn::~Asn() {
    // ReleasePlain frees plain values without running this: whatever it
    // comes to release must be released there as well.
    if (capacity != 0)
        ClearContent();
    // An empty ring's head points to itself. FreeChildren must not run on an empty ring, because
    // it takes children.next for a real child.
    if (children.next != &children)
        FreeChildren();
}

void Asn::FreeChildren() {
    // The ring becomes a work list through the links' next pointers. A
    // derived value is unlinked and deleted through its virtual Free, which
    // releases its own children. A plain value hands its children to the
    // work list, so that a deep tree is released in one loop, and is then
    // released as ReleasePlain says.
    OSLink* link = children.next;
    // Cuts the ring open behind the last child, which gives the loop below its end.
    children.prev->next = nullptr;
    children.next = children.prev = &children;
    children.count = 0;
    while (link != nullptr) {
        // Read before the child is released, since the link lives inside the child.
        OSLink* following = link->next;
        auto* child = static_cast<Asn*>(link->obj);
        // An exact class test, not an "is a" test: a derived class may have a destructor of its
        // own, which ReleasePlain would skip.
        if (typeid(*child) != typeid(Asn)) {
            // The link is closed on itself before Free, so that unlinking in the destructor cannot
            // write to its neighbours, the earlier of which is already released.
            link->next = link->prev = link;
            link->obj = nullptr;
            child->Free();
        } else {
            // Splices the child's children in front of the rest. For A with children A1 and A2,
            // followed by B, A2's next becomes B and following becomes A1, so the order of release
            // is A, A1, A2, B. This must precede ReleasePlain, as the head of the ring is part of
            // A.
            OSLinkList& below = child->children;
            if (below.next != &below) {
                below.prev->next = following;
                following = below.next;
            }
            ReleasePlain(child);
        }
        link = following;
    }
}

void Asn::ReleasePlain(Asn* value) {
    // Beyond giving back the content block, the destructor of a plain
    // value only unlinks its own link and its children's head from rings
    // the caller has already taken apart and reads no more. So the block
    // goes back and the storage is freed without running it: releasing a
    // decoded message (one node per field) costs a few stores per node.
    if (value->capacity != 0)
        value->ClearContent();
    // The size given must be the one the node was taken with; sizeof(Asn) holds because the caller
    // has checked the exact class.
    Asn::operator delete(value, sizeof(Asn));
}

inline void Asn::LinkChild(Asn* child) {
    // The ring insertion of OSLinkList::Append, in line: a new child is in no list.
    OSLink* last = children.prev;
    child->next = &children;
    child->prev = last;
    last->next = child;
    children.prev = child;
    // Iteration and FreeChildren get from the link back to the value through obj, so it has to be
    // set for each linked child.
    child->obj = child;
    ++children.count;
    ++children.operations;
}

Asn* Asn::Alloc(AsnType kind) { return new Asn(kind); }

Asn* Asn::Alloc(const AsnModule& module, int typeIndex) { return new Asn(module, typeIndex); }

Asn* Asn::Alloc(const Asn& other) { return new Asn(other); }

// Not virtual: the result is a plain Asn whatever the class of this value, and belongs to the
// caller.
Asn* Asn::Clone() const { return new Asn(*this); }

void Asn::Free() {
    // The null value is what a failed Get or Remove returns, so a caller may free such a result
    // without a test.
    if (IsNull())
        return;
    // The destructor is virtual, so operator delete receives the size of the actual class and the
    // pool gets back a block of the size it gave.
    delete this;
}

void Asn::ClearContent() {
    if (capacity != 0) {
        // The pointer is read from the union member that the kind selects, so kind must not change
        // while a block is held. Numbers and flags never get here, as they leave capacity at 0.
        void* block = kind == ASN_BMP_STRING ? static_cast<void*>(value.wide)
                      : IsText()             ? static_cast<void*>(value.text)
                                             : static_cast<void*>(value.bytes);
        AsnPool::Give(block, capacity);
    }
    capacity = 0;
    // Readers then find a null pointer or 0. Content in store needs no release; dropping the
    // pointer is enough.
    value = {};
    length = 0;
}

// The old content is gone before the caller copies the new one in, so the source must not lie in
// this value's own content.
void* Asn::Reserve(std::size_t bytes) {
    ClearContent();
    // A text of 23 characters with its 0 takes 24 bytes and stays in the node; one of 24
    // characters needs 25 and gets a block, with capacity 25 recorded for giving it back.
    if (bytes <= kInlineSize)
        return store;
    void* block = AsnPool::Take(bytes);
    capacity = static_cast<uint32_t>(bytes);
    return block;
}

// count is in bytes and contentLength in the unit of the kind: a BIT STRING of 10 bits comes with
// count 2 and contentLength 10. The extra 0 byte is counted in neither.
unsigned char* Asn::ReserveBytes(int count, int contentLength) {
    auto* bytes = static_cast<unsigned char*>(Reserve(static_cast<std::size_t>(count) + 1));
    bytes[count] = 0;
    value.bytes = bytes;
    length = contentLength;
    return bytes;
}

char* Asn::ReserveText(int count) {
    auto* text = static_cast<char*>(Reserve(static_cast<std::size_t>(count) + 1));
    text[count] = 0;
    value.text = text;
    length = count;
    return text;
}

wchar_t* Asn::ReserveWide(int count) {
    auto* text = static_cast<wchar_t*>(Reserve((static_cast<std::size_t>(count) + 1) * sizeof(wchar_t)));
    text[count] = 0;
    value.wide = text;
    length = count;
    return text;
}

// Expects a fresh value of the same kind as other. A null pointer in the source stays null, while
// an empty but stored content is copied as such, so the two remain distinct.
void Asn::CopyContent(const Asn& other) {
    switch (kind) {
    case ASN_OCTET_STRING:
    case ASN_OPEN_TYPE:
        if (other.value.bytes != nullptr)
            CopyInto(ReserveBytes(other.length, other.length), other.value.bytes, other.length);
        break;
    case ASN_BIT_STRING:
        if (other.value.bytes != nullptr) {
            // Rounds bits up to whole bytes: 8 bits give 1 byte, 10 bits give (10 + 7) / 8 = 2.
            int count = (other.length + 7) / 8;
            CopyInto(ReserveBytes(count, other.length), other.value.bytes, count);
        }
        break;
    case ASN_BMP_STRING:
        if (other.value.wide != nullptr)
            CopyInto(ReserveWide(other.length), other.value.wide, other.length);
        break;
    default:
        // Numbers and flags are held in the union itself and can be copied whole. A text pointer
        // cannot: both values would then own, and release, the same block.
        if (!IsText())
            value = other.value;
        else if (other.value.text != nullptr)
            CopyInto(ReserveText(other.length), other.value.text, other.length);
        length = other.length;
        break;
    }
}

// ---- building -------------------------------------------------------------

const AsnField* Asn::ComponentRecord(int index) const {
    // A firstField of 0 marks a type without components, and adding an index to it would land on
    // records of other types.
    if (type == nullptr || module == nullptr || type->firstField == 0 || index < 0)
        return nullptr;
    switch (type->kind) {
    case ASN_SEQUENCE:
    case ASN_CHOICE:
        // Extension additions follow the root components without a gap. With firstField 10, 3 root
        // components and 2 additions, indexes 0 to 4 give records 10 to 14, and 5 gives null.
        if (index >= type->rootCount + type->extensionCount)
            return nullptr;
        return module->Field(type->firstField + index);
    case ASN_SEQUENCE_OF:
    case ASN_SET_OF:
        // The elements share one record, so the index does not matter as long as it is not
        // negative.
        return module->Field(type->firstField);
    default:
        return nullptr;
    }
}

Asn& Asn::AddChild(int index) { return AddChild(index, ComponentRecord(index)); }

Asn& Asn::AddChild(int index, const AsnField* record) {
    // Returning the null value lets a chain of Adds run on without effect when the type has no
    // such component.
    if (IsNull() || record == nullptr)
        return AsnSentinel;
    // A reference is resolved to its type record, so the child can have components of its own; an
    // inline component leaves type null and takes its kind from the record.
    Asn* child = record->kind == ASN_TYPE_REF ? new Asn(*module, record->typeRef) : new Asn(*module, record);
    // The constructor for a type index leaves field null, and a SIZE given on the reference is
    // found only through this record.
    child->field = record;
    child->tag = index;
    LinkChild(child);
    return *child;
}

Asn& Asn::Add(int index) { return AddChild(index); }

// The child is returned and stays linked even when its Set refuses the content: a text added to an
// INTEGER component leaves a child with the number 0.
Asn& Asn::Add(int index, bool flag) { return AddSet(index, flag); }
Asn& Asn::Add(int index, int number) { return AddSet(index, number); }
Asn& Asn::Add(int index, unsigned int number) { return AddSet(index, number); }
Asn& Asn::Add(int index, unsigned short number) { return AddSet(index, number); }
Asn& Asn::Add(int index, const char* text) { return AddSet(index, text); }
Asn& Asn::Add(int index, const wchar_t* text) { return AddSet(index, text); }
Asn& Asn::Add(int index, OSBuf* buffer) { return AddSet(index, buffer); }

Asn& Asn::Add(int index, const unsigned char* bytes, int length) {
    Asn& child = AddChild(index);
    child.Set(bytes, length);
    return child;
}

// Elements all carry tag 0, so they are told apart by order, through Get(0, n) or Get with an
// unsigned position.
Asn& Asn::Append() { return AddChild(0); }
Asn& Asn::Append(bool flag) { return Add(0, flag); }
Asn& Asn::Append(int number) { return Add(0, number); }
Asn& Asn::Append(unsigned int number) { return Add(0, number); }
Asn& Asn::Append(unsigned short number) { return Add(0, number); }
Asn& Asn::Append(const char* text) { return Add(0, text); }
Asn& Asn::Append(const wchar_t* text) { return Add(0, text); }
Asn& Asn::Append(const unsigned char* bytes, int length) { return Add(0, bytes, length); }
Asn& Asn::Append(OSBuf* buffer) { return Add(0, buffer); }

Asn& Asn::Attach(Asn* child) {
    // The constraints of a component written inline (or the SIZE on a
    // reference) come from the component the value now fills.
    const AsnField* record = ComponentRecord(child->tag);
    // The caller must have set the tag, by which the record was looked up. A record of a different
    // inline kind is not taken over, and the value keeps the field it had.
    if (record != nullptr && (record->kind == ASN_TYPE_REF || record->kind == child->kind))
        child->field = record;
    LinkChild(child);
    return *child;
}

Asn& Asn::Add(int index, Asn& value, bool copy) {
    // Refusing the value itself keeps a node from becoming its own child, which would make walks
    // and release endless.
    if (IsNull() || value.IsNull() || &value == this)
        return AsnSentinel;
    if (copy) {
        Asn* child = new Asn(value);
        child->tag = index;
        return Attach(child);
    }
    // A node has a single link, so it can hang in one ring at a time. A copy has a link of its
    // own, which is why the test comes after that case.
    if (value.InList())
        return AsnSentinel;
    value.tag = index;
    // From here on the parent releases the value through operator delete, so it must have been
    // made with new.
    return Attach(&value);
}

Asn& Asn::Add(Asn& value, bool copy) { return Add(value.tag, value, copy); }

// ---- storing ----------------------------------------------------------------

bool Asn::Set(bool flag) {
    if (IsNull() || kind != ASN_BOOLEAN)
        return false;
    value.flag = flag;
    return true;
}

bool Asn::Set(int number) {
    if (IsNull() || !IsNumber())
        return false;
    value.number = number;
    return true;
}

// Numbers above the int range keep their bits: 4294967295 is stored as -1, and Unsigned() gives
// 4294967295 again.
bool Asn::Set(unsigned int number) { return Set(static_cast<int>(number)); }

bool Asn::Set(unsigned short number) { return Set(static_cast<int>(number)); }

bool Asn::Set(const char* text) {
    if (IsNull() || text == nullptr)
        return false;
    // The length ends at the first 0, so bytes that may contain 0 need the form with a count.
    int count = static_cast<int>(std::strlen(text));
    if (IsBytes()) {
        CopyInto(ReserveBytes(count, count), reinterpret_cast<const unsigned char*>(text), count);
        return true;
    }
    if (IsText()) {
        CopyInto(ReserveText(count), text, count);
        return true;
    }
    if (kind == ASN_BMP_STRING) {
        wchar_t* wide = ReserveWide(count);
        // The step through unsigned char prevents sign extension where char is signed: byte 0xE9
        // becomes 0x00E9.
        for (int i = 0; i < count; ++i)
            wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
        return true;
    }
    return false;
}

bool Asn::Set(const wchar_t* text) {
    if (IsNull() || text == nullptr || kind != ASN_BMP_STRING)
        return false;
    int count = static_cast<int>(std::wcslen(text));
    CopyInto(ReserveWide(count), text, count);
    return true;
}

bool Asn::Set(const unsigned char* bytes, int count) {
    // Null with a count of 0 is accepted and stores an empty content, whose pointer is not null. A
    // BIT STRING is refused, as its length is in bits.
    if (IsNull() || !IsBytes() || count < 0 || (bytes == nullptr && count > 0))
        return false;
    CopyInto(ReserveBytes(count, count), bytes, count);
    return true;
}

bool Asn::Set(OSBuf* buffer) {
    if (buffer == nullptr)
        return false;
    // The payload is copied, so the buffer remains the caller's.
    return Set(buffer->data, buffer->length);
}

// ---- reading ------------------------------------------------------------------

bool Asn::Contains(int index) const { return !Get(index).IsNull(); }

Asn& Asn::Get(int index) const { return Get(index, 0); }

Asn& Asn::Get(int index, int n) const {
    if (n < 0)
        return AsnSentinel;
    OSListIterator it(const_cast<OSLinkList*>(&children));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* child = static_cast<Asn*>(obj);
        // n goes down only on a matching tag, since && skips the right side otherwise. For tags 0,
        // 2, 2 and Get(2, 1), the first 2 takes n from 1 to 0 and the second is returned.
        if (child->tag == index && n-- == 0)
            return *child;
    }
    return AsnSentinel;
}

// The signedness of the argument selects between tag and position: with children tagged 3 and 5,
// Get(0u) returns the one tagged 3, while Get(0) finds nothing.
Asn& Asn::Get(unsigned n) const {
    OSListIterator it(const_cast<OSLinkList*>(&children));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        if (n-- == 0)
            return *static_cast<Asn*>(obj);
    }
    return AsnSentinel;
}

// The child keeps its tag, type and content, so it can be attached again with Add. Until then the
// caller has to free it.
Asn& Asn::Remove(int index) {
    Asn& child = Get(index);
    if (!child.IsNull())
        children.Remove(&child);
    return child;
}

Asn& Asn::Remove(unsigned n) {
    Asn& child = Get(n);
    if (!child.IsNull())
        children.Remove(&child);
    return child;
}

// The tag of the first child is checked against the table only when this value's type is a CHOICE;
// for other values it is returned as it is.
int Asn::Choice() const {
    Asn& first = Get(0u);
    if (first.IsNull())
        return -1;
    // An alternative unknown to the table is kept only to be sent on.
    if (type != nullptr && type->kind == ASN_CHOICE && ComponentRecord(first.tag) == nullptr)
        return -1;
    return first.tag;
}

int Asn::Count() const { return children.ListLength(); }

const char* Asn::TypeName() const {
    // The type's own name goes before that of the component the value fills, so a referenced type
    // is traced under its type name.
    if (type != nullptr)
        return type->name;
    if (field != nullptr)
        return field->name;
    return KindName(kind);
}

// ---- tracing --------------------------------------------------------------------

void Asn::GetString(char* buffer, std::size_t size) const {
    if (buffer == nullptr || size == 0)
        return;
    // Kinds without a text form, such as SEQUENCE or BIT STRING, leave this empty string, which
    // callers can append to a name as it is.
    buffer[0] = 0;
    std::size_t used = 0;
    switch (kind) {
    case ASN_BOOLEAN:
        AppendText(buffer, size, used, " (%s)", value.flag ? "true" : "false");
        return;
    case ASN_INTEGER:
    case ASN_ENUMERATED:
        AppendText(buffer, size, used, " (%d)", value.number);
        return;
    case ASN_OCTET_STRING:
    case ASN_OPEN_TYPE: {
        if (length <= 0 || value.bytes == nullptr)
            return;
        // Long contents are cut to their first 32 bytes, shown in hex and then as characters, with
        // a dot for what is not printable ASCII: bytes 41 00 give " (41 00 - A.)".
        int shown = length < 32 ? length : 32;
        AppendText(buffer, size, used, " (");
        for (int i = 0; i < shown; ++i)
            AppendText(buffer, size, used, "%02x ", value.bytes[i]);
        AppendText(buffer, size, used, "- ");
        for (int i = 0; i < shown; ++i) {
            unsigned char c = value.bytes[i];
            AppendText(buffer, size, used, "%c", c >= 32 && c < 127 ? static_cast<char>(c) : '.');
        }
        AppendText(buffer, size, used, ")");
        return;
    }
    case ASN_BMP_STRING: {
        std::string narrow;
        // Keeps the low byte of each character, so text beyond one byte is not shown as written:
        // 0x0141 appears as 'A' (0x41).
        for (int i = 0; i < length && value.wide != nullptr; ++i)
            narrow += static_cast<char>(value.wide[i] & 0xFF);
        AppendText(buffer, size, used, " (\"%s\")", narrow.c_str());
        return;
    }
    default:
        if (IsText())
            AppendText(buffer, size, used, " (\"%s\")", value.text != nullptr ? value.text : "");
        return;
    }
}

void Asn::Print(int indent) {
    if (Console == nullptr)
        return;
    Console->Print("%s%s", AsnIndent(indent), TypeName());
    PrintField(indent + 2);
}

void Asn::PrintChildren(int indent) {
    // A component written inline has no fields of its own to print.
    if (type != nullptr)
        PrintField(indent);
}

void Asn::PrintField(int indent) {
    if (Console == nullptr || type == nullptr || module == nullptr)
        return;
    // PrintField recurses through PrintChildren, so each level of nesting holds a buffer of this
    // size on the stack.
    char text[kTextSize];
    switch (type->kind) {
    case ASN_SEQUENCE:
    case ASN_SET:
        // Goes by the table and not by the children, so components appear in the order of the type
        // even if they were added in another.
        for (int i = 0; i < type->rootCount + type->extensionCount; ++i) {
            const AsnField* record = module->Field(type->firstField + i);
            if (record == nullptr)
                break;
            Asn& child = Get(i);
            if (child.IsNull()) {
                // Only a required root component is reported as missing; an absent extension
                // addition is normal, as the sender may not know it.
                if (!record->optional && i < type->rootCount)
                    Console->Print("%s<Missing> %s", AsnIndent(indent), record->name);
                continue;
            }
            child.GetString(text, sizeof text);
            Console->Print("%s%s%s", AsnIndent(indent), record->name, text);
            child.PrintChildren(indent + 2);
        }
        return;
    case ASN_SEQUENCE_OF:
    case ASN_SET_OF: {
        int position = 0;
        OSListIterator it(&children);
        // Walks the ring once, where a Get for each position would start from the first child
        // every time.
        for (OSListObj* obj; (obj = it.Next()) != nullptr; ++position) {
            auto* child = static_cast<Asn*>(obj);
            child->GetString(text, sizeof text);
            Console->Print("%s[%d] %s", AsnIndent(indent), position, text);
            child->PrintChildren(indent + 2);
        }
        return;
    }
    case ASN_CHOICE: {
        Asn& child = Get(0u);
        const AsnField* record = child.IsNull() ? nullptr : ComponentRecord(child.tag);
        // A child whose tag has no record still has its content shown, with the tag in place of a
        // name.
        if (record == nullptr && !child.IsNull()) {
            child.GetString(text, sizeof text);
            Console->Print("%s<Unknown alternative %d>%s", AsnIndent(indent), child.tag, text);
            return;
        }
        if (record == nullptr) {
            Console->Print("%s<Missing>", AsnIndent(indent));
            return;
        }
        child.GetString(text, sizeof text);
        Console->Print("%s%s%s", AsnIndent(indent), record->name, text);
        child.PrintChildren(indent + 2);
        return;
    }
    // Simple types have no components; their value is already in the line the parent printed
    // through GetString.
    default:
        return;
    }
}
