#pragma once
// SIPStackServices: what the message parser needs of the SIP stack object,
// which is built after the message layer: answering a bad request through the
// stack, and sending the parser's own answer texts through the stack's
// transport. The stack installs its implementation when it starts; until
// then the parser answers nothing. Call-control thread; the installer owns
// the object and uninstalls it before deleting it.

#include "sip/SIPData.h"
#include "sip/SIPTables.h"

class SIPMessage;

class SIPStackServices {
public:
    virtual ~SIPStackServices();
    // Answers a received request with the error code stored in it; the
    // caller keeps the request.
    virtual void FormErrorResponse(SIPMessage* request) = 0;
    // Sends a ready text to host and port; 0 on success.
    virtual int SendMessage(const SIPData& text, const SIPData& host, const SIPData& port,
                            SIPTransportType transport) = 0;

    // The installed services, or null.
    static SIPStackServices* Installed();
    static void Install(SIPStackServices* services);
};
