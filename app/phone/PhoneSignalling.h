#pragma once
// PhoneSignalling: the signalling side that the program's call-control
// thread makes: the station's own (StationSignalling: the call listener,
// the gatekeeper client and the partner-link listener, or the partner
// client and the call-server search) and the program's busy-lamp store.
//
// Every operation runs on the call-control thread, which owns the object;
// the object owns the store and the busy-lamp feed that fills it between
// MakeBlf and RemoveBlf.

#include "app/call/Blf.h"
#include "app/phone/BlfFeed.h"
#include "app/partner/StationSignalling.h"

#include <memory>

class PhoneSignalling : public StationSignalling {
public:
    void MakeBlf() override;
    void RemoveBlf() override;

private:
    std::unique_ptr<Blf> blf_;
    std::unique_ptr<BlfFeed> feed_;
};
