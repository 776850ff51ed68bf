// OpenSSL is loaded by its first use, not with the program: before that no
// libssl or libcrypto is mapped, afterwards both are, and the functions
// found there compute what OpenSSL computes.

#include "network/OpenSSLLibrary.h"

#include <link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Whether a library whose file name starts with prefix is mapped.
bool Mapped(const char* prefix) {
    struct Search {
        const char* prefix;
        bool found;
    } search{prefix, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const char* slash = info->dlpi_name != nullptr ? std::strrchr(info->dlpi_name, '/') : nullptr;
            const char* name = slash != nullptr ? slash + 1 : info->dlpi_name;
            if (name != nullptr && std::strncmp(name, s->prefix, std::strlen(s->prefix)) == 0)
                s->found = true;
            return 0;
        },
        &search);
    return search.found;
}

std::string Hex(const unsigned char* bytes, unsigned int n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// One test: the library, once loaded, stays for the life of the process.
TEST(OpenSSLLibraryTest, LoadedByTheFirstUseAndComputesDigests) {
    EXPECT_FALSE(OpenSSLLibrary::Loaded());
    // The sanitizer builds keep every library named at link time, and
    // libcurl (the HTTP wrapper's) brings OpenSSL along by itself there.
    if (!Mapped("libcurl.so")) {
        EXPECT_FALSE(Mapped("libssl.so"));
        EXPECT_FALSE(Mapped("libcrypto.so"));
    }

    const OpenSSLLibrary* ssl = OpenSSLLibrary::Get();
    ASSERT_NE(ssl, nullptr);
    EXPECT_TRUE(OpenSSLLibrary::Loaded());
    EXPECT_TRUE(Mapped("libssl.so"));
    EXPECT_TRUE(Mapped("libcrypto.so"));
    EXPECT_EQ(OpenSSLLibrary::Get(), ssl);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(ssl->EVP_Digest("abc", 3, digest, &n, ssl->EVP_md5(), nullptr), 1);
    EXPECT_EQ(Hex(digest, n), "900150983cd24fb0d6963f7d28e17f72");
    // RFC 4231, test case 2.
    const char key[] = "Jefe";
    const char data[] = "what do ya want for nothing?";
    ASSERT_NE(ssl->HMAC(ssl->EVP_sha256(), key, 4, reinterpret_cast<const unsigned char*>(data), std::strlen(data),
                        digest, &n),
              nullptr);
    EXPECT_EQ(Hex(digest, n), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
