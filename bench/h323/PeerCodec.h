#pragma once
// PeerCodec: the aligned-PER codec of the independent H.323 stack the
// interoperability tests call, behind a plain C interface so that its own
// headers stay inside PeerCodec.c. A benchmark-only comparison: it decodes
// the bytes it was opened on into its own message structure (in the
// per-message memory of its context) and encodes that structure again.

#ifdef __cplusplus
extern "C" {
#endif

enum PeerMessage { kPeerUserInformation = 0, kPeerMultimediaSystemControl = 1 };

typedef struct PeerCodec PeerCodec;

// Decodes the bytes once into the message kept for encoding; null when they
// do not decode. The bytes must outlive the codec.
PeerCodec* PeerCodecOpen(enum PeerMessage message, const unsigned char* bytes, int length);
// Decodes the bytes again into a scratch message, whose memory it releases
// first: 0, or the codec's negative status.
int PeerCodecDecode(PeerCodec* codec);
// Encodes the kept message into out: the length, or a negative status.
int PeerCodecEncode(PeerCodec* codec, unsigned char* out, int size);
void PeerCodecClose(PeerCodec* codec);

#ifdef __cplusplus
}
#endif
