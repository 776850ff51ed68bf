/*
 * Loads libssl at run time and fills a table of function pointers by name. The first Get
 * constructs the Loader, which opens the library and binds each listed function; later calls reuse
 * the outcome, a failure included, so loading is not tried again.
 */
#include "network/OpenSSLLibrary.h"

#include "kernel/OSConsole.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace {

std::atomic<bool> loaded{false};

struct Loader {
    OpenSSLLibrary functions;
    bool complete = false;
    std::string failure;  // why it is not loaded

    Loader() {
        // libcrypto comes with libssl, and a look-up in libssl's handle
        // finds its functions too.
        void* library = dlopen(TYXORA_LIBSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            failure = std::string("cannot load " TYXORA_LIBSSL_SONAME ": ") + (why != nullptr ? why : "");
            return;
        }
// The first name not found leaves the constructor with complete still false, so a partly filled
// table is never handed out.
#define TYXORA_OPENSSL_BIND(name)                                                                                    \
    if (!Bind(library, #name, functions.name))                                                                       \
        return;
        TYXORA_OPENSSL_FUNCTIONS(TYXORA_OPENSSL_BIND)
#undef TYXORA_OPENSSL_BIND
        complete = true;
    }

    template <typename F>
    bool Bind(void* library, const char* name, F& function) {
        function = reinterpret_cast<F>(dlsym(library, name));
        if (function == nullptr)
            failure = std::string(TYXORA_LIBSSL_SONAME " has no ") + name;
        return function != nullptr;
    }
};

}  // namespace

const OpenSSLLibrary* OpenSSLLibrary::Get() {
    // Static locals are initialised once even when several threads call together; the second one
    // logs a failure a single time and sets the flag that Loaded reads.
    static const Loader loader;
    static const bool logged = [] {
        if (!loader.complete)
            os_print("OpenSSLLibrary - %s", loader.failure.c_str());
        else
            loaded.store(true);
        return true;
    }();
    (void)logged;
    return loader.complete ? &loader.functions : nullptr;
}

bool OpenSSLLibrary::Loaded() { return loaded.load(); }
