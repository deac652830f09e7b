// Libraries that only some roles need, opened on first use rather than by the
// dynamic loader at start-up, so that the short command-line roles never pay
// for them. A library is one list of the functions the program calls, one
// line per function, and a table made from it:
//
//   #define VELMORA_LIBFOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct Api {
//       static constexpr const char* file = "libfoo.so.1";
//       static constexpr std::string_view failure_prefix = "libfoo could not be loaded";
//       VELMORA_LIBRARY_TABLE(VELMORA_LIBFOO_FUNCTIONS)
//   };
//   inline Result<void> load() { return opened_library<Api>().status(); }
//   inline const Api& api() noexcept { return opened_library<Api>().api(); }
//
// Each function gets a pointer named as the function and typed by the
// library's own declaration (decltype makes no link-time reference), and is
// looked up by that same name, so a name and its slot cannot drift apart.
// Callers check load() where they start using the library and call through
// api() after that.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velmora {

#define VELMORA_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;
#define VELMORA_LIBRARY_FIND(name) name = reinterpret_cast<decltype(&::name)>(find(#name));
// The members of a library's table: a pointer per function of the list, and
// find_all(find), which sets each to find("its name").
#define VELMORA_LIBRARY_TABLE(functions)                  \
    functions(VELMORA_LIBRARY_SLOT) template <class Find> \
    void find_all(Find&& find) {                          \
        functions(VELMORA_LIBRARY_FIND)                   \
    }

// A library's table, all of it set or none: a library that lacks one of the
// functions is not used at all, so no call can reach a null pointer.
template <class Api>
class DynamicLibrary {
public:
    DynamicLibrary() noexcept {
        try {
            status_ = open();
        } catch (...) {  // only std::bad_alloc building a text
            status_ = tl::unexpected(Error{});
        }
        if (!status_) api_ = {};
    }

    // Whether the table can be used; the error's message is
    // Api::failure_prefix, ": " and why.
    [[nodiscard]] Result<void> status() const {
        if (status_ || !status_.error().message.empty()) return status_;
        return fail(std::string(Api::failure_prefix));
    }
    const Api& api() const noexcept { return api_; }

private:
    [[nodiscard]] Result<void> open() {
        const std::string prefix(Api::failure_prefix);
        // RTLD_NOW: a library that cannot bind is refused here, not half-way
        // through its use. RTLD_LOCAL: its symbols, and those of what it
        // brings, stay out of the global scope.
        std::unique_ptr<void, int (*)(void*)> handle(::dlopen(Api::file, RTLD_NOW | RTLD_LOCAL), &::dlclose);
        if (!handle) {
            const char* why = ::dlerror();
            return fail(prefix + ": " + (why != nullptr ? why : Api::file));
        }
        std::string missing;
        api_.find_all([&](const char* name) {
            void* found = ::dlsym(handle.get(), name);
            if (found == nullptr) missing += (missing.empty() ? " " : ", ") + std::string(name);
            return found;
        });
        if (!missing.empty()) return fail(prefix + ": " + Api::file + " lacks" + missing);
        handle.release();  // never closed: the table points into it
        return {};
    }

    Api api_;
    Result<void> status_;
};

// The library of `Api`, opened by the first caller from any thread
// (concurrent first calls wait for one another; later ones only read the
// outcome) and kept for the life of the process.
template <class Api>
const DynamicLibrary<Api>& opened_library() noexcept {
    static const DynamicLibrary<Api> library;
    return library;
}

}  // namespace velmora
