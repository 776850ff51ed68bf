#pragma once
// The maker's transfer status of a call: its mode, conference, master, cost
// centre, on whose behalf, direction, trunk and the remote party's name,
// number and dialled digits. A ServiceArg of the type of the same name in
// the maker's module; a value of the call-control thread, owned by whoever
// made it.

#include "h323/ServiceArg.h"

class OSBuf;

class TransferStatusArg : public ServiceArg {
public:
    explicit TransferStatusArg(OSBuf* encoded);
    TransferStatusArg(int mode, const char* confId, const char* confMaster, const char* costCentre,
                      const char* onBehalfOf, bool out, const char* trunk, const char* name, const char* num,
                      const char* remote, const char* dialled);
};
