/*
 * Builds the transfer status either by decoding a received buffer or by filling in every component
 * from plain values; the base class does the decoding and later encoding.
 */
#include "h323/TransferStatusArg.h"

#include "h323/tables/ZV_module.h"

TransferStatusArg::TransferStatusArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_TransferStatusArg, encoded) {}

TransferStatusArg::TransferStatusArg(int mode, const char* confId, const char* confMaster, const char* costCentre,
                                     const char* onBehalfOf, bool out, const char* trunk, const char* name,
                                     const char* num, const char* remote, const char* dialled)
    : ServiceArg(ZV_module, ZV_TransferStatusArg) {
    using Status = ZV::TransferStatusArg;
    Add(Status::mode, mode);
    // The texts pass through TextOf, so a null one is still added, as an empty string, and the
    // receiver cannot tell null from empty.
    Add(Status::confId, TextOf(confId));
    Add(Status::confMaster, TextOf(confMaster));
    Add(Status::costCentre, TextOf(costCentre));
    Add(Status::onBehalfOf, TextOf(onBehalfOf));
    Add(Status::out, out);
    Add(Status::trunk, TextOf(trunk));
    Add(Status::name, TextOf(name));
    Add(Status::num, TextOf(num));
    Add(Status::remote, TextOf(remote));
    Add(Status::dialled, TextOf(dialled));
}
