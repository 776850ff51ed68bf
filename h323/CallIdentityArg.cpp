/*
 * Builds four small arguments of the ZV module, each from an encoded buffer or from a single value
 * stored in its one field.
 */
#include "h323/CallIdentityArg.h"

#include "h323/tables/ZV_module.h"

CallIdentityArg::CallIdentityArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_CallIdentityArg, encoded) {}

// The text goes through AddGuid rather than Add, unlike the plain values of the other arguments.
CallIdentityArg::CallIdentityArg(const char* guidText) : ServiceArg(ZV_module, ZV_CallIdentityArg) {
    AddGuid(*this, ZV::CallIdentityArg::callId, guidText);
}

CallPriorityArg::CallPriorityArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_CallPriorityArg, encoded) {}

CallPriorityArg::CallPriorityArg(int priority) : ServiceArg(ZV_module, ZV_CallPriorityArg) {
    Add(ZV::CallPriorityArg::priority, priority);
}

CallClassArg::CallClassArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_CallClassArg, encoded) {}

CallClassArg::CallClassArg(int callClass) : ServiceArg(ZV_module, ZV_CallClassArg) {
    // The field name ends in an underscore because class is a C++ keyword.
    Add(ZV::CallClassArg::class_, callClass);
}

MuteArg::MuteArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_MuteArg, encoded) {}

MuteArg::MuteArg(bool mute) : ServiceArg(ZV_module, ZV_MuteArg) { Add(ZV::MuteArg::mute, mute); }
