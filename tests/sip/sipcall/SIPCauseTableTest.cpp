// The error response an unanswered incoming call is refused with, by the
// Q.850 cause of its release: every cause from -1 to 129 against the table
// in SIPCauseTable.csv (cause, then status code and reason phrase), and the
// release reasons of H.225.0 taken through their Q.931 causes.

#include "h323/H323Reason.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPTables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

std::string Response(SIPResponseCode code) {
    return std::string(SIPStatusCode[code]) + " " + SIPReasonPhrase[code];
}

TEST(SIPCauseTable, EveryCauseGivesTheResponseOfTheTable) {
    std::ifstream csv(TYXORA_CAUSE_TABLE);
    ASSERT_TRUE(csv.good()) << TYXORA_CAUSE_TABLE;
    std::string line;
    std::getline(csv, line);
    ASSERT_EQ(line, "cause,response");
    int rows = 0;
    while (std::getline(csv, line)) {
        const size_t comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << line;
        const int cause = std::stoi(line.substr(0, comma));
        EXPECT_EQ(Response(SIPCall::MapCauseToResponse(cause)), line.substr(comma + 1)) << "cause " << cause;
        ++rows;
    }
    EXPECT_EQ(rows, 131);
}

TEST(SIPCauseTable, ReleaseReasonsGoThroughTheirCause) {
    // A called party not registered is cause 20, unavailable: 480; a
    // plain Q.931 cause below 1000 is looked up as it stands.
    EXPECT_EQ(Response(SIPCall::MapCauseToResponse(H323Reason(H323Reason::calledPartyNotRegistered).GetCause())),
              "480 Temporarily not available");
    EXPECT_EQ(Response(SIPCall::MapCauseToResponse(H323Reason(static_cast<H323Reason::ReleaseReason>(18)).GetCause())),
              "408 Request Timeout");
    EXPECT_EQ(Response(SIPCall::MapCauseToResponse(128)), "486 Busy Here");
}

}  // namespace
