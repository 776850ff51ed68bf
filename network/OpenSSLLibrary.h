/*
 * Declares a table of OpenSSL function pointers that is generated from one list of names. The
 * struct applies the list to declare its members, and the loader applies the same list to look
 * each name up, so the two cannot drift apart. Callers get the table from Get, test it for null
 * and call through its members. The OpenSSL headers supply types, constants and macros at compile
 * time, while the code of the functions comes from the library opened at run time.
 */
#pragma once
// OpenSSLLibrary: the OpenSSL functions the station calls (TLS sessions,
// SIP digests, random identifiers), found in libssl and the libcrypto it
// needs, which are loaded on their first use instead of being linked: the
// two libraries' relocations and start-up alone hold some 1.7 MB of a
// station's memory, and a station that never starts TLS or speaks SIP
// needs neither of them. Loaded once, kept for the life of the process;
// every thread reads the table after its thread-safe construction.
//
// The members carry the functions' own names, so that OpenSSL's macros
// (SSL_CTX_set_mode, BIO_set_fd and the like) expand to calls of members
// as well: `ssl->SSL_CTX_set_mode(ctx, mode)` calls `ssl->SSL_CTX_ctrl`.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// To call another OpenSSL function through the table, add its name here; the member and the
// look-up follow from it. Each name must be a real function declared by the headers above. For a
// macro, list the function it expands to: BIO_set_fd needs BIO_int_ctrl, and SSL_CTX_set_mode
// needs SSL_CTX_ctrl. A name that is itself a plain macro alias would be looked up under the alias
// but stored under its expansion. Every name is required: if the library lacks one, Get returns
// null and none can be used. Each line but the last needs its closing backslash.
#define TYXORA_OPENSSL_FUNCTIONS(X)                                                                                  \
    X(BIO_clear_flags)                                                                                               \
    X(BIO_ctrl)                                                                                                      \
    X(BIO_int_ctrl)                                                                                                  \
    X(BIO_meth_get_create)                                                                                           \
    X(BIO_meth_get_ctrl)                                                                                             \
    X(BIO_meth_get_destroy)                                                                                          \
    X(BIO_meth_get_puts)                                                                                             \
    X(BIO_meth_get_read)                                                                                             \
    X(BIO_meth_new)                                                                                                  \
    X(BIO_meth_set_create)                                                                                           \
    X(BIO_meth_set_ctrl)                                                                                             \
    X(BIO_meth_set_destroy)                                                                                          \
    X(BIO_meth_set_puts)                                                                                             \
    X(BIO_meth_set_read)                                                                                             \
    X(BIO_meth_set_write)                                                                                            \
    X(BIO_new)                                                                                                       \
    X(BIO_s_socket)                                                                                                  \
    X(BIO_set_flags)                                                                                                 \
    X(BIO_sock_should_retry)                                                                                         \
    X(CRYPTO_memcmp)                                                                                                 \
    X(ERR_clear_error)                                                                                               \
    X(ERR_error_string_n)                                                                                            \
    X(ERR_get_error)                                                                                                 \
    X(EVP_Digest)                                                                                                    \
    X(EVP_DigestFinal_ex)                                                                                            \
    X(EVP_DigestInit_ex)                                                                                             \
    X(EVP_DigestUpdate)                                                                                              \
    X(EVP_MD_CTX_free)                                                                                               \
    X(EVP_MD_CTX_new)                                                                                                \
    X(EVP_PKEY_free)                                                                                                 \
    X(EVP_md5)                                                                                                       \
    X(EVP_sha256)                                                                                                    \
    X(HMAC)                                                                                                          \
    X(OPENSSL_init_ssl)                                                                                              \
    X(OPENSSL_sk_num)                                                                                                \
    X(PEM_read_PrivateKey)                                                                                           \
    X(RAND_bytes)                                                                                                    \
    X(SSL_CTX_check_private_key)                                                                                     \
    X(SSL_CTX_ctrl)                                                                                                  \
    X(SSL_CTX_free)                                                                                                  \
    X(SSL_CTX_get_client_CA_list)                                                                                    \
    X(SSL_CTX_load_verify_locations)                                                                                 \
    X(SSL_CTX_new)                                                                                                   \
    X(SSL_CTX_set_client_CA_list)                                                                                    \
    X(SSL_CTX_set_default_passwd_cb)                                                                                 \
    X(SSL_CTX_set_session_id_context)                                                                                \
    X(SSL_CTX_set_verify)                                                                                            \
    X(SSL_CTX_use_PrivateKey)                                                                                        \
    X(SSL_CTX_use_certificate_chain_file)                                                                            \
    X(SSL_do_handshake)                                                                                              \
    X(SSL_free)                                                                                                      \
    X(SSL_get1_peer_certificate)                                                                                     \
    X(SSL_get_error)                                                                                                 \
    X(SSL_get_verify_result)                                                                                         \
    X(SSL_get_version)                                                                                               \
    X(SSL_load_client_CA_file)                                                                                       \
    X(SSL_new)                                                                                                       \
    X(SSL_pending)                                                                                                   \
    X(SSL_read)                                                                                                      \
    X(SSL_set_accept_state)                                                                                          \
    X(SSL_set_bio)                                                                                                   \
    X(SSL_set_connect_state)                                                                                         \
    X(SSL_shutdown)                                                                                                  \
    X(SSL_write)                                                                                                     \
    X(TLS_client_method)                                                                                             \
    X(TLS_server_method)                                                                                             \
    X(X509_NAME_oneline)                                                                                             \
    X(X509_check_host)                                                                                               \
    X(X509_check_ip_asc)                                                                                             \
    X(X509_free)                                                                                                     \
    X(X509_get_subject_name)                                                                                         \
    X(X509_self_signed)                                                                                              \
    X(X509_verify_cert_error_string)

// A caller keeps the pointer from Get and calls through it, as in ssl->RAND_bytes(buffer, 16),
// after checking that it is not null. The pointer leads to one shared table, which is const for
// callers and is not written again after loading, so calls through it need no lock of their own.
// Loaded suits code that has something to do only if the library is already in use. It is false
// before the first Get and also after a failed one, so it cannot tell these two cases apart.
struct OpenSSLLibrary {
// For RAND_bytes this gives a member named RAND_bytes of type int (*)(unsigned char*, int), null
// at first. The leading :: names the global function, as the member has the same name inside the
// struct. decltype does not evaluate its operand, so taking the address here makes no link-time
// reference to OpenSSL. The compiler checks calls against the headers, but the look-up at run time
// compares names only: the headers must therefore describe the same interface as the library that
// is loaded.
#define TYXORA_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
    // Becomes one pointer member for each name; the semicolons come from the member macro, so none
    // follows here. Because the members have the functions' names, a macro used after the arrow
    // expands in place: ssl->BIO_set_fd(bio, fd, BIO_NOCLOSE) becomes a call of ssl->BIO_int_ctrl.
    // This works only for macros whose expansion starts with the function's name. BIO_flush starts
    // with a cast, so it would not compile after an arrow, and the function beneath it, BIO_ctrl,
    // has to be called directly.
    TYXORA_OPENSSL_FUNCTIONS(TYXORA_OPENSSL_MEMBER)
#undef TYXORA_OPENSSL_MEMBER

    // The functions, loading the library on the first call; null when it
    // cannot be loaded or lacks one of them (logged once).
    static const OpenSSLLibrary* Get();
    // Whether an earlier Get loaded it; loads nothing.
    static bool Loaded();
};
