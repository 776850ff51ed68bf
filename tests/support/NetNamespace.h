#pragma once
// Runs one test in a network namespace of its own, for what must never reach
// the machine's real interfaces (multicast, packet capture). The test calls
// RunInNewNetNamespace first: in the test program as started it runs the
// same test again, alone, in a child process under `unshare -n`, reports the
// child's failures and returns false (it fails too when the child does not
// report that it ran exactly this test and passed it, or when the child's
// process does not end cleanly); in the child, where only a loopback
// interface exists, it brings lo up with multicast and a route for
// 224.0.0.0/4 on it and returns true, and the test goes on there.
//
//     TEST(MulticastTest, Something) {
//         if (!RunInNewNetNamespace())
//             return;
//         ...
//     }

// Needs the privilege to make a namespace (root here); without it the test
// fails with unshare's reason.
bool RunInNewNetNamespace();
