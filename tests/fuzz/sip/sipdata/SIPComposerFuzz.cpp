// The composer takes names, numbers, identifiers and free texts from peers
// and the directory, so no value may add a header or an SDP line: the input
// is cut into the fields of a NOTIFY and of an SDP offer. A message formed of
// them holds no header but those composed, each once, before and after it
// goes out and is read again, and is refused whenever a field holds a CR, LF
// or NUL; an
// offer has the lines of an offer made of harmless values, each ended by CR
// LF, and is refused on the same values.

#include "kernel/KernelCfg.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/siptransaction/SIPDialog.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kFields = 12;

bool Breaks(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::string WithoutLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

std::map<int, int> Kinds(SIPMessage& m) {
    std::map<int, int> kinds;
    OSListIterator it(&m.headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        ++kinds[static_cast<SIPMsgHdr*>(o)->kind];
    return kinds;
}

void ComposeNotify(const std::vector<std::string>& f) {
    SIPMessageTemplate t(SIP_REQUEST, f[0].size() % 2 == 0 ? SIP_UDP : SIP_TCP);
    t.AddLine(SIP_NOTIFY)->SetURI("sip:201@10.0.0.1");
    t.AddLine(HDR_Via)->SetURI("10.0.0.9:5060");
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetDisplayName(SIPData(f[0]));
    from->SetURI(SIPData("sip:" + f[1] + "@10.0.0.9"));
    from->SetBoolVal(true);
    SIPMessageLine* to = t.AddLine(HDR_To);
    to->SetURI(SIPData(f[2]));
    to->SetBoolVal(!f[11].empty());
    to->SetRandStr(SIPData(f[11]));
    t.AddLine(HDR_Call_ID)->SetRandStr(SIPData(f[3]));
    t.AddLine(HDR_CSeq)->SetValue(static_cast<int>(f[3].size()));
    t.AddLine(HDR_Event)->SetRandStr(SIPData(f[4]));
    t.AddLine(HDR_P_Access_Network_Info)->SetRandStr(SIPData(f[5]));
    SIPMessageLine* contact = t.AddLine(HDR_Contact);
    contact->SetURI("sip:9@10.0.0.9");
    contact->SetRandStr(SIPData(f[6]));
    SIPMessageLine* referTo = t.AddLine(HDR_Refer_To);
    referTo->SetURI("sip:7@10.0.0.9");
    referTo->SetURIParamStr(SIPData(f[7]));
    t.AddLine(HDR_Content_Length);
    const std::map<int, int> composed = {{HDR_Via, 1},   {HDR_From, 1},  {HDR_To, 1},
                                         {HDR_Call_ID, 1}, {HDR_CSeq, 1},  {HDR_Event, 1},
                                         {HDR_P_Access_Network_Info, 1}, {HDR_Contact, 1},
                                         {HDR_Refer_To, 1}, {HDR_Content_Length, 1}};

    bool refused = false;
    for (size_t i : {0, 1, 2, 3, 4, 5, 7, 11})
        refused = refused || Breaks(f[i]);
    refused = refused || Breaks(WithoutLineEnd(f[6]));
    std::unique_ptr<SIPMessage> m(t.FormSIPMessage());
    if (refused)
        Require(m == nullptr);
    if (m == nullptr)
        return;
    // A header whose value came out empty may be left out; none comes in.
    std::map<int, int> kinds = Kinds(*m);
    for (const auto& [kind, count] : kinds)
        Require(composed.count(kind) == 1 && count == 1);
    SIPData wire;
    Require(m->Render(wire));
    std::unique_ptr<SIPMessage> again(SIPMessage::Parse(wire));
    Require(again != nullptr);
    Require(Kinds(*again) == kinds);
}

int CRLFs(const SIPData& text) {
    int n = 0;
    const std::string& s = text.str();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            Require(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
            ++n;
            ++i;
        }
    }
    return n;
}

bool Offer(const std::vector<std::string>& f, SIPData* body) {
    SIPDialog dialog;
    auto* call = new SIPCall();
    dialog.SetAEnd(call);
    call->mediaAddr = SIPData(f[8]);
    call->mediaPort = SIPData(f[9]);
    call->natAddr = SIPData(f[10]);
    call->natMode = f[10].empty() ? DbSystem::NATNone : DbSystem::NATStun;
    call->sendRecv = true;
    call->localV150Cap = std::make_unique<SIPV150Cap>();
    call->localV150Cap->telephoneEvents = SIPData(f[4]);
    call->localV150Cap->modulationText = SIPData(f[5]);
    call->localV150Cap->asCapability = f[9].size() % 2 == 1;
    OSIndirectList caps(1);
    caps.Append(new SIPCap(8, 1, 20));
    caps.Append(new SIPCap(0, 3, 20));
    SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
    bool formed = t.FormSDPMsgBody(&dialog, nullptr, &caps, 0, false);
    *body = t.body;
    return formed;
}

void ComposeOffer(const std::vector<std::string>& f) {
    SIPData body;
    const bool formed = Offer(f, &body);
    const bool refused = Breaks(f[4]) || Breaks(f[5]) || Breaks(f[8]) || Breaks(f[9]) || Breaks(f[10]);
    Require(formed == !refused);
    if (!formed) {
        Require(body.empty());
        return;
    }
    std::vector<std::string> harmless = f;
    for (size_t i : {4, 5, 8, 9, 10})
        harmless[i] = f[i].empty() ? "" : "x";
    if (f[9].size() % 2 == 1)
        harmless[9] = "xxx";
    else if (!f[9].empty())
        harmless[9] = "xx";
    SIPData plain;
    Require(Offer(harmless, &plain));
    Require(CRLFs(body) == CRLFs(plain));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    DiscardingConsole::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    std::vector<std::string> fields(kFields);
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x01 && n + 1 < kFields)
            ++n;
        else
            fields[n] += static_cast<char>(data[i]);
    }
    ComposeNotify(fields);
    ComposeOffer(fields);
    return 0;
}
