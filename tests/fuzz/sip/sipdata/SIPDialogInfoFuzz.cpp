// Dialog-info documents arrive in NOTIFYs from the network, so the XML
// reader must take anything. Whatever parses answers the pickup queries
// (and the input itself read as a query), renders to a document that
// parses again, and renders the same a second time.

#include "kernel/KernelCfg.h"
#include "sip/sipdata/SIPXMLDoc.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const char* const kQueries[] = {
    "element:dialog-info,element:dialog,attr:call-id",
    "element:dialog-info,element:dialog,attr:local-tag",
    "element:dialog-info,element:dialog,attr:remote-tag",
    "element:dialog-info,element:dialog,element:remote,element:target,attr:uri",
    "element:dialog-info,element:dialog,pos:all",
    "element:x,pos:1,id:1,attr:x,pos:all,value:,pos:-1",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    SIPData input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    SIPXMLDoc doc(XD_DIALOG_INFO);
    doc.text = input;
    if (!doc.Parse()) {
        Require(doc.roots.count == 0);
        return 0;
    }
    Require(doc.roots.count == 1);
    for (const char* query : kQueries) {
        OSIndirectList out;
        (void)doc.GetInfo(SIPData(query), &out);
    }
    OSIndirectList out;
    (void)doc.GetInfo(input, &out);
    doc.Render();
    SIPXMLDoc again(XD_DIALOG_INFO);
    again.text = doc.text;
    Require(again.Parse());
    again.Render();
    if (again.text != doc.text)
        std::fprintf(stderr, "first:\n%s\nsecond:\n%s\n", doc.text.c_str(), again.text.c_str());
    Require(again.text == doc.text);
    return 0;
}
