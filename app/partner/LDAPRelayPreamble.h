#pragma once
// LDAPRelayPreamble: what a directory client sends first on a relayed
// connection: one length byte N, then N bytes naming the real server
// ("host:port"). Collected across as many blocks as it comes in, by the
// relay of that connection on its thread.

#include <cstddef>
#include <string>

class LDAPRelayPreamble {
public:
    // Takes what the preamble still lacks from the len bytes; how many it
    // took (the rest belongs to the connection's data).
    size_t Feed(const unsigned char* data, size_t len);
    bool Complete() const { return need >= 0 && text.size() == static_cast<size_t>(need); }
    const std::string& Text() const { return text; }

private:
    int need = -1;  // N, once its byte came
    std::string text;
};
