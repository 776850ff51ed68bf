#pragma once
// The H.225.0 Setup a call sends first, as the benchmarks measure it: a
// fast-start proposal of a forward and a reverse G.711 channel and the
// station's capability set tunnelled, with one call and conference id.
// The capability set is StationCapabilities (tests/h323/AsnSamples.h).

class H323Message;

void BuildSetup(H323Message& setup);
