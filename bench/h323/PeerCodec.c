/*
 * Wraps the peer's generated PER functions so that one codec object can repeat the decode or the
 * encode of a single message. Opening decodes the bytes into the held structure, which every later
 * encode reads. Repeated decodes go into a second structure with a context of its own, so they
 * never disturb the held one. The message kind chosen at opening selects the union member
 * throughout.
 */
#include "bench/h323/PeerCodec.h"

#include "H323-MESSAGES.h"
#include "MULTIMEDIA-SYSTEM-CONTROL.h"
#include "ooasn1.h"

#include <stdlib.h>
#include <string.h>

struct PeerCodec {
    enum PeerMessage message;
    const unsigned char* bytes;
    int length;
    OOCTXT kept;     // holds the memory of the message encoded
    OOCTXT scratch;  // the memory of each repeated decode
    OOCTXT encoder;
    union {
        H225H323_UserInformation userInformation;
        H245MultimediaSystemControlMessage control;
    } held, decoded;
};

// The buffer is set again on each call, which puts the context back at the first byte. The cast
// drops const only to fit the library's parameter type.
static int DecodeInto(PeerCodec* codec, OOCTXT* ctxt, int held) {
    int stat = setPERBuffer(ctxt, (ASN1OCTET*)codec->bytes, (ASN1UINT)codec->length, TRUE);
    if (stat != ASN_OK)
        return stat;
    if (codec->message == kPeerUserInformation)
        return asn1PD_H225H323_UserInformation(ctxt, held ? &codec->held.userInformation : &codec->decoded.userInformation);
    return asn1PD_H245MultimediaSystemControlMessage(ctxt, held ? &codec->held.control : &codec->decoded.control);
}

PeerCodec* PeerCodecOpen(enum PeerMessage message, const unsigned char* bytes, int length) {
    PeerCodec* codec = (PeerCodec*)calloc(1, sizeof *codec);
    if (codec == NULL)
        return NULL;
    codec->message = message;
    codec->bytes = bytes;
    codec->length = length;
    if (initContext(&codec->kept) != ASN_OK || initContext(&codec->scratch) != ASN_OK ||
        initContext(&codec->encoder) != ASN_OK || DecodeInto(codec, &codec->kept, 1) != ASN_OK) {
        PeerCodecClose(codec);
        return NULL;
    }
    return codec;
}

int PeerCodecDecode(PeerCodec* codec) {
    // Releases what the previous decode allocated, so memory does not grow with the iterations.
    // Pointers inside the decoded structure are invalid from here until it is filled again.
    memReset(&codec->scratch);
    return DecodeInto(codec, &codec->scratch, 0);
}

int PeerCodecEncode(PeerCodec* codec, unsigned char* out, int size) {
    // Points the encoder at the start of out again, so each call writes a whole message there.
    int stat = setPERBuffer(&codec->encoder, out, (ASN1UINT)size, TRUE);
    if (stat != ASN_OK)
        return stat;
    if (codec->message == kPeerUserInformation)
        stat = asn1PE_H225H323_UserInformation(&codec->encoder, &codec->held.userInformation);
    else
        stat = asn1PE_H245MultimediaSystemControlMessage(&codec->encoder, &codec->held.control);
    if (stat != ASN_OK)
        return stat;
    int length = 0;
    encodeGetMsgPtr(&codec->encoder, &length);
    return length;
}

void PeerCodecClose(PeerCodec* codec) {
    if (codec == NULL)
        return;
    freeContext(&codec->kept);
    freeContext(&codec->scratch);
    freeContext(&codec->encoder);
    free(codec);
}
