#include "sip/sipdata/SIPMBSessionDesc.h"

#include "common/DottedIPv4.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMBTimeDesc.h"

#include <cstring>

const char* const SIPMBSectionLetters[4] = {"vosiuepcb", "tr", "zka", "micbka"};

namespace {

// The lines of one description of each kind while Parse reads them. The
// lists own what they hold, so a reading that stops early frees the rest.
struct Collector {
    OSIndirectList preTime{1};
    OSIndirectList time{1};
    OSIndirectList preMedia{1};
    OSIndirectList media{1};
    // The section index of the last line taken in the section; -1: none yet.
    int lastPreMedia = -1;
    int lastMedia = -1;
    // A description of the kind was completed and handed on.
    bool timeClosed = false;
    bool mediaClosed = false;

    bool TimeTaken() const { return time.count > 0 || timeClosed; }
    bool MediaTaken() const { return media.count > 0 || mediaClosed; }
    bool PreMediaTaken() const { return lastPreMedia >= 0; }
};

bool In(SIPMBSection section, char c) {
    int pos;
    return SIPMBSessionDesc::WithinArray(SIPMBSectionLetters[section], c, &pos);
}

// The section a line of type c belongs to at this point of the reading;
// false when no section admits it. Where a letter fits two sections the
// earlier one wins ("k" and "a" are session lines until a media line).
bool SectionOf(const Collector& in, char c, SIPMBSection* section) {
    int first = mbpretime;
    int last = in.TimeTaken() ? mbmedia : mbtime;
    if (in.MediaTaken())
        first = mbmedia;
    else if (in.PreMediaTaken())
        first = mbpremedia;
    else if (in.TimeTaken())
        first = mbtime;
    for (int i = first; i <= last; ++i) {
        if (In(static_cast<SIPMBSection>(i), c)) {
            *section = static_cast<SIPMBSection>(i);
            return true;
        }
    }
    return false;
}

// What becomes of the next line of a reading.
enum class Step { Reject, Take, CloseTimeThenTake, CloseMediaThenTake };

// Places a line of type c in its section, or rejects it for its order.
Step Admit(Collector& in, char c, SIPMBSection* section) {
    if (!SectionOf(in, c, section))
        return Step::Reject;
    int pos = -1;
    SIPMBSessionDesc::WithinArray(SIPMBSectionLetters[*section], c, &pos);
    switch (*section) {
    case mbtime:
        // A time description begins with its "t=" line.
        if (!in.TimeTaken() && c != 't')
            return Step::Reject;
        return (c == 't' && in.time.count > 0) ? Step::CloseTimeThenTake : Step::Take;
    case mbpremedia:
        // Any "z=", at most one "k=", then any "a=".
        if (pos < in.lastPreMedia || (pos == in.lastPreMedia && c == 'k'))
            return Step::Reject;
        in.lastPreMedia = pos;
        return Step::Take;
    case mbmedia:
        // A media description begins with its "m=" line; its other lines
        // keep their order, and only "a=" may repeat.
        if (c == 'm') {
            in.lastMedia = 0;
            return in.media.count > 0 ? Step::CloseMediaThenTake : Step::Take;
        }
        if (!in.MediaTaken() || pos < in.lastMedia || (pos == in.lastMedia && c != 'a'))
            return Step::Reject;
        in.lastMedia = pos;
        return Step::Take;
    case mbpretime:
    default:
        return Step::Take;
    }
}

}  // namespace

bool SIPMBSessionDesc::WithinArray(const char* set, char c, int* pos) {
    const char* at = (set == nullptr || c == '\0') ? nullptr : std::strchr(set, c);
    if (pos != nullptr)
        *pos = at == nullptr ? -1 : static_cast<int>(at - set);
    return at != nullptr;
}

bool SIPMBSessionDesc::Parse(OSIndirectList* lines, bool tokenised) {
    Collector in;
    auto closeTime = [&] {
        auto* desc = new SIPMBTimeDesc();
        desc->Parse(&in.time, tokenised);
        timeDescs.Append(desc);
        in.timeClosed = true;
    };
    auto closeMedia = [&] {
        auto* desc = new SIPMBMediaDesc();
        desc->Parse(&in.media, tokenised);
        mediaDescs.Append(desc);
        in.mediaClosed = true;
    };
    bool rejected = false;
    while (SIPMBParameter* line = SIPMBParameter::TakeFirst(lines)) {
        SIPMBSection section = mbpretime;
        Step step = Admit(in, line->Type(), &section);
        if (step == Step::Reject) {
            delete line;
            rejected = true;
            break;
        }
        if (step == Step::CloseTimeThenTake)
            closeTime();
        else if (step == Step::CloseMediaThenTake)
            closeMedia();
        OSIndirectList* into[] = {&in.preTime, &in.time, &in.preMedia, &in.media};
        line->AppendTo(*into[section]);
    }
    bool result = !rejected || in.time.count > 0 || in.media.count > 0;
    SIPMBParameter::MoveLines(&in.preTime, preTimeLines, tokenised);
    if (in.time.count > 0)
        closeTime();
    SIPMBParameter::MoveLines(&in.preMedia, preMediaLines, tokenised);
    if (in.media.count > 0)
        closeMedia();
    SetRemoteAddresses();
    return result;
}

// Each media description is reached at its own connection address, or at
// the session's.
void SIPMBSessionDesc::SetRemoteAddresses() {
    SIPMBParameter* session = SIPMBParameter::FirstOfType(preTimeLines, 'c');
    OSListIterator it(&mediaDescs);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* desc = static_cast<SIPMBMediaDesc*>(o);
        SIPMBParameter* own = SIPMBParameter::FirstOfType(desc->lines, 'c');
        desc->remAddr = ReadAddress(own != nullptr ? own : session, &desc->remAddrText);
    }
}

void SIPMBSessionDesc::Render(SIPData& out) const {
    SIPMBParameter::RenderLines(preTimeLines, out);
    OSListIterator times(const_cast<OSIndirectList*>(&timeDescs));
    for (OSListObj* o; (o = times.Next()) != nullptr;)
        static_cast<SIPMBTimeDesc*>(o)->Render(out);
    SIPMBParameter::RenderLines(preMediaLines, out);
    OSListIterator media(const_cast<OSIndirectList*>(&mediaDescs));
    for (OSListObj* o; (o = media.Next()) != nullptr;)
        static_cast<SIPMBMediaDesc*>(o)->Render(out);
}

SIPMBMediaDesc* SIPMBSessionDesc::FirstMediaDesc(SIPMBMediaDesc::TransProto proto) const {
    OSListIterator it(const_cast<OSIndirectList*>(&mediaDescs));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* desc = static_cast<SIPMBMediaDesc*>(o);
        if (proto == SIPMBMediaDesc::TP_NONE || desc->transProto == proto)
            return desc;
    }
    return nullptr;
}

SIPMBParameter* SIPMBSessionDesc::GetMBParameter(SIPMBSection section, char type,
                                                 SIPMBMediaDesc::TransProto proto) const {
    switch (section) {
    case mbtime: {
        auto* first = static_cast<SIPMBTimeDesc*>(timeDescs.FirstObject());
        return first == nullptr ? nullptr : SIPMBParameter::FirstOfType(first->lines, type);
    }
    case mbpremedia:
        return SIPMBParameter::FirstOfType(preMediaLines, type);
    case mbmedia: {
        SIPMBMediaDesc* desc = FirstMediaDesc(proto);
        return desc == nullptr ? nullptr : SIPMBParameter::FirstOfType(desc->lines, type);
    }
    case mbpretime:
    default:
        return SIPMBParameter::FirstOfType(preTimeLines, type);
    }
}

SIPMBMediaDesc* SIPMBSessionDesc::GetMBMediaDesc(SIPMBMediaDesc::TransProto proto, const char* media) const {
    if (media == nullptr)
        return nullptr;
    OSListIterator it(const_cast<OSIndirectList*>(&mediaDescs));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* desc = static_cast<SIPMBMediaDesc*>(o);
        SIPMBParameter* line = desc->MediaLine();
        if (desc->transProto == proto && line != nullptr && line->Field(SIPMBParameter::M_MEDIA) == media)
            return desc;
    }
    return nullptr;
}

uint32_t SIPMBSessionDesc::ReadAddress(const SIPMBParameter* connection, SIPData* text) {
    if (connection == nullptr)
        return 0;
    const SIPData& address = connection->Field(SIPMBParameter::C_ADDRESS);
    if (text != nullptr)
        *text = address;
    // Only the plain dotted form: no TTL suffix, no short or hexadecimal
    // forms, nothing after a NUL byte.
    uint32_t host = 0;
    if (!ReadDottedIPv4(address.str(), &host))
        return 0;
    // Audio is never sent to the broadcast address.
    return host == 0xFFFFFFFFu ? 0 : host;
}

uint32_t SIPMBSessionDesc::GetRemAddr(SIPMBMediaDesc::TransProto proto, SIPData* text) const {
    SIPMBParameter* connection = GetMBParameter(mbmedia, 'c', proto);
    if (connection == nullptr)
        connection = GetMBParameter(mbpretime, 'c', proto);
    return ReadAddress(connection, text);
}

void SIPMBSessionDesc::SetRemAddr(const SIPData& addr) {
    SIPMBParameter* connection = GetMBParameter(mbmedia, 'c', SIPMBMediaDesc::TP_NONE);
    if (connection == nullptr)
        connection = GetMBParameter(mbpretime, 'c', SIPMBMediaDesc::TP_NONE);
    if (connection == nullptr)
        return;
    connection->SetField(SIPMBParameter::C_ADDRESS, addr);
    connection->value = connection->Field(SIPMBParameter::C_NET_TYPE) + " " +
                        connection->Field(SIPMBParameter::C_ADDR_TYPE) + " " + addr;
    // As a line reads when it is parsed: without blanks at either end.
    connection->value.RemoveBlanks();
}

uint16_t SIPMBSessionDesc::GetMediaPort(SIPMBMediaDesc::TransProto proto) const {
    SIPMBParameter* line = GetMBParameter(mbmedia, 'm', proto);
    return line == nullptr ? 0 : SIPMBMediaDesc::ReadPort(line->Field(SIPMBParameter::M_PORT));
}

uint16_t SIPMBSessionDesc::GetControlPort(SIPMBMediaDesc::TransProto proto) const {
    SIPMBParameter* line = GetMBParameter(mbmedia, 'm', proto);
    return line == nullptr ? 0 : static_cast<uint16_t>(GetMediaPort(proto) + 1);
}

void SIPMBSessionDesc::SetMediaPort(uint16_t port, SIPMBMediaDesc::TransProto proto) {
    SIPMBParameter* line = GetMBParameter(mbmedia, 'm', proto);
    if (line == nullptr)
        return;
    SIPData number(static_cast<int>(port));
    line->SetField(SIPMBParameter::M_PORT, number);
    SIPData value =
        line->Field(SIPMBParameter::M_MEDIA) + " " + number + " " + line->Field(SIPMBParameter::M_TRANSPORT);
    for (int i = 0; i < line->FormatCount(); ++i) {
        if (!line->Format(i).empty())
            value += SIPData(" ") + line->Format(i);
    }
    line->value = value.RemoveBlanks();
}

SIPMBMediaDesc* SIPMBSessionDesc::GetCaps(uint16_t* out, SIPMBMediaDesc::TransProto proto, const char* media) const {
    SIPMBMediaDesc* desc = GetMBMediaDesc(proto, media);
    if (desc != nullptr && out != nullptr)
        desc->CopyPayloads(out);
    return desc;
}
