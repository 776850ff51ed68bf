/*
 * Builds the argument either from encoded data, which the base class takes before both numbers are
 * fetched into members, or from two numbers, stored and then added as elements.
 */
#include "h323/WrapUpDoneArg.h"

#include "h323/tables/ZV_module.h"

WrapUpDoneArg::WrapUpDoneArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_WrapUpDoneArg, encoded) {
    reason = Get(ZV::WrapUpDoneArg::reason).Number();
    extendDuration = Get(ZV::WrapUpDoneArg::extendDuration).Number();
}

WrapUpDoneArg::WrapUpDoneArg(int reason, int extendDuration)
    : ServiceArg(ZV_module, ZV_WrapUpDoneArg), reason(reason), extendDuration(extendDuration) {
    Add(ZV::WrapUpDoneArg::reason, reason);
    if (extendDuration != 0)
        Add(ZV::WrapUpDoneArg::extendDuration, extendDuration);
}
