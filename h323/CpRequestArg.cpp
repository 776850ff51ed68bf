/*
 * Builds the H.450.5 park request, the parked call's set-up and the results of both. The set-up
 * classes derive from the request classes and pass their own type number to protected
 * constructors, which do the work for either type. Received encodings take the same route, down to
 * the decoding constructor of ServiceArg. Since one body fills two types, their component indices
 * have to agree.
 */
#include "h323/CpRequestArg.h"

#include "h323/tables/H4505_module.h"

namespace {

// A park request and a park set-up share their components, as do their results.
using Request = H4505::CpRequestArg;
using Result = H4505::CpRequestRes;
// The shared constructor uses the indices of Request for a CpSetupArg too. If the position had
// another index there, it would land in the wrong component, so a mismatch stops the build.
static_assert(Request::parkedToPosition == H4505::CpSetupArg::parkedToPosition, "park set-up differs");
// The same condition for the results, where the shared constructor uses the indices of Result.
static_assert(Result::parkCondition == H4505::CpSetupRes::parkCondition, "park set-up result differs");

}  // namespace

CpRequestArg::CpRequestArg(OSBuf* encoded) : CpRequestArg(H4505_CpRequestArg, encoded) {}

// The type number decides which type of the module the encoding is decoded as; derived classes
// pass their own.
CpRequestArg::CpRequestArg(int type, OSBuf* encoded) : ServiceArg(H4505_module, type, encoded) {}

CpRequestArg::CpRequestArg(const char* parkingDigits, const wchar_t* parkingName, const char* parkedDigits,
                           const wchar_t* parkedName, const char* parkedToDigits, const wchar_t* parkedToName,
                           int parkedToPosition)
    : CpRequestArg(H4505_CpRequestArg, parkingDigits, parkingName, parkedDigits, parkedName, parkedToDigits,
                   parkedToName, parkedToPosition) {}

// Fills a park request or a park set-up, depending on the type number. A null text merely leaves
// its alias out of the address.
CpRequestArg::CpRequestArg(int type, const char* parkingDigits, const wchar_t* parkingName, const char* parkedDigits,
                           const wchar_t* parkedName, const char* parkedToDigits, const wchar_t* parkedToName,
                           int parkedToPosition)
    : ServiceArg(H4505_module, type) {
    AddAddress(*this, Request::parkingNumber, parkingDigits, parkingName, AliasOrder::idFirst);
    AddAddress(*this, Request::parkedNumber, parkedDigits, parkedName, AliasOrder::idFirst);
    AddAddress(*this, Request::parkedToNumber, parkedToDigits, parkedToName, AliasOrder::idFirst);
    // Position 0 is a real value and is sent; -1 leaves the component out.
    if (parkedToPosition >= 0)
        Add(Request::parkedToPosition, parkedToPosition);
}

CpSetupArg::CpSetupArg(OSBuf* encoded) : CpRequestArg(H4505_CpSetupArg, encoded) {}

CpSetupArg::CpSetupArg(const char* parkingDigits, const wchar_t* parkingName, const char* parkedDigits,
                       const wchar_t* parkedName, const char* parkedToDigits, const wchar_t* parkedToName,
                       int parkedToPosition)
    : CpRequestArg(H4505_CpSetupArg, parkingDigits, parkingName, parkedDigits, parkedName, parkedToDigits, parkedToName,
                   parkedToPosition) {}

CpRequestRes::CpRequestRes(OSBuf* encoded) : CpRequestRes(H4505_CpRequestRes, encoded) {}

CpRequestRes::CpRequestRes(int type, OSBuf* encoded) : ServiceArg(H4505_module, type, encoded) {}

CpRequestRes::CpRequestRes(const char* parkedToDigits, const wchar_t* parkedToName, int condition, int parkedToPosition)
    : CpRequestRes(H4505_CpRequestRes, parkedToDigits, parkedToName, condition, parkedToPosition) {}

// Fills either result type. The address and the condition are put in whatever the arguments are;
// the position depends on its sign, as in the request.
CpRequestRes::CpRequestRes(int type, const char* parkedToDigits, const wchar_t* parkedToName, int condition,
                           int parkedToPosition)
    : ServiceArg(H4505_module, type) {
    AddAddress(*this, Result::parkedToNumber, parkedToDigits, parkedToName, AliasOrder::idFirst);
    if (parkedToPosition >= 0)
        Add(Result::parkedToPosition, parkedToPosition);
    Add(Result::parkCondition, condition);
}

CpSetupRes::CpSetupRes(OSBuf* encoded) : CpRequestRes(H4505_CpSetupRes, encoded) {}

CpSetupRes::CpSetupRes(const char* parkedToDigits, const wchar_t* parkedToName, int condition, int parkedToPosition)
    : CpRequestRes(H4505_CpSetupRes, parkedToDigits, parkedToName, condition, parkedToPosition) {}
