/*
 * Encodes a fixed login argument and searches the captured console text for its values.
 */
#include "tests/h323/LoginCode.h"

#include "h323/ServiceArg.h"
#include "h323/tables/ZV_module.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>

OSBuf* LoginArgument() {
    ServiceArg arg(ZV_module, ZV_LoginArg);
    arg.Add(ZV::LoginArg::number, "201");
    arg.Add(ZV::LoginArg::code, "4711");
    return arg;
}

void ExpectNoLoginCode() {
    std::string text = TestConsole().Text();
    EXPECT_EQ(text.find("4711"), std::string::npos) << text;
    // The code's digits as hex: '4' is 34, '7' is 37, '1' is 31.
    EXPECT_EQ(text.find("34 37 31 31"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"201\""), std::string::npos) << text;
}
