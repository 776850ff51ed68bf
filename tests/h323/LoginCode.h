#pragma once
// The maker's login argument with a known code, and the check that no
// trace shows it, for the tests of everything that carries or prints
// service PDUs.

class OSBuf;

// A LoginArg of number "201" and code "4711", encoded; the caller owns it.
OSBuf* LoginArgument();
// Fails the calling test when the test console shows the code or the
// number, as text or as bytes.
void ExpectNoLoginCode();
