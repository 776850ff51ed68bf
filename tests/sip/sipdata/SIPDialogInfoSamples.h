#pragma once
// Dialog-info documents shared by the XML tests, the xmllint check and the
// fuzz seeds: a pickup NOTIFY as a PBX sends it, indented, and the park
// document the notifier builds, with texts that need the XML escapes.

#include "sip/sipdata/SIPXMLDoc.h"

inline const char kPickupNotify[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"3\" state=\"full\"\r\n"
    " entity=\"sip:201@pbx.example.com\">\r\n"
    "  <dialog id=\"as7d900as8\" call-id=\"a84b4c76e66710@pbx.example.com\" local-tag=\"1928301774\"\r\n"
    "   remote-tag=\"456248\" direction=\"recipient\">\r\n"
    "    <state>early</state>\r\n"
    "    <local>\r\n"
    "      <identity display=\"Anna Berg\">sip:201@pbx.example.com</identity>\r\n"
    "      <target uri=\"sip:201@192.168.10.21\"/>\r\n"
    "    </local>\r\n"
    "    <remote>\r\n"
    "      <identity>sip:305@pbx.example.com</identity>\r\n"
    "      <target uri=\"sip:305@192.168.10.30:5060;transport=udp\"/>\r\n"
    "    </remote>\r\n"
    "  </dialog>\r\n"
    "</dialog-info>\r\n";

inline void BuildParkDocument(SIPXMLDoc& doc) {
    SIPXMLElement* info = doc.AddElement(XE_DIALOG_INFO);
    info->AddAttr(XA_XMLNS, "urn:ietf:params:xml:ns:dialog-info");
    info->AddAttr(XA_VERSION, 0);
    info->AddAttr(XA_STATE, XAV_FULL);
    info->AddAttr(XA_ENTITY, "sip:park1@pbx.example.com");
    SIPXMLElement* dialog = info->AddElement(XE_DIALOG);
    dialog->AddAttr(XA_ID, "d1");
    dialog->AddAttr(XA_CALL_ID, SIPData("c1@h"));
    dialog->AddAttr(XA_LOCAL_TAG, "lt1");
    dialog->AddAttr(XA_REMOTE_TAG, "rt1");
    dialog->AddAttr(XA_DIRECTION, XAV_INITIATOR);
    dialog->AddElement(XE_STATE, XEV_CONFIRMED);
    dialog->AddElement(XE_DURATION, 42);
    SIPXMLElement* local = dialog->AddElement(XE_LOCAL);
    local->AddElement(XE_IDENTITY, "sip:201@pbx.example.com")->AddAttr(XA_DISPLAY, "Anna & Bob <Sales> \"1\" '2'");
    local->AddElement(XE_TARGET)->AddAttr(XA_URI, "sip:201@10.0.0.1?a=1&b=2");
    dialog->AddElement(XE_REMOTE);
}
