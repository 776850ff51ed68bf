/*
 * Builds the extended service CHOICE with one alternative chosen, with or without content, or
 * decodes a received one.
 */
#include "h323/ExtendedServiceArg.h"

#include "h323/tables/ZV_module.h"

ExtendedServiceArg::ExtendedServiceArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_ExtendedServiceArg, encoded) {}

ExtendedServiceArg::ExtendedServiceArg(int alternative, Asn* value) : ServiceArg(ZV_module, ZV_ExtendedServiceArg) {
    if (value != nullptr)
        Add(alternative, *value, false);
    else
        Add(alternative);
}
