/*
 * Defaults for the listener interface: an out-of-line destructor and a CallReleased returning
 * false.
 */
#include "h323/H323ClientListener.h"

H323ClientListener::~H323ClientListener() = default;

bool H323ClientListener::CallReleased(H323CallInterface*) { return false; }
