#pragma once
// Partner links that log what the call records tell them: one station
// following this one (server side) and the link to the station this one is
// the partner of (client side). Each line names the link's tag.

#include "app/PartnerClientLink.h"
#include "app/PartnerServerLink.h"
#include "kernel/OSLink.h"

#include <string>

class RecordingServerLink : public OSListObj, public PartnerServerLink {
public:
    explicit RecordingServerLink(std::string tag) : tag(std::move(tag)) {}
    void SendOutRelease(CallRecord* record, int reason) override;
    std::string tag;
};

class RecordingClientLink : public PartnerClientLink {
public:
    ~RecordingClientLink() override;
    void SetKeepAliveTime(int seconds) override;
    void NewCall(CallRecord* record) override;
    void DelCall(CallRecord* record) override;
    void Release(CallRecord* record, int reason) override;
    void MCIDRequest(CallRecord* record) override;
};
