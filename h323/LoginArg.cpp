/*
 * Builds, decodes and prints the login argument on top of ServiceArg.
 */
#include "h323/LoginArg.h"

#include "h323/tables/ZV_module.h"

LoginArg::LoginArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_LoginArg, encoded) {}

LoginArg::LoginArg(const char* number, const char* code) : ServiceArg(ZV_module, ZV_LoginArg) {
    Add(ZV::LoginArg::number, TextOf(number));
    Add(ZV::LoginArg::code, TextOf(code));
}

void LoginArg::Print(int indent) {
    // The mask goes into a copy, so the argument itself keeps the real code.
    Asn shown(static_cast<const Asn&>(*this));
    shown.Get(ZV::LoginArg::code).Set(kMask);
    shown.Print(indent);
}
