#pragma once
// The environment of every test of the socket layer: the primary address is
// 127.0.0.1, so nothing binds or sends on the machine's real interface, and
// the socket layer is initialised on a thread of its own with a dispatch
// list, as the program's interface thread does, so the resolver's result
// delivery runs there. Linking the object library installs it.

class TriggerThread;

namespace NetTestEnvironment {
// The thread that initialised the socket layer; a test may hold it busy to
// delay the resolver's result delivery.
TriggerThread& InitThread();
}  // namespace NetTestEnvironment
