// Opening a shared library on first use and taking the functions a module
// needs from it, all or nothing: the layers that keep libcurl, libcrypto and
// libarchive out of the start-up of the short command-line roles build on it.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace velmora {

class LibraryLoader {
public:
    // dlopen with RTLD_NOW (a library that cannot bind is refused here, not
    // half-way through its use) and RTLD_LOCAL (its symbols, and those of
    // what it brings, stay out of the global scope).
    LibraryLoader(const char* name, std::string_view failure_prefix) : name_(name), prefix_(failure_prefix) {
        handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            failure_ = prefix_ + ": " + (why != nullptr ? why : name);
        }
    }
    LibraryLoader(const LibraryLoader&) = delete;

    // Stores the symbol's address in `slot`, or notes it as missing.
    template <class Pointer>
    void resolve(const char* symbol, Pointer& slot) {
        if (handle_ == nullptr) return;
        if (void* found = ::dlsym(handle_, symbol)) {
            slot = reinterpret_cast<Pointer>(found);
            return;
        }
        missing_ += missing_.empty() ? " " : ", ";
        missing_ += symbol;
    }

    // True when the library opened and every symbol was found. Otherwise the
    // library is closed again (a library missing a function is not used at
    // all, so no call can reach a null pointer) and failure() says why.
    bool finish() {
        if (handle_ != nullptr && !missing_.empty()) {
            failure_ = prefix_ + ": " + name_ + " lacks" + missing_;
            ::dlclose(handle_);
            handle_ = nullptr;
        }
        return handle_ != nullptr;
    }

    const std::string& failure() const { return failure_; }

private:
    std::string name_;
    std::string prefix_;
    void* handle_ = nullptr;
    std::string missing_;
    std::string failure_;
};

// A library's functions, opened once by the first caller (thread-safe) and
// kept for the life of the process.
template <class Functions>
struct LoadedLibrary {
    Functions functions;
    bool loaded = false;
    std::string failure;  // when not loaded: the prefix, ": " and why
};

// Opens `name` and fills a Functions with `resolve_all(loader, functions)`;
// all of them or none. Never throws.
template <class Functions, class ResolveAll>
LoadedLibrary<Functions> load_library(const char* name, std::string_view failure_prefix,
                                      ResolveAll resolve_all) noexcept {
    LoadedLibrary<Functions> library;
    try {
        LibraryLoader loader(name, failure_prefix);
        resolve_all(loader, library.functions);
        if (!loader.finish()) {
            library.functions = {};
            library.failure = loader.failure();
            return library;
        }
        library.loaded = true;
    } catch (...) {  // only std::bad_alloc building a text
        library.functions = {};
        library.failure = {};
    }
    return library;
}

}  // namespace velmora
