/*
 * Builds SIP messages as plain wire text, with CRLF line ends and the blank line that closes a
 * header block. The two SDP bodies and the mailbox summary are kept as separate strings, and a
 * small helper measures each one and appends it to its headers. The entries follow one another as
 * a conversation: a response repeats the branch, Call-ID and CSeq of its request, and later
 * requests take up the tag and the nonce that earlier answers handed out. A change to one such
 * value has to be made in every entry that repeats it.
 */
#pragma once
// Ten realistic messages of a phone's life with its PBX: registration with a
// digest challenge, a call with SDP offer and answer, its release, and a
// message-waiting notification. Shared by the tests, the fuzz seeds and the
// parser benchmark, so that all of them speak of the same traffic.

#include <string>
#include <vector>

// The head must hold the start line and the headers, each ended by CRLF, but neither a
// Content-Length nor the blank line, because both are added here. Without the CRLF after its last
// header, Content-Length would run on into that header's value. The head is taken by value, so
// appending to it leaves the caller's string alone.
inline std::string SIPSampleWithBody(std::string head, const std::string& body) {
    // The size counts bytes, including the CRLFs inside the body, which is what SIP means by
    // Content-Length. The first CRLF ends this header and the second is the blank line before the
    // body. The summary text below has 23 + 26 bytes and so gets "Content-Length: 49"; an empty
    // body gets 0 and still a complete header block.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return head;
}

// The vector and its strings are built anew on each call, so a caller may append to its copy or
// change it without touching what others get. Entries 0 to 3 are the registration, 4 to 8 the
// call, and 9 the notification; code that picks messages by index depends on this order.
inline std::vector<std::string> SIPSampleMessages() {
    // The payload types 9, 8, 0 and 101 stand in order of preference, and each has its rtpmap
    // line. G722 is written with a clock rate of 8000 although it samples at 16000, because the
    // RTP audio profile fixes it that way.
    const std::string sdpOffer =
        "v=0\r\no=- 1298450723 1298450724 IN IP4 192.168.10.21\r\ns=-\r\nc=IN IP4 192.168.10.21\r\nt=0 0\r\n"
        "m=audio 6600 RTP/AVP 9 8 0 101\r\na=rtpmap:9 G722/8000\r\na=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
        "a=sendrecv\r\n";
    // An answer may only choose from what was offered: this one keeps 8 and 101, under the numbers
    // the offer gave them, and leaves out 9 and 0. It has one m= line because the offer has one;
    // the two must correspond in number and order.
    const std::string sdpAnswer =
        "v=0\r\no=PBX 4711 4712 IN IP4 192.168.10.1\r\ns=session\r\nc=IN IP4 192.168.10.1\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
    // The counts read new/old, with the urgent ones among them in brackets: 2 new and 8 old
    // messages, of which 0 new and 2 old are urgent.
    const std::string summary = "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n";
    // The second REGISTER keeps the Call-ID and From tag of the first but raises CSeq to 2 and
    // takes a new branch, as a new transaction must. The ACK for the 200 also has a branch of its
    // own, yet repeats CSeq number 1 of the INVITE, while the BYE counts on to 2. The NOTIFY runs
    // the other way, from PBX to phone, with its own Call-ID and numbering. Entries without a body
    // spell out "Content-Length: 0" and the blank line themselves.
    return {
        "REGISTER sip:pbx.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---9a4b2c1d;rport\r\n"
        "Max-Forwards: 70\r\n"
        "Contact: <sip:201@192.168.10.21:5060;transport=udp>;q=1;expires=600\r\n"
        "To: \"Anna Berg\" <sip:201@pbx.example.com>\r\n"
        "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=8f2c1e0a\r\n"
        "Call-ID: a84b4c76e66710@192.168.10.21\r\n"
        "CSeq: 1 REGISTER\r\n"
        "Expires: 600\r\n"
        "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, SUBSCRIBE, INFO\r\n"
        "Supported: replaces, timer\r\n"
        "User-Agent: Zentravox 4.2.1\r\n"
        "Content-Length: 0\r\n\r\n",

        "SIP/2.0 401 Unauthorized\r\n"
        "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---9a4b2c1d;rport=5060;received=192.168.10.21\r\n"
        "To: \"Anna Berg\" <sip:201@pbx.example.com>;tag=as6151ad25\r\n"
        "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=8f2c1e0a\r\n"
        "Call-ID: a84b4c76e66710@192.168.10.21\r\n"
        "CSeq: 1 REGISTER\r\n"
        "Server: PBX 11.4\r\n"
        "WWW-Authenticate: Digest algorithm=MD5, realm=\"pbx.example.com\", nonce=\"4f2a7b1c\"\r\n"
        "Content-Length: 0\r\n\r\n",

        "REGISTER sip:pbx.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---e3f08c44;rport\r\n"
        "Max-Forwards: 70\r\n"
        "Contact: <sip:201@192.168.10.21:5060;transport=udp>;q=1;expires=600\r\n"
        "To: \"Anna Berg\" <sip:201@pbx.example.com>\r\n"
        "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=8f2c1e0a\r\n"
        "Call-ID: a84b4c76e66710@192.168.10.21\r\n"
        "CSeq: 2 REGISTER\r\n"
        "Expires: 600\r\n"
        "Authorization: Digest username=\"201\",realm=\"pbx.example.com\",nonce=\"4f2a7b1c\","
        "uri=\"sip:pbx.example.com\",response=\"6629fae49393a05397450978507c4ef1\",algorithm=MD5\r\n"
        "User-Agent: Zentravox 4.2.1\r\n"
        "Content-Length: 0\r\n\r\n",

        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---e3f08c44;rport=5060;received=192.168.10.21\r\n"
        "To: \"Anna Berg\" <sip:201@pbx.example.com>;tag=as6151ad25\r\n"
        "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=8f2c1e0a\r\n"
        "Call-ID: a84b4c76e66710@192.168.10.21\r\n"
        "CSeq: 2 REGISTER\r\n"
        "Contact: <sip:201@192.168.10.21:5060;transport=udp>;expires=600\r\n"
        "Date: Tue, 02 Mar 2010 09:05:03 GMT\r\n"
        "Content-Length: 0\r\n\r\n",

        SIPSampleWithBody("INVITE sip:305@pbx.example.com SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---77c0a3e1;rport\r\n"
                          "Max-Forwards: 70\r\n"
                          "Contact: <sip:201@192.168.10.21:5060;transport=udp>\r\n"
                          "To: <sip:305@pbx.example.com>\r\n"
                          "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=3c9d21f7\r\n"
                          "Call-ID: 5f3a9c1e-22d0-4c4b@192.168.10.21\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, SUBSCRIBE, INFO\r\n"
                          "Supported: replaces, timer\r\n"
                          "Session-Expires: 1800;refresher=uac\r\n"
                          "User-Agent: Zentravox 4.2.1\r\n"
                          "Content-Type: application/sdp\r\n",
                          sdpOffer),

        "SIP/2.0 180 Ringing\r\n"
        "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---77c0a3e1;rport=5060;received=192.168.10.21\r\n"
        "Record-Route: <sip:192.168.10.1;lr>, <sip:10.1.0.1;lr>\r\n"
        "To: <sip:305@pbx.example.com>;tag=as4e1b7c02\r\n"
        "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=3c9d21f7\r\n"
        "Call-ID: 5f3a9c1e-22d0-4c4b@192.168.10.21\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:305@192.168.10.1:5060>\r\n"
        "Content-Length: 0\r\n\r\n",

        SIPSampleWithBody("SIP/2.0 200 OK\r\n"
                          "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---77c0a3e1;rport=5060;"
                          "received=192.168.10.21\r\n"
                          "Record-Route: <sip:192.168.10.1;lr>, <sip:10.1.0.1;lr>\r\n"
                          "To: <sip:305@pbx.example.com>;tag=as4e1b7c02\r\n"
                          "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=3c9d21f7\r\n"
                          "Call-ID: 5f3a9c1e-22d0-4c4b@192.168.10.21\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Contact: <sip:305@192.168.10.1:5060>\r\n"
                          "Session-Expires: 1800;refresher=uac\r\n"
                          "Require: timer\r\n"
                          "Content-Type: application/sdp\r\n",
                          sdpAnswer),

        "ACK sip:305@192.168.10.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---0b5d9e32;rport\r\n"
        "Max-Forwards: 70\r\n"
        "Route: <sip:192.168.10.1;lr>, <sip:10.1.0.1;lr>\r\n"
        "To: <sip:305@pbx.example.com>;tag=as4e1b7c02\r\n"
        "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=3c9d21f7\r\n"
        "Call-ID: 5f3a9c1e-22d0-4c4b@192.168.10.21\r\n"
        "CSeq: 1 ACK\r\n"
        "Content-Length: 0\r\n\r\n",

        "BYE sip:305@192.168.10.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---4d1e7a90;rport\r\n"
        "Max-Forwards: 70\r\n"
        "Route: <sip:192.168.10.1;lr>, <sip:10.1.0.1;lr>\r\n"
        "To: <sip:305@pbx.example.com>;tag=as4e1b7c02\r\n"
        "From: \"Anna Berg\" <sip:201@pbx.example.com>;tag=3c9d21f7\r\n"
        "Call-ID: 5f3a9c1e-22d0-4c4b@192.168.10.21\r\n"
        "CSeq: 2 BYE\r\n"
        "Reason: Q.850;cause=16;text=\"Normal call clearing\"\r\n"
        "User-Agent: Zentravox 4.2.1\r\n"
        "Content-Length: 0\r\n\r\n",

        SIPSampleWithBody("NOTIFY sip:201@192.168.10.21:5060;transport=udp SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 192.168.10.1:5060;branch=z9hG4bK1a2b3c4d\r\n"
                          "Max-Forwards: 70\r\n"
                          "To: <sip:201@pbx.example.com>;tag=8f2c1e0a\r\n"
                          "From: <sip:201@pbx.example.com>;tag=as0d3f61ee\r\n"
                          "Call-ID: 0ff5a8e21b9c7d3e@192.168.10.1\r\n"
                          "CSeq: 102 NOTIFY\r\n"
                          "Contact: <sip:pbx@192.168.10.1:5060>\r\n"
                          "Event: message-summary\r\n"
                          "Subscription-State: active;expires=3580\r\n"
                          "Content-Type: application/simple-message-summary\r\n",
                          summary),
    };
}
